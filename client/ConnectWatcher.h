#pragma once

#include <atomic>
#include <thread>

#include <freerdp/freerdp.h>

// Cancels a blocking connection attempt once the run's `running` flag is cleared (SIGTERM or SIGINT).
// The signal handler only clears the flag: a handler must not call FreeRDP, which logs and locks, so
// a small thread that lives only while freerdp_connect runs looks at the flag and cancels the
// attempt for it, as FreeRDP's own abort does: it marks the attempt cancelled, then sets the abort
// event. The mark keeps freerdp_connect from taking the broken transport for a failure to retry
// with a second connection; the event ends the attempt's waits (TCP connect, X.224, NLA, the rest
// of the connection sequence, and the TLS handshake where the FreeRDP in use waits on it there).
// The name lookup does not wait on it and runs to its own end.
//
// The watcher does not call freerdp_abort_connect_context: in the FreeRDP the tablet bundle ships
// (3.15, unlike Debian's 3.10) that call also writes a disconnect PDU on the transport, which from
// a second thread races with the connecting thread's own use and teardown of the transport
// (measured: a crash in the sanitizer build). The cancel writes nothing on the connection.
//
// When no thread can be made (a process or memory limit), there is no watcher: the attempt goes
// ahead as a plain blocking one that a signal does not cut short.
class ConnectWatcher {
public:
    ConnectWatcher(const std::atomic<bool>& running, rdpContext* context);
    ConnectWatcher(const ConnectWatcher&) = delete;
    ConnectWatcher& operator=(const ConnectWatcher&) = delete;
    // Stops watching and joins the thread.
    ~ConnectWatcher();

private:
    void watch();

    const std::atomic<bool>& running;
    rdpContext* context;
    std::atomic<bool> attemptOver {false};
    std::thread thread;
};

#pragma once

#include <atomic>
#include <thread>

#include <freerdp/freerdp.h>

// Cancels a blocking connection attempt once the run's `running` flag is cleared (SIGTERM or SIGINT).
// The signal handler only clears the flag: a handler must not call FreeRDP, which logs and locks, so
// a small thread that lives only while freerdp_connect runs looks at the flag and sets FreeRDP's
// abort event for it. Every wait of the connection sequence (TCP connect, TLS, reads) ends on that
// event.
//
// The watcher sets the event itself rather than calling freerdp_abort_connect_context: in the FreeRDP
// the tablet bundle ships (3.15, unlike Debian's 3.10) that call also writes a disconnect PDU on the
// transport, which from a second thread races with the connecting thread's own use and teardown of
// the transport (measured: a crash in the sanitizer build).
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
    HANDLE abortEvent;
    std::atomic<bool> attemptOver {false};
    std::thread thread;
};

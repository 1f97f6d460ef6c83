#pragma once

#include <atomic>
#include <thread>

#include <freerdp/freerdp.h>

// Cancels a blocking connection attempt once the run's `running` flag is cleared (SIGTERM or SIGINT).
// The signal handler only clears the flag: FreeRDP's abort logs and locks, which a handler must not
// do, so a small thread that lives only while freerdp_connect runs looks at the flag and calls
// freerdp_abort_connect_context for it.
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

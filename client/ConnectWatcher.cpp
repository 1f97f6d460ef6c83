#include "ConnectWatcher.h"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <exception>

#include <winpr/synch.h>

namespace {

// How often the flag is looked at: a signal ends the attempt within about this time plus
// FreeRDP's own reaction to the abort (some tens of milliseconds).
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(10);

} // namespace

ConnectWatcher::ConnectWatcher(const std::atomic<bool>& runningFlag, rdpContext* attemptContext)
    : running(runningFlag), context(attemptContext)
{
    // The thread starts with SIGTERM and SIGINT blocked, so they keep reaching the main thread as
    // they do without it.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        thread = std::thread(&ConnectWatcher::watch, this);
    } catch (const std::exception&) {
        // No thread to be had (std::system_error from pthread_create, or std::bad_alloc for the
        // thread's state): the attempt goes ahead without a cancel.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ConnectWatcher::~ConnectWatcher()
{
    attemptOver.store(true);
    if (thread.joinable())
        thread.join();
}

void ConnectWatcher::watch()
{
    HANDLE abortEvent = freerdp_abort_event(context);
    while (!attemptOver.load()) {
        // Repeated while the attempt lasts: freerdp_connect clears both the error and the event
        // when it begins, and a signal that came just before must not be lost to that. The mark
        // comes first, as in FreeRDP's own abort, and keeps an error the attempt recorded earlier.
        if (!running.load() && abortEvent) {
            freerdp_set_last_error_if_not(context, FREERDP_ERROR_CONNECT_CANCELLED);
            SetEvent(abortEvent);
        }
        std::this_thread::sleep_for(WATCH_INTERVAL);
    }
}

#include "ConnectWatcher.h"

#include <chrono>
#include <csignal>
#include <pthread.h>

#include <winpr/synch.h>

namespace {

// How often the flag is looked at: a signal ends the attempt within about this time plus
// FreeRDP's own reaction to the abort (some tens of milliseconds).
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(10);

} // namespace

ConnectWatcher::ConnectWatcher(const std::atomic<bool>& runningFlag, rdpContext* attemptContext)
    : running(runningFlag), abortEvent(freerdp_abort_event(attemptContext))
{
    // The thread starts with SIGTERM and SIGINT blocked, so they keep reaching the main thread as
    // they do without it.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    thread = std::thread(&ConnectWatcher::watch, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ConnectWatcher::~ConnectWatcher()
{
    attemptOver.store(true);
    thread.join();
}

void ConnectWatcher::watch()
{
    while (!attemptOver.load()) {
        // Repeated while the attempt lasts: freerdp_connect resets the event when it begins (and
        // on a redirection), and a signal that came just before must not be lost to that.
        if (!running.load() && abortEvent)
            SetEvent(abortEvent);
        std::this_thread::sleep_for(WATCH_INTERVAL);
    }
}

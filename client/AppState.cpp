/*
 * Runs the client's main loop. A single AppState holds the run's state and is reached through a
 * global atomic pointer by the terminate signal handler, which only clears running. Each turn
 * drains every pending display message, routes input by screen state, does the screen's work (a
 * connection attempt or session service), and then sleeps 12 ms to an absolute deadline. steadyNow
 * gives the monotonic nanoseconds that all timestamps use.
 */
#include "AppState.h"

#include <cerrno>
#include <cstring>
#include <ctime>

// Starts null, and the handler checks for that, so a signal arriving while it is null changes
// nothing.
std::atomic<AppState*> g_app {nullptr};

TimePoint steadyNow()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before scaling, so the product cannot overflow where time_t
    // is 32 bits.
    return static_cast<TimePoint>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void onTerminateSignal(int)
{
    AppState* app = g_app.load();
    if (app != nullptr)
        app->running.store(false);
}

// The timestamps read the parameter, not the clock member: members are initialised in declaration
// order and clock comes last.
AppState::AppState(uint32_t key, Clock clockFunction, const char* socketPath)
    : display(key, 0, std::nullopt, true, socketPath),
      lastFlushTime(clockFunction()),
      firstDirtyTime(clockFunction()),
      lastDirtyTime(clockFunction()),
      fullRefreshDeadline(clockFunction()),
      clock(clockFunction)
{
}

void AppState::runLoop()
{
    QtfbMessage buffer;
    while (running.load()) {
        std::memset(buffer.bytes, 0, sizeof buffer.bytes);
        // All waiting messages are drained before the turn's work, and any message that is not
        // input is dropped.
        while (display.pollMessage(buffer)) {
            if (buffer.type() == static_cast<uint8_t>(QtfbMessageType::Input))
                handleInput(buffer);
        }

        switch (screenState) {
        case ScreenState::Connecting:
            attemptConnection();
            break;
        case ScreenState::Session:
            serviceSession();
            break;
        case ScreenState::Message:
            // The message screen has no work of its own; it changes only through taps handled in
            // the drain.
            break;
        }

        // A full 12 ms, resumed after a signal interrupts it. The sleep runs to an absolute
        // deadline: resuming with the remaining time would add the timer slack back at every
        // interruption, so a steady stream of signals could stretch the sleep without end.
        timespec wake {};
        clock_gettime(CLOCK_MONOTONIC, &wake);
        // For example, a clock at 5.995 s gives 1.007e9 ns here, which carries to 6 s and 7 ms.
        wake.tv_nsec += 12000000;
        if (wake.tv_nsec >= 1000000000) {
            wake.tv_sec += 1;
            wake.tv_nsec -= 1000000000;
        }
        // clock_nanosleep returns the error number rather than setting errno, so only EINTR
        // repeats the sleep.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
    }
}

void AppState::handleInput(const QtfbMessage& message)
{
    auto kind = static_cast<QtfbInputKind>(message.kind());
    // While connecting, input is dropped, and the message screen takes only lifts, as taps.
    switch (screenState) {
    case ScreenState::Connecting:
        return;
    case ScreenState::Message:
        if (kind == QtfbInputKind::TouchUp || kind == QtfbInputKind::PointerUp)
            handleMessageTap(message.x(), message.y());
        return;
    case ScreenState::Session:
        break;
    }
    switch (kind) {
    case QtfbInputKind::TouchDown:
        handleTouchDown(message.touchId(), message.x(), message.y());
        break;
    case QtfbInputKind::TouchMove:
        handleTouchMove(message.touchId(), message.x(), message.y());
        break;
    case QtfbInputKind::TouchUp:
        handleTouchUp(message.touchId(), message.x(), message.y());
        break;
    // A pointer lift becomes a tap at once, without passing through touch gesture tracking.
    case QtfbInputKind::PointerUp:
        handleSessionTap(message.x(), message.y());
        break;
    case QtfbInputKind::KeyDown:
    // Both key kinds send the same press, because sendKey gets only the code.
    case QtfbInputKind::SecondaryKeyDown:
        sendKey(message.keyCode(), true);
        break;
    case QtfbInputKind::KeyUp:
    case QtfbInputKind::SecondaryKeyUp:
        sendKey(message.keyCode(), false);
        break;
    default:
        break;
    }
}

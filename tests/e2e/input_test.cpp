// Taps, gestures, keys and shortcuts through the real binary and a real RDP server, observed on
// the X side with xev (the shadow server injects them into the X server it shows).
#include <regex>
#include <sstream>

#include "support/E2e.h"
#include "support/ExpectedScreens.h"
#include "support/RdpServer.h"

namespace {

struct XEvent {
    std::string type; // ButtonPress, KeyPress, ...
    int x = -1, y = -1;
    int keycode = -1;
};

// Parses xev's output: each event starts with a line "<Type> event, ..." and its next lines hold
// "root:(x,y)" for button events and "keycode N" for key events.
std::vector<XEvent> parseXev(const std::string& text)
{
    std::vector<XEvent> events;
    std::regex head(R"(^(\w+) event, serial)");
    std::regex root(R"(root:\((-?\d+),(-?\d+)\))");
    std::regex key(R"(keycode (\d+))");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, head)) {
            events.push_back({m[1], -1, -1, -1});
            continue;
        }
        if (events.empty())
            continue;
        if (std::regex_search(line, m, root)) {
            events.back().x = std::stoi(m[1]);
            events.back().y = std::stoi(m[2]);
        }
        if (std::regex_search(line, m, key))
            events.back().keycode = std::stoi(m[1]);
    }
    return events;
}

class Input : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure())
            return;
        std::string reason;
        ASSERT_TRUE(server.start(reason)) << reason;
        startStandin();
        launch({"--host", "127.0.0.1", "--user", server.user, "--password-hex", hexOf(server.password)}, {"WLOG_LEVEL=ERROR"});
        ASSERT_TRUE(waitForRecord(recordOf(5, {0}), 0, scaledMs(15000))) << program.out() << program.err();
    }

    // xev on the root window (buttons) or on a window of its own at a known place (keys).
    void startXev(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"stdbuf", "-oL", "xev"};
        argv.insert(argv.end(), args.begin(), args.end());
        xev = server.launchX(argv);
        children.push_back(&xev);
        sleepMs(400);
    }

    // Waits until xev has reported count events of the given type; returns all of them.
    std::vector<XEvent> waitForXEvents(const std::string& type, size_t count, int timeoutMs = scaledMs(8000))
    {
        long long deadline = monotonicMs() + timeoutMs;
        std::vector<XEvent> matching;
        while (monotonicMs() < deadline) {
            matching.clear();
            for (const XEvent& e : parseXev(xev.out()))
                if (e.type == type)
                    matching.push_back(e);
            if (matching.size() >= count)
                break;
            sleepMs(50);
        }
        return matching;
    }

    void tap(int x, int y)
    {
        standin->sendInput(QtfbInputKind::TouchDown, 1, x, y);
        standin->sendInput(QtfbInputKind::TouchUp, 1, x, y);
    }

    void key(int32_t code)
    {
        standin->sendInput(QtfbInputKind::KeyDown, 0, code, 0);
        standin->sendInput(QtfbInputKind::KeyUp, 0, code, 0);
    }

    // An xev window at a known place that logs keys; a tap into it gives it the focus (no
    // window manager: the focus follows the pointer).
    void startKeyWindow()
    {
        startXev({"-geometry", "400x300+100+100", "-event", "keyboard"});
        tap(300, 92 + 250);
        sleepMs(300);
    }

    // The key window, then the shortcuts panel over it.
    void openPanelOverKeyWindow()
    {
        startKeyWindow();
        size_t before = standin->records().size();
        tap(1000, 40); // SHORTCUTS
        ASSERT_TRUE(waitForRecord(recordOf(1, {1, 0, 92, 1404, 1780}), before)) << "the panel is drawn";
        EXPECT_EQ(differingPixels(*standin, expectedSessionScreen("CONNECTED", true)), 0u) << "bar and panel";
    }

    RdpServer server;
    ChildProcess xev;
};

// X keycodes (evdev + 8) of the keys the tests send.
constexpr int X_CONTROL_L = 37, X_A = 38, X_C = 54, X_RETURN = 36, X_ALT_L = 64, X_END = 115;

} // namespace

TEST_F(Input, TapClicksTheDesktopPointUnderTheFinger)
{
    startXev({"-root", "-event", "button"});
    tap(300, 592);
    std::vector<XEvent> presses = waitForXEvents("ButtonPress", 1);
    ASSERT_EQ(presses.size(), 1u) << xev.out();
    EXPECT_EQ(presses[0].x, 300);
    EXPECT_EQ(presses[0].y, 500);
    std::vector<XEvent> releases = waitForXEvents("ButtonRelease", 1);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].x, 300);
    EXPECT_EQ(releases[0].y, 500);
}

TEST_F(Input, PinchZoomsAboutTheFingersAndLaterTapsFollowTheView)
{
    startXev({"-root", "-event", "button"});
    size_t before = standin->records().size();
    // Two fingers 200 pixels apart spread to 400: zoom 2 about the midpoint (600, 900), which shows
    // desktop (600, 808); the pan becomes (300, 404).
    standin->sendInput(QtfbInputKind::TouchDown, 1, 500, 900);
    standin->sendInput(QtfbInputKind::TouchDown, 2, 700, 900);
    standin->sendInput(QtfbInputKind::TouchMove, 1, 450, 900);
    standin->sendInput(QtfbInputKind::TouchMove, 2, 750, 900);
    standin->sendInput(QtfbInputKind::TouchMove, 1, 400, 900);
    standin->sendInput(QtfbInputKind::TouchMove, 2, 800, 900);
    standin->sendInput(QtfbInputKind::TouchUp, 1, 400, 900);
    standin->sendInput(QtfbInputKind::TouchUp, 2, 800, 900);
    ASSERT_TRUE(waitForRecord(recordOf(1, {1, 0, 0, 1404, 92}), before)) << "the bar shows the new zoom";
    sleepMs(300);
    EXPECT_TRUE(waitForXEvents("ButtonPress", 1, 500).empty()) << "a pinch is not a click";

    tap(100, 192);
    std::vector<XEvent> presses = waitForXEvents("ButtonPress", 1);
    ASSERT_EQ(presses.size(), 1u) << xev.out();
    EXPECT_EQ(presses[0].x, 100 / 2 + 300);
    EXPECT_EQ(presses[0].y, 100 / 2 + 404);
}

TEST_F(Input, KeysTypeIntoTheFocusedWindow)
{
    startKeyWindow();
    key(0x41);       // Qt key A
    key(0x01000004); // Return
    std::vector<XEvent> presses = waitForXEvents("KeyPress", 2);
    ASSERT_EQ(presses.size(), 2u) << xev.out();
    EXPECT_EQ(presses[0].keycode, X_A);
    EXPECT_EQ(presses[1].keycode, X_RETURN);
    EXPECT_EQ(waitForXEvents("KeyRelease", 2).size(), 2u);
}

TEST_F(Input, ShortcutFromThePanelArrivesAsItsKeySequence)
{
    ASSERT_NO_FATAL_FAILURE(openPanelOverKeyWindow());
    EXPECT_EQ(standin->pixel(200, 331), 0x0000) << "the CTRL+C button's frame";
    tap(200, 400); // CTRL+C
    std::vector<XEvent> presses = waitForXEvents("KeyPress", 2);
    std::vector<XEvent> releases = waitForXEvents("KeyRelease", 2);
    ASSERT_EQ(presses.size(), 2u) << xev.out();
    ASSERT_EQ(releases.size(), 2u) << xev.out();
    EXPECT_EQ(presses[0].keycode, X_CONTROL_L);
    EXPECT_EQ(presses[1].keycode, X_C);
    EXPECT_EQ(releases[0].keycode, X_C);
    EXPECT_EQ(releases[1].keycode, X_CONTROL_L);
    // The panel closed: the view shows the desktop again.
    long long deadline = monotonicMs() + scaledMs(5000);
    while (monotonicMs() < deadline && standin->pixel(200, 331) == 0x0000)
        sleepMs(50);
    EXPECT_NE(standin->pixel(200, 331), 0x0000);
}

TEST_F(Input, CloseOnTheBarEndsTheSession)
{
    tap(1300, 40);
    ASSERT_TRUE(program.wait(scaledMs(10000)));
    EXPECT_EQ(program.exitCode(), 0);
    expectTerminated();
}

TEST_F(Input, ExtendedKeyOfAShortcutArrivesAsItsKey)
{
    ASSERT_NO_FATAL_FAILURE(openPanelOverKeyWindow());
    tap(1100, 560); // CTRL+ALT+DEL: left Ctrl, left Alt, End (extended)
    std::vector<XEvent> presses = waitForXEvents("KeyPress", 3);
    ASSERT_EQ(presses.size(), 3u) << xev.out();
    EXPECT_EQ(presses[0].keycode, X_CONTROL_L);
    EXPECT_EQ(presses[1].keycode, X_ALT_L);
    EXPECT_EQ(presses[2].keycode, X_END) << "the extended End, not the keypad's 1";
}

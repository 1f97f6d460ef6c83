// Touch gestures and taps on the session screen: every FreeRDP input call is recorded, the
// display link talks to the stand-in display server, and the session is a fake FreeRDP world.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <vector>

#include "draw/Grey.h"
#include "support/ExpectedScreens.h"
#include "unit/CaseNames.h"
#include "unit/FakeSession.h"
#include "unit/InputRecorder.h"
#include "unit/ShortcutTable.h"

namespace {

// Every click is this press followed by CLICK_RELEASE at the same desktop point; the move flag on
// the press puts the pointer there as it presses.
constexpr uint16_t CLICK_PRESS = PTR_FLAGS_DOWN | PTR_FLAGS_BUTTON1 | PTR_FLAGS_MOVE; // 0x9800
constexpr uint16_t CLICK_RELEASE = PTR_FLAGS_BUTTON1;                                   // 0x1000
static_assert(CLICK_PRESS == 0x9800, "left press with a move");

// Writes kind, touch id, x and y as 32-bit fields at byte offsets 4, 8, 12 and 16 of an otherwise
// zeroed Input message.
QtfbMessage inputMessage(QtfbInputKind kind, int32_t touchId, int32_t x, int32_t y)
{
    QtfbMessage message = QtfbMessage::zeroed(QtfbMessageType::Input);
    message.setField(4, static_cast<int32_t>(kind));
    message.setField(8, touchId);
    message.setField(12, x);
    message.setField(16, y);
    return message;
}

// The gesture fields together, to show that something left them alone.
struct GestureFields {
    // Touch points are copied by value as float pairs, so the snapshot does not follow later
    // changes to app.touches.
    std::map<int32_t, std::pair<float, float>> touches;
    bool pinching, gestureActive, panTracking, panning;
    int32_t panTouchId;
    // panStart and pinchStart are flattened into arrays in member order so that operator== can
    // compare them with std::equal.
    float panStart[4], pinchStart[4], zoom, panX, panY;

    explicit GestureFields(const AppState& app)
        : pinching(app.pinching), gestureActive(app.gestureActive), panTracking(app.panTracking),
          panning(app.panning), panTouchId(app.panTouchId),
          panStart {app.panStart.touchX, app.panStart.touchY, app.panStart.panX, app.panStart.panY},
          pinchStart {app.pinchStart.distance, app.pinchStart.zoom, app.pinchStart.anchorX, app.pinchStart.anchorY},
          zoom(app.zoom), panX(app.panX), panY(app.panY)
    {
        for (const auto& [id, point] : app.touches)
            touches[id] = {point.x, point.y};
    }
    // Floats are compared with ==, since a handler that leaves the state alone leaves every value
    // exactly as it was.
    bool operator==(const GestureFields& o) const
    {
        return touches == o.touches && pinching == o.pinching && gestureActive == o.gestureActive &&
               panTracking == o.panTracking && panning == o.panning && panTouchId == o.panTouchId &&
               std::equal(panStart, panStart + 4, o.panStart) && std::equal(pinchStart, pinchStart + 4, o.pinchStart) &&
               zoom == o.zoom && panX == o.panX && panY == o.panY;
    }
};

// Each test starts on the session screen with status CONNECTED, no recorded input and no display
// records left from setup, so assertions see only the test's own traffic.
class GestureTest : public testing::Test {
protected:
    GestureTest()
    {
        app.screenState = ScreenState::Session;
        app.statusText = "CONNECTED";
        clearRecordedInput();
        display.takeRecords();
    }

    // Sets the view fields directly instead of reaching them through gestures.
    void view(float zoom, float panX, float panY)
    {
        app.zoom = zoom;
        app.panX = panX;
        app.panY = panY;
    }

    // Each helper sends one message through app.handleInput; pointerUp is a separate input kind
    // and always carries touch id 0.
    void down(int32_t id, int32_t x, int32_t y) { app.handleInput(inputMessage(QtfbInputKind::TouchDown, id, x, y)); }
    void move(int32_t id, int32_t x, int32_t y) { app.handleInput(inputMessage(QtfbInputKind::TouchMove, id, x, y)); }
    void up(int32_t id, int32_t x, int32_t y) { app.handleInput(inputMessage(QtfbInputKind::TouchUp, id, x, y)); }
    void pointerUp(int32_t x, int32_t y) { app.handleInput(inputMessage(QtfbInputKind::PointerUp, 0, x, y)); }
    // Down and up at one point with touch id 0 and no move in between.
    void tap(int32_t x, int32_t y)
    {
        down(0, x, y);
        up(0, x, y);
    }

    // The two mouse calls that a tap on desktop point (x, y) should produce.
    std::vector<InputCall> click(uint16_t x, uint16_t y) const
    {
        return {mouseCall(session.input, CLICK_PRESS, x, y), mouseCall(session.input, CLICK_RELEASE, x, y)};
    }

    // How often the bar was redrawn since the last look: every applyView ends with the bar.
    int barRedraws()
    {
        // The bar's update is recognised by its 24-byte record; any other record, such as the
        // panel's, is skipped.
        auto bar = updateRecordBytes(0, 0, SCREEN_WIDTH, TOP_BAR_HEIGHT);
        int count = 0;
        // takeRecords drains the display's records, so a second call counts only later redraws.
        for (const ReceivedRecord& record : display.takeRecords())
            count += record.length == 24 && record.bytes == bar;
        return count;
    }

    void expectIdle()
    {
        EXPECT_TRUE(app.touches.empty());
        EXPECT_FALSE(app.pinching);
        EXPECT_FALSE(app.gestureActive);
        EXPECT_FALSE(app.panTracking);
        EXPECT_FALSE(app.panning);
        // -1 means that no finger is followed for a pan.
        EXPECT_EQ(app.panTouchId, -1);
    }

    // display must come first: app binds to the AppState it owns, session is built on app, and
    // members are initialised in declaration order.
    TestDisplay display;
    AppState& app = *display.app;
    FakeSession session {app};
};

// A tap below the bar clicks the desktop pixel under it: press with a move, then release.
struct ClickCase {
    // A tap maps to desktop x / zoom + panX and (y - 92) / zoom + panY, truncated and held within
    // 0-1403 and 0-1779; rows above 92 belong to the bar.
    float zoom, panX, panY;
    int32_t x, y;
    uint16_t desktopX, desktopY;
};

// Builds the name that testing::PrintToStringParamName gives each case.
void PrintTo(const ClickCase& c, std::ostream* out)
{
    *out << "Zoom" << caseNumber(c.zoom) << "Pan" << caseNumber(c.panX) << "_" << caseNumber(c.panY) << "Tap"
         << caseNumber(c.x) << "_" << caseNumber(c.y);
}

class ClickTest : public GestureTest, public testing::WithParamInterface<ClickCase> {};

TEST_P(ClickTest, TapClicksTheDesktopPointUnderIt)
{
    const ClickCase& c = GetParam();
    view(c.zoom, c.panX, c.panY);
    tap(c.x, c.y);
    EXPECT_EQ(recordedInput(), click(c.desktopX, c.desktopY));

    // The same point sent as PointerUp must click identically and leave no gesture state, zoom
    // change or bar redraw behind.
    clearRecordedInput();
    pointerUp(c.x, c.y);
    EXPECT_EQ(recordedInput(), click(c.desktopX, c.desktopY));
    expectIdle();
    EXPECT_EQ(app.zoom, c.zoom);
    EXPECT_EQ(barRedraws(), 0);
}

constexpr int32_t INT_MAX32 = std::numeric_limits<int32_t>::max();
constexpr int32_t INT_MIN32 = std::numeric_limits<int32_t>::min();

// At zoom 2 and pan (100, 50), the tap (300, 292) maps to 300 / 2 + 100 = 250 and 200 / 2 + 50 =
// 150. At zoom 1.5 and pan (200, 300), (1000, 1000) maps to 866.7 and 905.3, truncated to 866 and
// 905.
INSTANTIATE_TEST_SUITE_P(Points, ClickTest,
                         testing::Values(ClickCase {2.0f, 100, 50, 300, 292, 250, 150},
                                         ClickCase {3.0f, 0, 0, 1000, 93, 333, 0},
                                         ClickCase {1.0f, 0, 0, 1403, 1871, 1403, 1779},
                                         ClickCase {1.0f, 0, 0, 0, 92, 0, 0},
                                         ClickCase {1.5f, 200, 300, 1000, 1000, 866, 905},
                                         // Points off the screen end on the desktop's edges.
                                         ClickCase {1.0f, 0, 0, 2000, 5000, 1403, 1779},
                                         ClickCase {1.0f, 0, 0, -50, 500, 0, 408},
                                         ClickCase {3.0f, 936, 1186, 1403, 1871, 1403, 1779},
                                         ClickCase {1.0f, 0, 0, INT_MAX32, INT_MAX32, 1403, 1779},
                                         ClickCase {1.0f, 0, 0, INT_MIN32, 500, 0, 408}),
                         testing::PrintToStringParamName());

TEST_F(GestureTest, ClickGoesToTheLiftPointAtZoomOne)
{
    // At zoom 1 nothing can pan, so a long drag is a click where the finger left the screen.
    down(1, 100, 200);
    move(1, 600, 900);
    EXPECT_TRUE(recordedInput().empty());
    up(1, 600, 900);
    // The click goes to (600, 900 - 92), and the view does not move.
    EXPECT_EQ(recordedInput(), click(600, 808));
    EXPECT_EQ(app.panX, 0.0f);
    EXPECT_EQ(barRedraws(), 0);
}

// Which first fingers are followed as a possible pan.
struct TrackCase {
    // Tracking needs a zoom above 1 (1.001 is not enough, 1.0011 is) and a first finger at row 92
    // or lower on the screen.
    float zoom;
    int32_t y;
    bool tracked;
};

void PrintTo(const TrackCase& c, std::ostream* out)
{
    *out << "Zoom" << caseNumber(c.zoom) << "Row" << caseNumber(c.y) << (c.tracked ? "Tracked" : "NotTracked");
}

class TrackTest : public GestureTest, public testing::WithParamInterface<TrackCase> {};

TEST_P(TrackTest, FirstFingerIsTrackedBelowTheBarWhenZoomedIn)
{
    const TrackCase& c = GetParam();
    view(c.zoom, 0, 0);
    down(4, 500, c.y);
    EXPECT_EQ(app.panTracking, c.tracked);
    EXPECT_FALSE(app.panning);
    EXPECT_EQ(app.panTouchId, c.tracked ? 4 : -1);

    // The move of (-200, +300) is far past the pan threshold; a tracked finger pans, and dragging
    // left raises panX.
    move(4, 300, c.y + 300);
    EXPECT_EQ(app.panning, c.tracked);
    EXPECT_EQ(app.panX > 0.0f, c.tracked);
    up(4, 300, c.y + 300);
    EXPECT_EQ(recordedInput().empty(), c.tracked) << "an untracked drag is a click";
    // Only a pan redraws the bar, once, at its lift.
    EXPECT_EQ(barRedraws(), c.tracked ? 1 : 0);
    expectIdle();
}

INSTANTIATE_TEST_SUITE_P(Fingers, TrackTest,
                         testing::Values(TrackCase {2.0f, 92, true}, TrackCase {2.0f, 91, false},
                                         TrackCase {2.0f, 10, false}, TrackCase {1.0f, 900, false},
                                         TrackCase {1.001f, 900, false}, TrackCase {1.0011f, 900, true},
                                         TrackCase {3.0f, 1500, true}),
                         testing::PrintToStringParamName());

// A drag becomes a pan only beyond 18 pixels (squared distance above 324).
struct ThresholdCase {
    // In squared distances, (18, 0) gives 324 and (12, 12) gives 288, and both stay; (19, 0) gives
    // 361 and (-13, 13) gives 338, and both pan.
    int32_t dx, dy;
    bool pans;
};

void PrintTo(const ThresholdCase& c, std::ostream* out)
{
    *out << "Move" << caseNumber(c.dx) << "_" << caseNumber(c.dy) << (c.pans ? "Pans" : "Stays");
}

class ThresholdTest : public GestureTest, public testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdTest, PanStartsBeyondEighteenPixels)
{
    const ThresholdCase& c = GetParam();
    view(2.0f, 300, 300);
    down(1, 700, 900);
    move(1, 700 + c.dx, 900 + c.dy);
    EXPECT_EQ(app.panning, c.pans);
    EXPECT_EQ(app.gestureActive, c.pans);
    // A pan shifts the view by the finger's travel divided by the zoom, with the opposite sign: dx
    // 19 at zoom 2 takes panX from 300 to 290.5.
    EXPECT_EQ(app.panX, c.pans ? 300 - c.dx / 2.0f : 300.0f);
    EXPECT_EQ(app.panY, c.pans ? 300 - c.dy / 2.0f : 300.0f);
    EXPECT_EQ(barRedraws(), 0) << "moves never draw";

    up(1, 700 + c.dx, 900 + c.dy);
    if (c.pans) {
        EXPECT_TRUE(recordedInput().empty());
        EXPECT_EQ(barRedraws(), 1);
        // After two spaces the status gains the zoom as a percentage.
        EXPECT_EQ(app.statusText, "CONNECTED  200%");
    } else {
        // The view stays and the lift is a click at the lift point.
        EXPECT_EQ(recordedInput(), click((700 + c.dx) / 2 + 300, (900 + c.dy - 92) / 2 + 300));
        EXPECT_EQ(barRedraws(), 0);
        EXPECT_EQ(app.panX, 300.0f);
    }
    expectIdle();
}

INSTANTIATE_TEST_SUITE_P(Distances, ThresholdTest,
                         testing::Values(ThresholdCase {18, 0, false}, ThresholdCase {0, -18, false},
                                         ThresholdCase {12, 12, false}, ThresholdCase {19, 0, true},
                                         ThresholdCase {0, 19, true}, ThresholdCase {-13, 13, true}),
                         testing::PrintToStringParamName());

TEST_F(GestureTest, PanIsMeasuredFromTheDownPointAndDrawnOnceAtTheLift)
{
    view(2.0f, 300, 300);
    down(1, 700, 900);
    move(1, 705, 900); // within the threshold: nothing yet
    EXPECT_EQ(app.panX, 300.0f);
    move(1, 730, 940); // beyond it: the whole way from the down point
    // From (700, 900) to (730, 940) at zoom 2 this gives 300 - 30 / 2 = 285 and 300 - 40 / 2 =
    // 280.
    EXPECT_EQ(app.panX, 285.0f);
    EXPECT_EQ(app.panY, 280.0f);
    move(1, 760, 1000);
    EXPECT_EQ(app.panX, 270.0f);
    EXPECT_EQ(app.panY, 250.0f);
    move(1, 1500, 1000); // past the desktop's left edge: held at 0
    EXPECT_EQ(app.panX, 0.0f);
    EXPECT_EQ(app.panY, 250.0f);
    move(1, 1500, -300); // and past its bottom edge: held at 890
    // The raw 300 + 1200 / 2 = 900 exceeds 1780 - 1780 / 2 = 890; likewise the raw panX of 300 -
    // 800 / 2 = -100 was held at 0.
    EXPECT_EQ(app.panY, 890.0f);
    EXPECT_EQ(barRedraws(), 0);

    // Moves never draw: the bar is redrawn once at the lift, and a lift that ends a pan sends no
    // click.
    up(1, 1500, -300);
    EXPECT_EQ(barRedraws(), 1);
    EXPECT_TRUE(recordedInput().empty());
    EXPECT_EQ(app.statusText, "CONNECTED  200%");
    expectIdle();
}

TEST_F(GestureTest, TwoFingerPinchZoomsAboutTheMidpoint)
{
    // Two fingers in the view start a pinch at once, with distance 200, start zoom 1, and the
    // midpoint (600, 900) stored as desktop point (600, 808).
    down(1, 500, 900);
    down(2, 700, 900);
    EXPECT_TRUE(app.pinching);
    EXPECT_TRUE(app.gestureActive);
    EXPECT_EQ(app.pinchStart.distance, 200.0f);
    EXPECT_EQ(app.pinchStart.zoom, 1.0f);
    EXPECT_EQ(app.pinchStart.anchorX, 600.0f);
    EXPECT_EQ(app.pinchStart.anchorY, 808.0f);

    move(2, 900, 900);
    EXPECT_EQ(app.zoom, 2.0f);
    // The desktop point that was under the midpoint (600, 808) is under the new midpoint (700, 900).
    EXPECT_EQ(app.panX, 250.0f);
    EXPECT_EQ(app.panY, 404.0f);
    EXPECT_EQ(barRedraws(), 0);

    // Lifting one finger ends the pinch and redraws the bar once; the other finger's lift draws
    // nothing and, since the contact had a gesture, clicks nothing.
    up(2, 900, 900);
    EXPECT_FALSE(app.pinching);
    EXPECT_EQ(barRedraws(), 1);
    EXPECT_EQ(app.statusText, "CONNECTED  200%");
    up(1, 500, 900);
    EXPECT_EQ(barRedraws(), 0);
    EXPECT_TRUE(recordedInput().empty()) << "no lift of a pinch is a tap";
    EXPECT_EQ(app.zoom, 2.0f);
    EXPECT_EQ(app.panX, 250.0f);
    EXPECT_EQ(app.panY, 404.0f);
    expectIdle();
}

// Zoom follows the finger distance against the start, between 1 and 3, with 20 pixels as the
// smallest distance at the start and during the pinch.
struct PinchCase {
    // zoom = startZoom * newDistance / startDistance, so 1 * 300 / 200 = 1.5, while 2 * 50 / 200 =
    // 0.5 is raised to 1, and 3 * 20 / 40 = 1.5 because 10 apart counts as 20.
    float startZoom;
    int32_t startDistance, newDistance;
    float zoom;
};

void PrintTo(const PinchCase& c, std::ostream* out)
{
    *out << "Zoom" << caseNumber(c.startZoom) << "Apart" << caseNumber(c.startDistance) << "Then"
         << caseNumber(c.newDistance);
}

class PinchTest : public GestureTest, public testing::WithParamInterface<PinchCase> {};

TEST_P(PinchTest, ZoomFollowsTheFingerDistance)
{
    const PinchCase& c = GetParam();
    view(c.startZoom, 0, 0);
    down(1, 400, 1000);
    down(2, 400 + c.startDistance, 1000);
    EXPECT_EQ(app.pinchStart.distance, std::max(20.0f, float(c.startDistance)));
    move(2, 400 + c.newDistance, 1000);
    EXPECT_EQ(app.zoom, c.zoom);
    // At any zoom the pan stays within the desktop minus its visible part, which is 1404 / zoom
    // wide and 1780 / zoom high.
    EXPECT_GE(app.panX, 0.0f);
    EXPECT_LE(app.panX, 1404.0f - 1404.0f / app.zoom);
    EXPECT_GE(app.panY, 0.0f);
    EXPECT_LE(app.panY, 1780.0f - 1780.0f / app.zoom);
    up(2, 400 + c.newDistance, 1000);
    up(1, 400, 1000);
    EXPECT_EQ(app.zoom, c.zoom);
    // The redraw comes at the first lift, which ends the pinch.
    EXPECT_EQ(barRedraws(), 1);
    EXPECT_TRUE(recordedInput().empty());
}

INSTANTIATE_TEST_SUITE_P(Distances, PinchTest,
                         testing::Values(PinchCase {1.0f, 200, 300, 1.5f}, PinchCase {1.0f, 200, 600, 3.0f},
                                         PinchCase {1.0f, 200, 1000, 3.0f}, PinchCase {1.0f, 200, 100, 1.0f},
                                         PinchCase {2.0f, 200, 50, 1.0f}, PinchCase {2.0f, 400, 800, 3.0f},
                                         PinchCase {2.0f, 400, 300, 1.5f},
                                         PinchCase {1.0f, 10, 40, 2.0f},  // starts 20 apart, not 10
                                         PinchCase {1.0f, 0, 40, 2.0f},   // fingers on one point
                                         PinchCase {3.0f, 40, 10, 1.5f}, // 10 apart counts as 20
                                         PinchCase {3.0f, 40, 0, 1.5f}),
                         testing::PrintToStringParamName());

TEST_F(GestureTest, ZoomingOutToOneResetsThePan)
{
    view(2.0f, 600, 700);
    down(1, 400, 1000);
    down(2, 800, 1000);
    // 400 apart shrinks to 100, giving 2 * 100 / 400 = 0.5, held at 1, where no pan fits.
    move(2, 500, 1000);
    EXPECT_EQ(app.zoom, 1.0f);
    EXPECT_EQ(app.panX, 0.0f);
    EXPECT_EQ(app.panY, 0.0f);
}

// A pinch needs both fingers in the view (y at least 92); otherwise each lift is a tap.
TEST_F(GestureTest, FingerOnTheBarStartsNoPinch)
{
    down(1, 500, 900);
    // Row 91 is in the bar, so this finger starts no pinch, and each lift clicks at its own lift
    // point: (900, 300 - 92) and then (510, 910 - 92).
    down(2, 700, 91);
    EXPECT_FALSE(app.pinching);
    EXPECT_FALSE(app.gestureActive);
    move(2, 900, 300);
    EXPECT_EQ(app.zoom, 1.0f);
    up(2, 900, 300);
    EXPECT_EQ(recordedInput(), click(900, 208));
    clearRecordedInput();
    up(1, 510, 910);
    EXPECT_EQ(recordedInput(), click(510, 818));
    expectIdle();

    // Exactly row 92 is in the view.
    down(1, 500, 92);
    down(2, 700, 92);
    EXPECT_TRUE(app.pinching);
}

TEST_F(GestureTest, ThirdFingerJoinsTheLowestTwoAgainstTheOldStart)
{
    down(5, 400, 1000);
    down(7, 600, 1000);
    GestureFields atStart(app);
    // A third finger changes nothing until a move: the start stays at distance 200 with the anchor
    // at desktop point (500, 908).
    down(3, 400, 1400);
    EXPECT_EQ(app.zoom, 1.0f) << "a third finger changes nothing by itself";
    EXPECT_EQ(app.pinchStart.distance, 200.0f);
    EXPECT_EQ(app.pinchStart.anchorX, atStart.pinchStart[2]);
    EXPECT_TRUE(app.pinching);

    // Ids 3 and 5 are now the pair: 400 apart against the start's 200.
    move(7, 700, 1000);
    // 1 * 400 / 200 = 2, and the pair's midpoint (400, 1200) is put over the old anchor: 500 - 400
    // / 2 = 300 and 908 - (1200 - 92) / 2 = 354.
    EXPECT_EQ(app.zoom, 2.0f);
    EXPECT_EQ(app.panX, 300.0f);
    EXPECT_EQ(app.panY, 354.0f);

    // Lifting 7 leaves the pair 3 and 5, so the pinch goes on without a redraw.
    up(7, 700, 1000);
    EXPECT_TRUE(app.pinching) << "two fingers remain";
    EXPECT_EQ(barRedraws(), 0);
    // With one finger left the pinch ends and the bar is redrawn, while gestureActive stays set as
    // long as a finger is down.
    up(5, 400, 1000);
    EXPECT_FALSE(app.pinching);
    EXPECT_EQ(barRedraws(), 1);
    EXPECT_TRUE(app.gestureActive) << "the contact goes on";
    // The last lift clears the contact; the contact had a gesture, so there is no click.
    up(3, 400, 1400);
    EXPECT_EQ(barRedraws(), 0);
    EXPECT_TRUE(recordedInput().empty());
    expectIdle();
}

TEST_F(GestureTest, LiftDuringAPinchRecomputesItFromTheStoredFingers)
{
    down(5, 400, 1000);
    down(7, 600, 1000);
    down(3, 400, 1400); // no update by itself
    EXPECT_EQ(app.zoom, 1.0f);

    // Before 7 is removed, the lowest pair (3, 5) is measured: 400 apart against 200.
    up(7, 1234, 567);
    EXPECT_TRUE(app.pinching);
    EXPECT_EQ(app.zoom, 2.0f);
    EXPECT_EQ(app.panX, 300.0f);
    EXPECT_EQ(app.panY, 354.0f);
    EXPECT_EQ(barRedraws(), 0);
    EXPECT_TRUE(recordedInput().empty());
}

TEST_F(GestureTest, PointerUpTapsAtOnceAndLeavesGesturesAlone)
{
    down(1, 500, 900);
    down(2, 700, 900);
    move(2, 900, 900); // zoom 2, pan (250, 404)
    GestureFields pinch(app);
    // At zoom 2 and pan (250, 404), (300, 292) maps to 400 and 504, and the pinch fields stay
    // exactly as they were.
    pointerUp(300, 292);
    EXPECT_EQ(recordedInput(), click(400, 504));
    EXPECT_TRUE(GestureFields(app) == pinch);
    EXPECT_EQ(barRedraws(), 0);
    up(2, 900, 900);
    up(1, 500, 900);
    expectIdle();

    clearRecordedInput();
    down(3, 700, 900);
    move(3, 760, 1000); // panning, pan (220, 354)
    ASSERT_TRUE(app.panning);
    GestureFields pan(app);
    // (1000, 93) maps to 500 + 220 = 720 and 0.5 + 354, truncated to 354.
    pointerUp(1000, 93);
    EXPECT_EQ(recordedInput(), click(720, 354));
    EXPECT_TRUE(GestureFields(app) == pan);
}

// A second finger ends a pan without a redraw; only a pinch it starts redraws, at its end.
struct SecondFingerCase {
    // Row 50 is in the bar and starts no pinch; row 1200 pairs with the first finger.
    int32_t y;
    bool pinches;
};

void PrintTo(const SecondFingerCase& c, std::ostream* out)
{
    *out << "Row" << caseNumber(c.y) << (c.pinches ? "Pinches" : "NoPinch");
}

class SecondFingerTest : public GestureTest, public testing::WithParamInterface<SecondFingerCase> {};

TEST_P(SecondFingerTest, SecondFingerEndsAPanWithoutRedraw)
{
    const SecondFingerCase& c = GetParam();
    view(2.0f, 300, 300);
    down(1, 700, 900);
    move(1, 760, 1000);
    ASSERT_TRUE(app.panning);
    // The pan from (700, 900) to (760, 1000) at zoom 2 reached (270, 250), and the second finger
    // stops it there.
    down(2, 100, c.y);
    EXPECT_FALSE(app.panTracking);
    EXPECT_FALSE(app.panning);
    EXPECT_EQ(app.panTouchId, -1);
    EXPECT_EQ(app.pinching, c.pinches);
    EXPECT_EQ(app.panX, 270.0f);
    EXPECT_EQ(app.panY, 250.0f);

    move(1, 900, 1200); // no longer followed
    if (!c.pinches) {
        EXPECT_EQ(app.panX, 270.0f);
        EXPECT_EQ(app.panY, 250.0f);
    }
    up(1, 900, 1200);
    up(2, 100, c.y);
    // Only a pinch ends with a bar redraw; the stopped pan draws nothing.
    EXPECT_EQ(barRedraws(), c.pinches ? 1 : 0);
    EXPECT_TRUE(recordedInput().empty()) << "the contact had a pan: no lift is a tap";
    expectIdle();
}

INSTANTIATE_TEST_SUITE_P(Rows, SecondFingerTest,
                         testing::Values(SecondFingerCase {50, false}, SecondFingerCase {1200, true}),
                         testing::PrintToStringParamName());

TEST_F(GestureTest, LiftOfAnUnknownFingerIsATap)
{
    // A lift with no matching down still clicks, at (500, 500 - 92).
    up(9, 500, 500);
    EXPECT_EQ(recordedInput(), click(500, 408));
    expectIdle();

    // A move of an unknown id adds it; its lift is then an ordinary tap.
    clearRecordedInput();
    move(8, 200, 300);
    EXPECT_EQ(app.touches.size(), 1u);
    up(8, 200, 300);
    EXPECT_EQ(recordedInput(), click(200, 208));
    expectIdle();
}

TEST_F(GestureTest, LiftsWithoutAGestureAreTapsWhileOtherFingersAreDown)
{
    down(1, 500, 50);
    down(2, 600, 60); // both on the bar: no pinch
    // Finger 1 lifts at (300, 500), away from where it went down on the bar; the click goes to the
    // lift point, and finger 2 stays stored.
    up(1, 300, 500);
    EXPECT_EQ(recordedInput(), click(300, 408));
    EXPECT_EQ(app.touches.size(), 1u);
}

// The bar: CLOSE at x above 1219, SHORTCUTS at x 930 to 1199, rows up to 91.
struct BarCase {
    // Points past the screen still fall into a zone, as (5000, -20) falls into CLOSE.
    int32_t x, y;
    enum { Nothing, Close, Shortcuts, Click } effect;
};

void PrintTo(const BarCase& c, std::ostream* out)
{
    // Indexed by effect, so the names must follow the enum's order.
    const char* effects[] = {"Nothing", "Close", "Shortcuts", "Click"};
    *out << effects[c.effect] << "At" << caseNumber(c.x) << "_" << caseNumber(c.y);
}

class BarTest : public GestureTest, public testing::WithParamInterface<BarCase> {};

TEST_P(BarTest, BarZones)
{
    const BarCase& c = GetParam();
    for (bool pointer : {false, true}) {
        SCOPED_TRACE(pointer ? "PointerUp" : "TouchUp");
        // Each round restores running, hides the panel and drains input and records, so the
        // PointerUp round starts like the tap round.
        app.running = true;
        app.shortcutsShown = false;
        clearRecordedInput();
        display.takeRecords();
        if (pointer)
            pointerUp(c.x, c.y);
        else
            tap(c.x, c.y);
        EXPECT_EQ(app.running.load(), c.effect != BarCase::Close);
        EXPECT_EQ(app.shortcutsShown, c.effect == BarCase::Shortcuts);
        EXPECT_EQ(recordedInput().empty(), c.effect != BarCase::Click);
        // A gap in the bar and CLOSE must both leave the display untouched.
        if (c.effect == BarCase::Nothing || c.effect == BarCase::Close) {
            EXPECT_TRUE(display.takeRecords().empty());
        }
    }
}

// CLOSE starts at x 1220 and SHORTCUTS ends at 1199, so 1200-1219 and anything left of 930 do
// nothing, and row 92 already belongs to the desktop.
INSTANTIATE_TEST_SUITE_P(Points, BarTest,
                         testing::Values(BarCase {1220, 0, BarCase::Close}, BarCase {1403, 91, BarCase::Close},
                                         BarCase {5000, -20, BarCase::Close}, BarCase {1219, 45, BarCase::Nothing},
                                         BarCase {1210, 45, BarCase::Nothing}, BarCase {1200, 45, BarCase::Nothing},
                                         BarCase {930, 0, BarCase::Shortcuts}, BarCase {1199, 91, BarCase::Shortcuts},
                                         BarCase {929, 45, BarCase::Nothing}, BarCase {0, 45, BarCase::Nothing},
                                         BarCase {1300, 92, BarCase::Click}, BarCase {1000, 92, BarCase::Click}),
                         testing::PrintToStringParamName());

TEST_F(GestureTest, ShortcutsTogglesAndDrawsThePanel)
{
    view(2.0f, 100, 100);
    tap(1000, 45);
    EXPECT_TRUE(app.shortcutsShown);
    // The panel is a single update of the 1404 by 1780 area from row 92; the bar is not redrawn,
    // so the status shows no zoom yet.
    auto records = display.takeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes, updateRecordBytes(0, 92, 1404, 1780));
    EXPECT_EQ(display.standin.pixel(460, 920), greyToRgb565(30)) << "the dark BACK button";
    EXPECT_EQ(display.standin.pixel(20, 300), 0xFFFF) << "the panel's white";
    EXPECT_EQ(differingPixels(display.standin, expectedSessionScreen("CONNECTED", true), 92, 1872), 0u)
        << "the panel below the bar, pixel for pixel";
    EXPECT_EQ(app.statusText, "CONNECTED") << "the bar is left alone";
    EXPECT_TRUE(recordedInput().empty());

    // Taps on the panel outside its buttons do nothing; gestures go on under it.
    for (auto [x, y] : {std::pair {439, 900}, {964, 1024}, {440, 1025}, {476, 330}, {70, 475}, {20, 1500}}) {
        tap(x, y);
        pointerUp(x, y);
    }
    EXPECT_TRUE(app.shortcutsShown);
    EXPECT_TRUE(display.takeRecords().empty());
    EXPECT_TRUE(recordedInput().empty());

    // Hiding the panel redraws the bar, now with the zoom in its status.
    tap(1000, 45);
    EXPECT_FALSE(app.shortcutsShown);
    EXPECT_EQ(barRedraws(), 1);
    EXPECT_EQ(app.statusText, "CONNECTED  200%");
    EXPECT_EQ(differingPixels(display.standin, expectedSessionScreen("CONNECTED  200%", false), 0, 92), 0u)
        << "the bar with the zoom, pixel for pixel";
}

TEST_F(GestureTest, CloseEndsTheRunWhileThePanelIsShown)
{
    // With the panel open, CLOSE at (1300, 45) still ends the run and sends nothing.
    tap(1000, 45);
    tap(1300, 45);
    EXPECT_FALSE(app.running.load());
    EXPECT_TRUE(recordedInput().empty());
}

// The panel's buttons by their corners: BACK only closes the panel, a shortcut button sends the
// sequence written out for its place in the grid.
struct PanelCase {
    int32_t x, y;
    // An index into shortcutTable; -1 stands for BACK.
    int shortcut; // -1: BACK
};

void PrintTo(const PanelCase& c, std::ostream* out)
{
    *out << (c.shortcut < 0 ? "BACK" : shortcutName(shortcutTable[c.shortcut])) << "_At" << caseNumber(c.x) << "_"
         << caseNumber(c.y);
}

class PanelTest : public GestureTest, public testing::WithParamInterface<PanelCase> {};

TEST_P(PanelTest, PanelButtonSendsItsSequenceAndCloses)
{
    const PanelCase& c = GetParam();
    std::vector<InputCall> expected;
    // BACK sends nothing, so expected stays empty.
    if (c.shortcut >= 0)
        expected = shortcutCalls(session.input, shortcutTable[c.shortcut]);
    tap(1000, 45);
    // Drops the panel's drawing so that barRedraws counts only what the button tap causes.
    display.takeRecords();

    tap(c.x, c.y);
    EXPECT_FALSE(app.shortcutsShown);
    EXPECT_EQ(recordedInput(), expected);
    EXPECT_EQ(barRedraws(), 1);
    // At zoom 1 the status reads 100%.
    EXPECT_EQ(app.statusText, "CONNECTED  100%");
}

std::vector<PanelCase> panelCases()
{
    // BACK's two corners and a point inside it.
    std::vector<PanelCase> cases {{440, 900, -1}, {963, 1024, -1}, {700, 960, -1}};
    for (int i = 0; i < SHORTCUT_COUNT; ++i) {
        // Shortcut buttons fill a grid of three columns 428 apart and rows 167 apart, each button
        // 406 by 145, and both corners of each are checked; i = 5, for example, spans (926, 497)
        // to (1331, 641).
        int x0 = 70 + 428 * (i % 3);
        int y0 = 330 + 167 * (i / 3);
        cases.push_back({x0, y0, i});
        cases.push_back({x0 + 405, y0 + 144, i});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Buttons, PanelTest, testing::ValuesIn(panelCases()), testing::PrintToStringParamName());

// Missing pieces of the session: a click sends nothing, and nothing fails.
TEST_F(GestureTest, NoClickWithoutInstanceContextOrInput)
{
    // Each missing link is restored before the next is cut, so every tap lacks exactly one piece;
    // only the last tap, with all three in place, clicks.
    session.context->input = nullptr;
    tap(500, 500);
    session.context->input = session.input;
    session.instance->context = nullptr;
    tap(500, 500);
    session.instance->context = session.context;
    app.instance = nullptr;
    tap(500, 500);
    EXPECT_TRUE(recordedInput().empty());

    app.instance = session.instance;
    tap(500, 500);
    EXPECT_EQ(recordedInput(), click(500, 408));
}

// Random touch traffic from a fixed seed: the invariants hold after every message.
TEST_F(GestureTest, InvariantsHoldUnderRandomTouches)
{
    // The fixed seed makes the 5000 steps repeat exactly. Kinds 0-2 are downs, 3-7 moves and 8-9
    // lifts, and ids 0-3 with coordinates reaching past the screen drive bar touches and the
    // clamping of clicks and pans.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> id(0, 3), x(-100, 1500), y(-50, 1950), kind(0, 9);
    for (int step = 0; step < 5000; ++step) {
        int k = kind(random);
        int32_t finger = id(random);
        if (k < 3)
            down(finger, x(random), y(random));
        else if (k < 8)
            move(finger, x(random), y(random));
        else
            up(finger, x(random), y(random));
        // Keep the bar and the panel out of it: only gestures and clicks.
        app.running = true;
        app.shortcutsShown = false;

        ASSERT_GE(app.zoom, 1.0f) << step;
        ASSERT_LE(app.zoom, 3.0f) << step;
        ASSERT_GE(app.panX, 0.0f) << step;
        // std::max covers zoom 1, where the bound is 0.
        ASSERT_LE(app.panX, std::max(0.0f, 1404.0f - 1404.0f / app.zoom)) << step;
        ASSERT_GE(app.panY, 0.0f) << step;
        ASSERT_LE(app.panY, std::max(0.0f, 1780.0f - 1780.0f / app.zoom)) << step;
        // panning implies panTracking, pinching implies gestureActive, and gestureActive needs at
        // least one finger down.
        ASSERT_TRUE(!app.panning || app.panTracking) << step;
        ASSERT_TRUE(!app.pinching || app.gestureActive) << step;
        ASSERT_TRUE(!app.gestureActive || !app.touches.empty()) << step;
    }
    // Every recorded call is a mouse call, and none lies past the desktop's last column or row,
    // whatever the touch coordinates.
    for (const InputCall& call : recordedInput()) {
        ASSERT_EQ(call.kind, InputCallKind::Mouse);
        ASSERT_LE(call.x, 1403);
        ASSERT_LE(call.y, 1779);
    }
}

} // namespace

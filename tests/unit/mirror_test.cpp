// The desktop mirror in process: damage collection from a fake FreeRDP surface, pacing with a fake
// clock, the conversion into the stand-in's shared framebuffer and the exact records sent.

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeSession.h"
#include "ReferenceConversion.h"
#include "client/Mirror.h"

namespace {

// Tests the desktop mirror in process. FakeSession paints into a fake FreeRDP GDI surface and
// fires the paint callbacks, which unite damage into AppState's dirty rectangle and stamp its
// first and latest times. presentDesktop, forced or held by pacing on the fake clock, converts the
// damaged visible part to grey RGB565 in the display framebuffer and sends one 24-byte Update
// record for the box of pixels that changed. convertDesktop is compared bit for bit with
// referenceConvert over many zooms, pans and surfaces, and applyView and clampPan are checked for
// pan limits, forced flushes and the zoom shown in the status text. In the tests, view row y sits
// at screen row y + 92, below the top bar.
constexpr uint16_t MARKER = 0x1234; // no grey packs to it, so every converted pixel differs from it
constexpr TimePoint START = 5000 * MS;

// Fills every screen row from TOP_BAR_HEIGHT to the end and leaves the bar rows untouched.
void fillView(AppState& app, uint16_t value)
{
    std::fill(app.display.framebuffer + TOP_BAR_HEIGHT * SCREEN_WIDTH,
              app.display.framebuffer + SCREEN_HEIGHT * SCREEN_WIDTH, value);
}

// Compares all four edges. x1 and y1 are exclusive: a 10 by 10 paint at 110,60 is stored as {110,
// 60, 120, 70}.
bool sameRect(const DirtyRect& a, const DirtyRect& b)
{
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

std::string describe(const DirtyRect& r)
{
    return "{" + std::to_string(r.x0) + ", " + std::to_string(r.y0) + ", " + std::to_string(r.x1) + ", " +
           std::to_string(r.y1) + "}";
}

class MirrorTest : public ::testing::Test {
protected:
    MirrorTest()
        : app(*display.app)
    {
        setFakeTime(START);
        // Setting the last flush and damage times 10 s before START means no test's first paced
        // flush is held back by an earlier flush.
        app.lastFlushTime = app.firstDirtyTime = app.lastDirtyTime = START - 10000 * MS;
    }

    // The Update records sent since the last call; fails on any other record.
    std::vector<std::array<uint8_t, 24>> updates()
    {
        std::vector<std::array<uint8_t, 24>> result;
        for (const ReceivedRecord& r : display.takeRecords()) {
            // A record of another length fails the test but is still collected, so the comparison
            // that follows shows it.
            EXPECT_EQ(r.length, 24u);
            result.push_back(r.bytes);
        }
        return result;
    }

    TestDisplay display;
    // app refers into display, so display must be declared first.
    AppState& app;
};

// ---- Conversion and the refresh request -------------------------------------------------------

TEST_F(MirrorTest, ZoomedPannedDamageConvertsItsVisiblePartAndRequestsItsBox)
{
    FakeSession session(app);
    session.fill(255, 255, 255);
    session.setPixel(110, 60, 255, 0, 0); // red, grey 76
    session.setPixel(111, 60, 0, 0, 255); // blue, grey 28
    fillView(app, 0x0000);
    app.zoom = 2.0f;
    app.panX = 100;
    app.panY = 50;
    session.paint({{110, 60, 10, 10}});
    // The dirty rectangle stays in desktop coordinates, unaffected by zoom and pan.
    ASSERT_TRUE(sameRect(app.dirtyRect, {110, 60, 120, 70})) << describe(app.dirtyRect);

    // true forces the flush right after the paint, when pacing would still hold it back.
    app.presentDesktop(true);

    // Desktop 110,60 lands at view ((110 - 100) * 2, (60 - 50) * 2) = (20, 20), screen row 20 + 92
    // = 112, and the 10 by 10 damage covers 20 by 20 view pixels.
    EXPECT_EQ(updates(), (std::vector<std::array<uint8_t, 24>> {updateRecordBytes(20, 112, 20, 20)}));
    // View columns 20 and 21 both show desktop column 110, rows 20 and 21 desktop row 60.
    for (int dy : {20, 21})
        for (int dx : {20, 21})
            EXPECT_EQ(display.pixel(dx, dy + 92), 0x4A69) << dx << "," << dy;
    // Column 22 shows desktop column 111, the blue pixel. View 39,39 (screen 39,131) is the
    // damage's last pixel, still white.
    EXPECT_EQ(display.pixel(22, 112), 0x18E3);
    EXPECT_EQ(display.pixel(39, 131), 0xFFFF);
    // The four neighbours just outside the 20 by 20 box keep the black fill.
    EXPECT_EQ(display.pixel(19, 112), 0x0000);
    EXPECT_EQ(display.pixel(40, 112), 0x0000);
    EXPECT_EQ(display.pixel(20, 111), 0x0000);
    EXPECT_EQ(display.pixel(20, 132), 0x0000);
}

TEST_F(MirrorTest, UnzoomedDamageIsCopiedOneToOne)
{
    FakeSession session(app);
    session.fill(255, 255, 255);
    fillView(app, MARKER);
    session.paint({{10, 20, 20, 20}});
    app.presentDesktop(true);
    EXPECT_EQ(updates(), (std::vector<std::array<uint8_t, 24>> {updateRecordBytes(10, 112, 20, 20)}));
    // Unzoomed, desktop x,y lands at view x,y and screen row y + 92, so the damage at 10,20 covers
    // columns 10 to 29 and screen rows 112 to 131.
    EXPECT_EQ(display.pixel(10, 112), 0xFFFF);
    EXPECT_EQ(display.pixel(29, 131), 0xFFFF);
    EXPECT_EQ(display.pixel(9, 112), MARKER);
    EXPECT_EQ(display.pixel(30, 131), MARKER);
    EXPECT_EQ(display.pixel(10, 111), MARKER); // the bar's last row is never touched
    EXPECT_EQ(display.pixel(10, 132), MARKER);
}

TEST_F(MirrorTest, RequestCoversOnlyThePixelsThatChanged)
{
    FakeSession session(app);
    session.fill(255, 255, 255);
    // The view already holds the white the surface holds, so only the two black pixels change. The
    // box spans columns 300 to 305 (width 6) and rows 400 to 410 (height 11), with its top at
    // screen row 492.
    fillView(app, 0xFFFF);
    session.setPixel(300, 400, 0, 0, 0);
    session.setPixel(305, 410, 0, 0, 0);
    session.paint({{0, 0, VIEW_WIDTH, VIEW_HEIGHT}});
    app.presentDesktop(true);
    EXPECT_EQ(updates(), (std::vector<std::array<uint8_t, 24>> {updateRecordBytes(300, 492, 6, 11)}));
}

TEST_F(MirrorTest, GreyFormulaUsesBt601WeightsAndIgnoresAlpha)
{
    struct Case {
        uint8_t r, g, b, a;
        uint16_t expected;
    };
    // Each expected value packs the grey into RGB565, with the top 5 bits in red and blue and the
    // top 6 in green: grey 76 gives 9, 19, 9, which is 0x4A69.
    const Case cases[] = {
        {255, 255, 255, 255, 0xFFFF}, // grey 255
        {0, 0, 0, 255, 0x0000},       // grey 0
        {255, 0, 0, 255, 0x4A69},     // grey 76
        {0, 255, 0, 255, 0x94B2},     // grey 149
        {0, 0, 255, 255, 0x18E3},     // grey 28
        {200, 100, 50, 255, 0x7BEF},  // grey 124
        {255, 255, 255, 0, 0xFFFF},   // alpha 0 changes nothing
        {0, 0, 0, 0x80, 0x0000},
    };
    // A 16 by 1 surface whose pixels the loop writes straight into the buffer in B, G, R, A byte
    // order.
    FakeSession session(app, true, 16, 1);
    fillView(app, MARKER);
    int i = 0;
    for (const Case& c : cases) {
        uint8_t* pixel = session.gdi->primary_buffer + 4 * i++;
        pixel[0] = c.b;
        pixel[1] = c.g;
        pixel[2] = c.r;
        pixel[3] = c.a;
    }
    session.paint({{0, 0, 16, 1}});
    app.presentDesktop(true);
    // Case i lands on view column i of the first view row, screen row 92.
    for (i = 0; i < static_cast<int>(std::size(cases)); ++i)
        EXPECT_EQ(display.pixel(i, 92), cases[i].expected) << "case " << i;
}

TEST_F(MirrorTest, StillFrameSendsNothingButCompletesTheFlush)
{
    FakeSession session(app);
    session.fill(90, 120, 200);
    session.paint({{0, 0, VIEW_WIDTH, VIEW_HEIGHT}});
    app.presentDesktop(true);
    ASSERT_EQ(updates().size(), 1u);

    // The second paint repeats the same picture, so the conversion changes no pixel. At 2.5 s
    // after the first flush and 0.5 s after the paint, pacing allows the flush even for full-view
    // damage.
    advanceFakeTime(2000 * MS);
    session.paint({{0, 0, VIEW_WIDTH, VIEW_HEIGHT}});
    advanceFakeTime(500 * MS);
    app.presentDesktop(false);
    EXPECT_TRUE(updates().empty());
    EXPECT_FALSE(app.dirty);
    EXPECT_TRUE(sameRect(app.dirtyRect, EMPTY_DIRTY_RECT));
    // No record goes out, yet the dirty state is cleared and the flush time restarts as for a sent
    // update.
    EXPECT_EQ(app.lastFlushTime, fakeClock());
}

TEST_F(MirrorTest, DamageOutsideTheVisiblePartIsDroppedByTheNextFlush)
{
    FakeSession session(app);
    session.fill(255, 255, 255);
    fillView(app, MARKER);
    app.zoom = 2.0f; // desktop columns 0 to 701 and rows 0 to 889 are visible
    session.paint({{1000, 950, 50, 50}});
    // The damage lies wholly outside the visible part, so nothing is converted or sent. The flush
    // still clears it rather than keeping it dirty.
    app.presentDesktop(true);
    EXPECT_TRUE(updates().empty());
    EXPECT_FALSE(app.dirty);
    EXPECT_EQ(display.pixel(0, 92), MARKER);
}

TEST_F(MirrorTest, RefusedFlushesChangeNothing)
{
    struct Case {
        const char* name;
        void (*prepare)(AppState&, FakeSession&);
    };
    // Static because the case lambdas convert to plain function pointers and cannot capture. It
    // carries the buffer from the "no primary buffer" case to the restore below.
    static BYTE* savedBuffer = nullptr;
    const Case cases[] = {
        {"shortcuts panel shown", [](AppState& a, FakeSession&) { a.shortcutsShown = true; }},
        {"no session", [](AppState& a, FakeSession&) { a.instance = nullptr; }},
        {"no context", [](AppState&, FakeSession& s) { s.instance->context = nullptr; }},
        {"no GDI", [](AppState&, FakeSession& s) { s.context->gdi = nullptr; }},
        {"no primary buffer",
         [](AppState&, FakeSession& s) {
             savedBuffer = s.gdi->primary_buffer;
             s.gdi->primary_buffer = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session(app);
        session.fill(255, 255, 255);
        fillView(app, MARKER);
        session.paint({{10, 10, 10, 10}});
        // The clock then moves 3 s, so the paced call would flush if nothing refused it. A refused
        // flush must keep these times exactly.
        const TimePoint marked = fakeClock();
        const TimePoint flushed = app.lastFlushTime;
        advanceFakeTime(3000 * MS);
        c.prepare(app, session);
        // Both the forced and the paced path must refuse.
        app.presentDesktop(true);
        app.presentDesktop(false);
        EXPECT_TRUE(app.dirty);
        EXPECT_TRUE(sameRect(app.dirtyRect, {10, 10, 20, 20}));
        EXPECT_EQ(app.firstDirtyTime, marked);
        EXPECT_EQ(app.lastDirtyTime, marked);
        EXPECT_EQ(app.lastFlushTime, flushed);
        // Desktop 10,10 is view 10,10 at zoom 1, which is screen row 102.
        EXPECT_EQ(display.pixel(10, 102), MARKER);
        EXPECT_TRUE(updates().empty());
        // Leave the fake world whole for its destructor.
        session.instance->context = session.context;
        // The app's dirty state is reset as well, so the next case's expectations see only its own
        // paint.
        session.context->gdi = session.gdi;
        if (savedBuffer != nullptr)
            session.gdi->primary_buffer = savedBuffer;
        savedBuffer = nullptr;
        app.shortcutsShown = false;
        app.dirty = false;
        app.dirtyRect = EMPTY_DIRTY_RECT;
    }
}

TEST_F(MirrorTest, SurfaceSizeAndStrideLimitWhatIsRead)
{
    struct Case {
        int width, height, stride;
        std::array<int32_t, 4> expectedUpdate;
    };
    // Each expected record has view origin 0,92 and the surface size capped at 1404 by 1780. Width
    // 0 means no record at all.
    const Case cases[] = {
        {800, 600, 0, {0, 92, 800, 600}},             // smaller than the view
        {1600, 2000, 0, {0, 92, 1404, 1780}},         // larger: only the view's part
        {100, 50, 100 * 4 + 64, {0, 92, 100, 50}},    // padded rows
        {1404, 1780, 1404 * 4 + 4, {0, 92, 1404, 1780}},
        {0, 0, 0, {0, 0, 0, 0}},                      // no surface: nothing converted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " stride " + std::to_string(c.stride));
        FakeSession session(app, true, c.width, c.height, c.stride);
        // Padding bytes hold white, the pixels a pattern of their own coordinates.
        const size_t stride = session.gdi->stride;
        std::memset(session.gdi->primary_buffer, 0xFF, stride * static_cast<size_t>(c.height));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                session.setPixel(x, y, static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 3), 0);
        fillView(app, MARKER);
        // The damage is far larger than any surface; marking clamps it to the view.
        session.paint({{0, 0, 5000, 5000}});
        app.presentDesktop(true);
        std::vector<std::array<uint8_t, 24>> expected;
        if (c.expectedUpdate[2] > 0)
            expected.push_back(updateRecordBytes(c.expectedUpdate[0], c.expectedUpdate[1], c.expectedUpdate[2],
                                                 c.expectedUpdate[3]));
        EXPECT_EQ(updates(), expected);
        // Even with no surface the flush completes and clears the dirty state.
        EXPECT_FALSE(app.dirty);
        // Sampling every fifth column and seventh row keeps the check quick while still crossing
        // the surface's edge in both directions.
        for (int y = 0; y < VIEW_HEIGHT; y += 7) {
            for (int x = 0; x < VIEW_WIDTH; x += 5) {
                uint16_t want = MARKER;
                if (x < c.width && y < c.height) {
                    // Blue is 0 here, so only the red and green terms count. At x = 40, y = 0 the
                    // red byte wraps to uint8_t(280) = 24, and 77 * 24 >> 8 gives grey 7.
                    const int grey = (77 * uint8_t(x * 7) + 150 * uint8_t(y * 3)) >> 8;
                    want = greyToRgb565(static_cast<uint8_t>(grey));
                }
                ASSERT_EQ(display.pixel(x, y + 92), want) << x << "," << y;
            }
        }
    }
}

// ---- Bit-identical to the definition ---------------------------------------------------------

struct Surface {
    int width, height, stride;
};

void PrintTo(const Surface& s, std::ostream* out)
{
    *out << s.width << "x" << s.height << "stride" << s.stride;
}

class MirrorConversionOnSurface : public ::testing::TestWithParam<Surface> {};

TEST_P(MirrorConversionOnSurface, MatchesTheDefinitionBitForBit)
{
    const Surface s = GetParam();
    // Zooms include values just off an integer and one below 1, where the view spans 1404 / 0.75 =
    // 1872 desktop columns.
    const float zooms[] = {1.0f, 1.25f, 1.5f, 2.0f, 2.37f, 3.0f, 0.75f, 1.0001f, 2.9999f};
    const DirtyRect damages[] = {
        {0, 0, 1404, 1780}, {110, 60, 120, 70}, {7, 1001, 1403, 1779}, {500, 0, 501, 1780}, {1390, 1770, 1404, 1780},
    };
    // Fixed seeds give every run the same pictures.
    std::mt19937 random(12345);
    // A few colours whose greys the framebuffer also holds, so that many pixels keep their value.
    const uint32_t palette[] = {0xFF000000, 0xFFFFFFFF, 0x00FF0000, 0x12345678, 0xFF00FF00, 0x808080FF};
    const uint16_t palettePixels[] = {0x0000, 0xFFFF, 0x4A69, 0x9CD3, MARKER, 0x94B2};
    std::vector<uint16_t> before(SCREEN_WIDTH * SCREEN_HEIGHT);
    for (uint16_t& v : before)
        v = palettePixels[random() % 6];
    std::vector<uint8_t> source(static_cast<size_t>(s.stride) * s.height);
    for (size_t i = 0; i + 4 <= source.size(); i += 4) {
        // Every third word is fully random and the rest come from a small palette, so the
        // conversion meets both repeated colours and arbitrary bytes, alpha included.
        const uint32_t word = (i / 4) % 3 == 0 ? random() : palette[random() % 6];
        std::memcpy(&source[i], &word, 4);
    }
    std::vector<uint16_t> fast;
    std::vector<uint16_t> reference;
    for (float zoom : zooms) {
        // The largest pan that keeps the view on the desktop, or 0 when zoom is 1 or less. Zoom 2
        // gives 702 and 890.
        const float upperX = std::max(0.0f, 1404.0f - 1404.0f / zoom);
        const float upperY = std::max(0.0f, 1780.0f - 1780.0f / zoom);
        const std::pair<float, float> pans[] = {
            {0.0f, 0.0f}, {upperX * 0.37f + 0.3f, upperY * 0.61f + 0.7f}, {upperX, upperY}, {-20.5f, -7.25f}};
        for (const auto& [panX, panY] : pans) {
            // Each pan starts from the mixed picture; later damage meets what the earlier left.
            fast = before;
            reference = before;
            for (const DirtyRect& damage : damages) {
                // Both functions return the box of pixels they changed. Box and framebuffer are
                // compared after every damage rectangle, so a difference stops the test at the
                // first rectangle that shows it.
                const ChangedBox a =
                    convertDesktop(source.data(), s.width, s.height, s.stride, zoom, panX, panY, damage, fast.data());
                const ChangedBox b = referenceConvert(source.data(), s.width, s.height, s.stride, zoom, panX, panY,
                                                      damage, reference.data());
                const std::string where = "zoom " + std::to_string(zoom) + " pan " + std::to_string(panX) + "," +
                                          std::to_string(panY) + " damage " + describe(damage);
                ASSERT_TRUE(a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1) << where;
                ASSERT_TRUE(fast == reference) << where;
            }
        }
    }
}

// Surfaces the size of the view with padded rows, larger, smaller, narrow with a wide stride, and a
// single pixel.
INSTANTIATE_TEST_SUITE_P(Surfaces, MirrorConversionOnSurface,
                         ::testing::Values(Surface {1404, 1780, 1404 * 4 + 60}, Surface {1600, 2000, 1600 * 4},
                                           Surface {800, 600, 800 * 4}, Surface {333, 1000, 1500}, Surface {1, 1, 4}),
                         ::testing::PrintToStringParamName());

TEST(MirrorConversion, ZoomBelowOneHalfOnAWideSurfaceMatchesTheDefinition)
{
    // The view then spans more desktop columns than the conversion's row buffer holds.
    const int width = 3600;
    const int height = 500;
    std::vector<uint8_t> source(static_cast<size_t>(width) * 4 * height);
    std::mt19937 random(7);
    for (auto& byte : source)
        byte = static_cast<uint8_t>(random());
    std::vector<uint16_t> fast(SCREEN_WIDTH * SCREEN_HEIGHT, MARKER);
    std::vector<uint16_t> reference = fast;
    // At zoom 0.4 the view spans 1404 / 0.4 = 3510 desktop columns, all of which exist in the
    // 3600-wide source.
    const ChangedBox a =
        convertDesktop(source.data(), width, height, width * 4, 0.4f, 10.5f, 3.0f, {0, 0, 1404, 1780}, fast.data());
    const ChangedBox b =
        referenceConvert(source.data(), width, height, width * 4, 0.4f, 10.5f, 3.0f, {0, 0, 1404, 1780}, reference.data());
    EXPECT_TRUE(a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1);
    EXPECT_TRUE(fast == reference);
}

TEST(MirrorConversion, UnusableArgumentsConvertNothing)
{
    std::vector<uint8_t> source(64 * 4 * 64, 0xFF);
    std::vector<uint16_t> framebuffer(SCREEN_WIDTH * SCREEN_HEIGHT, MARKER);
    const DirtyRect all {0, 0, 1404, 1780};
    const float nan = std::nanf("");
    struct Case {
        const uint8_t* source;
        int width, height;
        uint32_t stride;
        float zoom, panX, panY;
    };
    // The cases are a null source, zero width, negative height, a stride of 252 below 64 * 4
    // bytes, a zero, negative or NaN zoom, and a NaN or infinite pan.
    const Case cases[] = {
        {nullptr, 64, 64, 256, 1.0f, 0, 0}, {source.data(), 0, 64, 256, 1.0f, 0, 0},
        {source.data(), 64, -1, 256, 1.0f, 0, 0}, {source.data(), 64, 64, 252, 1.0f, 0, 0},
        {source.data(), 64, 64, 256, 0.0f, 0, 0}, {source.data(), 64, 64, 256, -2.0f, 0, 0},
        {source.data(), 64, 64, 256, nan, 0, 0},  {source.data(), 64, 64, 256, 1.0f, nan, 0},
        {source.data(), 64, 64, 256, 1.0f, 0, INFINITY},
    };
    for (const Case& c : cases) {
        const ChangedBox box =
            convertDesktop(c.source, c.width, c.height, c.stride, c.zoom, c.panX, c.panY, all, framebuffer.data());
        // An empty box has x1 no greater than x0.
        EXPECT_LE(box.x1, box.x0);
    }
    // No case may write to the framebuffer.
    EXPECT_TRUE(std::all_of(framebuffer.begin(), framebuffer.end(), [](uint16_t v) { return v == MARKER; }));
}

// ---- Damage collection -----------------------------------------------------------------------

TEST_F(MirrorTest, MarkDirtyClampsToTheView)
{
    struct Case {
        int32_t x, y, w, h;
        bool marks;
        DirtyRect expected;
    };
    // Refused cases are an origin at or past 1404 or 1780, or a width or height of zero or less.
    // INT32_MIN origins with INT32_MAX sizes must clamp without overflowing.
    const Case cases[] = {
        {-10, 5, 30, 10, true, {0, 5, 30, 15}}, // the width counts from the clamped origin
        {10, -20, 5, 30, true, {10, 0, 15, 30}},
        {1400, 1770, 100, 100, true, {1400, 1770, 1404, 1780}},
        {-5000, -5000, 10, 10, true, {0, 0, 10, 10}},
        {5, 5, INT32_MAX, INT32_MAX, true, {5, 5, 1404, 1780}},
        {INT32_MIN, INT32_MIN, INT32_MAX, 1, true, {0, 0, 1404, 1}},
        {INT32_MAX, 0, INT32_MAX, 1, false, {}},
        {10, 10, 0, 5, false, {}},
        {10, 10, 5, 0, false, {}},
        {10, 10, -5, 5, false, {}},
        {10, 10, 5, INT32_MIN, false, {}},
        {1404, 0, 10, 10, false, {}},
        {0, 1780, 10, 10, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h));
        app.dirty = false;
        app.dirtyRect = EMPTY_DIRTY_RECT;
        // Every case starts clean with both times at 1, so a mark that is accepted must stamp both
        // times with the clock.
        app.firstDirtyTime = app.lastDirtyTime = 1;
        markDirty(app, c.x, c.y, c.w, c.h);
        EXPECT_EQ(app.dirty, c.marks);
        if (c.marks) {
            EXPECT_TRUE(sameRect(app.dirtyRect, c.expected)) << describe(app.dirtyRect);
            EXPECT_EQ(app.firstDirtyTime, fakeClock());
            EXPECT_EQ(app.lastDirtyTime, fakeClock());
        } else {
            EXPECT_TRUE(sameRect(app.dirtyRect, EMPTY_DIRTY_RECT));
            // A refused mark stamps no time.
            EXPECT_EQ(app.firstDirtyTime, 1);
            EXPECT_EQ(app.lastDirtyTime, 1);
        }
    }
}

TEST_F(MirrorTest, MarkDirtyUnitesAndStampsFirstAndLatestTimes)
{
    markDirty(app, 10, 10, 10, 10);
    const TimePoint first = fakeClock();
    advanceFakeTime(40 * MS);
    markDirty(app, 100, 200, 10, 10);
    advanceFakeTime(40 * MS);
    markDirty(app, 50, 50, 0, 10); // ignored: no time stamp either
    // The union is the bounding box of both marks: 10,10 to 100 + 10, 200 + 10.
    EXPECT_TRUE(sameRect(app.dirtyRect, {10, 10, 110, 210})) << describe(app.dirtyRect);
    // firstDirtyTime keeps the first mark of this dirty period. lastDirtyTime follows each
    // accepted mark but not the refused one 40 ms later.
    EXPECT_EQ(app.firstDirtyTime, first);
    EXPECT_EQ(app.lastDirtyTime, first + 40 * MS);
}

TEST_F(MirrorTest, EndPaintMarksEachRegionOfTheBatchAndOnlyThatBatch)
{
    FakeSession session(app);
    session.paint({{10, 10, 10, 10}, {100, 200, 10, 10}});
    EXPECT_TRUE(sameRect(app.dirtyRect, {10, 10, 110, 210})) << describe(app.dirtyRect);

    // The flush clears the dirty rectangle, so the next batch starts from empty.
    app.presentDesktop(true);
    // This fake, like FreeRDP 3.10, does not empty the region list between batches itself.
    session.paint({{300, 300, 5, 5}});
    // A count of 1 after the second batch shows that the paint callbacks emptied the region list
    // themselves. The rectangle then holds only the new batch.
    EXPECT_EQ(session.window->ninvalid, 1);
    EXPECT_TRUE(sameRect(app.dirtyRect, {300, 300, 305, 305})) << describe(app.dirtyRect);
}

TEST_F(MirrorTest, EndPaintIgnoresTheElementsOwnNullFlags)
{
    FakeSession session(app);
    ASSERT_TRUE(session.beginPaint());
    session.appendInvalid(40, 50, 6, 7);
    session.window->cinvalid[0].null = TRUE;
    ASSERT_TRUE(session.endPaint());
    // The element's own null flag is ignored and its rectangle is marked: 40,50 to 46,57.
    EXPECT_TRUE(sameRect(app.dirtyRect, {40, 50, 46, 57})) << describe(app.dirtyRect);
}

TEST_F(MirrorTest, EndPaintFallsBackToTheBoundingRegion)
{
    for (bool withoutList : {false, true}) {
        SCOPED_TRACE(withoutList ? "no region list" : "empty region list");
        app.dirty = false;
        app.dirtyRect = EMPTY_DIRTY_RECT;
        FakeSession session(app);
        ASSERT_TRUE(session.beginPaint());
        // The bounding region is set to 5,6 by 7,8 and marked non-null. An empty list and a
        // missing list with a count of 3 must both fall back to it, giving 5,6 to 12,14.
        GDI_RGN& invalid = *session.window->invalid;
        invalid.x = 5;
        invalid.y = 6;
        invalid.w = 7;
        invalid.h = 8;
        invalid.null = FALSE;
        GDI_RGN* list = session.window->cinvalid;
        if (withoutList) {
            session.window->ninvalid = 3;
            session.window->cinvalid = nullptr;
        }
        EXPECT_TRUE(session.endPaint());
        // The list pointer goes back before the FakeSession destructor runs at the end of the
        // iteration.
        session.window->cinvalid = list;
        EXPECT_TRUE(sameRect(app.dirtyRect, {5, 6, 12, 14})) << describe(app.dirtyRect);
    }
}

TEST_F(MirrorTest, BatchWithEmptyBoundingRegionMarksNothing)
{
    FakeSession session(app);
    ASSERT_TRUE(session.beginPaint());
    session.appendInvalid(10, 10, 10, 10);
    // A null bounding region overrides the list: its element is not marked and no time stamp
    // moves.
    session.window->invalid->null = TRUE;
    const TimePoint before = app.lastDirtyTime;
    EXPECT_TRUE(session.endPaint());
    EXPECT_FALSE(app.dirty);
    EXPECT_TRUE(sameRect(app.dirtyRect, EMPTY_DIRTY_RECT));
    EXPECT_EQ(app.lastDirtyTime, before);
    EXPECT_EQ(app.firstDirtyTime, before);
}

TEST_F(MirrorTest, PaintCallbacksWithMissingLinksDoNothing)
{
    struct Case {
        const char* name;
        void (*cut)(FakeSession&);
    };
    const Case cases[] = {
        {"no GDI", [](FakeSession& s) { s.context->gdi = nullptr; }},
        {"no primary surface", [](FakeSession& s) { s.gdi->primary = nullptr; }},
        {"no device context", [](FakeSession& s) { s.gdi->primary->hdc = nullptr; }},
        {"no window", [](FakeSession& s) { s.gdi->primary->hdc->hwnd = nullptr; }},
        {"no invalid region", [](FakeSession& s) { s.window->invalid = nullptr; }},
    };
    // A null context is refused by begin paint and accepted by end paint with no effect.
    EXPECT_FALSE(onBeginPaint(nullptr));
    EXPECT_TRUE(onEndPaint(nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session(app);
        // Damage in the list that must not be marked.
        session.appendInvalid(10, 10, 10, 10);
        gdiBitmap* primary = session.gdi->primary;
        GDI_DC* hdc = primary->hdc;
        GDI_RGN* invalid = session.window->invalid;
        c.cut(session);
        EXPECT_FALSE(onBeginPaint(session.context));
        EXPECT_TRUE(onEndPaint(session.context));
        EXPECT_FALSE(app.dirty);
        // Every link cut by the case is put back before the session is destroyed.
        session.context->gdi = session.gdi;
        session.gdi->primary = primary;
        primary->hdc = hdc;
        hdc->hwnd = session.window;
        session.window->invalid = invalid;
    }
    // A session built without GDI: both callbacks do nothing either.
    FakeSession withoutGdi(app, false);
    EXPECT_FALSE(onBeginPaint(withoutGdi.context));
    EXPECT_TRUE(onEndPaint(withoutGdi.context));
    EXPECT_FALSE(app.dirty);
}

// ---- Pacing ----------------------------------------------------------------------------------

TEST_F(MirrorTest, PacingFollowsTheTable)
{
    struct Case {
        const char* name;
        DirtyRect damage;
        int64_t sinceFlush, sinceLastDirty, sinceFirstDirty; // nanoseconds before now
        bool flushes;
    };
    // The size cut lies between 1404 by 593 = 832,572 pixels (small) and 1404 by 594 = 833,976
    // (large). 468 by 1780 = 833,040, a third of the view, is still small, and 469 by 1780 =
    // 834,820 is large.
    const DirtyRect small {0, 0, 100, 100};
    const DirtyRect large {0, 0, 1404, 594};        // 833,976 pixels
    const DirtyRect largestSmall {0, 0, 468, 1780}; // exactly 833,040 pixels
    const int64_t ever = 100000 * MS;
    // Limits read from the cases: small damage needs 300 ms since the last flush, then either 120
    // ms without new damage or 900 ms since the first. Large damage needs 1400 ms, then 260 ms or
    // 2200 ms. 2200 ms is 2,200,000,000 ns, above INT32_MAX, so the waits must be computed in 64
    // bits.
    const Case cases[] = {
        {"small, quiet", small, 300 * MS, 120 * MS, 120 * MS, true},
        {"small, too soon after a flush", small, 300 * MS - 1, ever, ever, false},
        {"small, not quiet yet", small, ever, 120 * MS - 1, 900 * MS - 1, false},
        {"small, waited longest", small, ever, 0, 900 * MS, true},
        {"large, too soon after a flush", large, 1400 * MS - 1, ever, ever, false},
        {"large, quiet", large, 1400 * MS, 260 * MS, 260 * MS, true},
        {"large, not quiet yet", large, ever, 260 * MS - 1, 2200 * MS - 1, false},
        {"large, waited longest (beyond 32 bits)", large, ever, 0, 2200 * MS, true},
        {"one row less is small", {0, 0, 1404, 593}, 300 * MS, 120 * MS, 120 * MS, true},
        {"a third of the view is small", largestSmall, 300 * MS, 120 * MS, 120 * MS, true},
        {"one column more is large", {0, 0, 469, 1780}, 300 * MS, 120 * MS, 120 * MS, false},
        {"inverted damage is small", EMPTY_DIRTY_RECT, 300 * MS, 120 * MS, 120 * MS, true},
    };
    FakeSession session(app);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TimePoint now = fakeClock();
        app.dirty = true;
        app.dirtyRect = c.damage;
        app.lastFlushTime = now - c.sinceFlush;
        app.lastDirtyTime = now - c.sinceLastDirty;
        app.firstDirtyTime = now - c.sinceFirstDirty;
        app.presentDesktop(false);
        EXPECT_EQ(!app.dirty, c.flushes);
        // A flush stamps only the flush time; the damage times stay as set, and a refused flush
        // also keeps the rectangle.
        EXPECT_EQ(app.lastFlushTime, c.flushes ? now : now - c.sinceFlush);
        EXPECT_EQ(app.lastDirtyTime, now - c.sinceLastDirty);
        EXPECT_EQ(app.firstDirtyTime, now - c.sinceFirstDirty);
        if (!c.flushes) {
            EXPECT_TRUE(sameRect(app.dirtyRect, c.damage));
        }
        advanceFakeTime(10000 * MS);
    }
}

TEST_F(MirrorTest, SteadySmallDamageIsFlushedAtTheLongestWait)
{
    FakeSession session(app);
    std::vector<TimePoint> flushes;
    const TimePoint begin = fakeClock();
    // 12 ms loop turns; new small damage every 48 ms.
    for (int turn = 0; turn < 400; ++turn) {
        if (turn % 4 == 0)
            session.paint({{10, 10, 10, 10}});
        const TimePoint before = app.lastFlushTime;
        app.presentDesktop(false);
        if (app.lastFlushTime != before)
            flushes.push_back(app.lastFlushTime - begin);
        advanceFakeTime(12 * MS);
    }
    ASSERT_GE(flushes.size(), 4u);
    for (size_t i = 1; i < flushes.size(); ++i) {
        // Each gap is at least 900 ms and under 1000, because the first damage after a flush comes
        // within 48 ms and the check runs every 12 ms.
        EXPECT_GE(flushes[i] - flushes[i - 1], 900 * MS);
        EXPECT_LT(flushes[i] - flushes[i - 1], 1000 * MS);
    }
}

TEST_F(MirrorTest, ForcedFlushIgnoresPacingAndRestartsTheInterval)
{
    FakeSession session(app);
    session.fill(255, 255, 255);
    fillView(app, MARKER);
    session.paint({{10, 10, 10, 10}});
    advanceFakeTime(200 * MS);
    // 200 ms of quiet passes the 120 ms small-damage wait, and the fixture put the last flush 10 s
    // back.
    app.presentDesktop(false); // paced flush
    ASSERT_FALSE(app.dirty);
    advanceFakeTime(12 * MS);
    app.applyView(); // at once, right after the paced flush
    EXPECT_FALSE(app.dirty);
    EXPECT_EQ(app.lastFlushTime, fakeClock());
    session.paint({{30, 30, 10, 10}});
    // 299 ms after the forced flush is one short of the 300 ms minimum. The damage has been quiet
    // long enough, so only the interval holds it back.
    advanceFakeTime(299 * MS);
    app.presentDesktop(false);
    EXPECT_TRUE(app.dirty); // the minimum interval counts from the forced flush
    advanceFakeTime(1 * MS);
    app.presentDesktop(false);
    EXPECT_FALSE(app.dirty);
}

// ---- View changes ----------------------------------------------------------------------------

TEST_F(MirrorTest, ApplyViewLimitsThePanMarksTheVisibleDesktopAndShowsTheZoom)
{
    struct Case {
        float zoom, panX, panY;
        float expectedPanX, expectedPanY;
        DirtyRect expectedDirty;
        const char* expectedText;
    };
    // Expected pans clamp to 1404 - 1404 / zoom and 1780 - 1780 / zoom. The dirty rectangle runs
    // from the floor of the pan to the ceiling of pan plus 1404 / zoom or 1780 / zoom: at zoom 1.5
    // and pan 100.5 that is 100 to ceil(1036.5) = 1037.
    const Case cases[] = {
        {2.0f, 800.0f, 0.0f, 702.0f, 0.0f, {702, 0, 1404, 890}, "CONNECTED  200%"},
        {1.5f, 100.5f, 200.25f, 100.5f, 200.25f, {100, 200, 1037, 1387}, "CONNECTED  150%"},
        {1.0f, 5.0f, -3.0f, 0.0f, 0.0f, {0, 0, 1404, 1780}, "CONNECTED  100%"},
        {3.0f, -40.0f, 5000.0f, 0.0f, 1780.0f - 1780.0f / 3.0f, {0, 1186, 468, 1780}, "CONNECTED  300%"},
        {2.5f, 10.0f, 10.0f, 10.0f, 10.0f, {10, 10, 572, 722}, "CONNECTED  250%"},
        {1.125f, 0.0f, 0.0f, 0.0f, 0.0f, {0, 0, 1248, 1583}, "CONNECTED  113%"}, // 112.5: halves away from zero
        {2.625f, 0.0f, 0.0f, 0.0f, 0.0f, {0, 0, 535, 679}, "CONNECTED  263%"},   // 262.5
    };
    FakeSession session(app);
    // With the shortcuts panel shown the dirty rectangle stays for inspection and nothing is drawn.
    app.shortcutsShown = true;
    fillView(app, MARKER);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedText);
        app.zoom = c.zoom;
        app.panX = c.panX;
        app.panY = c.panY;
        app.dirty = false;
        // Times of 77 must survive: the view change marks dirty without stamping the damage times.
        app.firstDirtyTime = app.lastDirtyTime = 77;
        app.applyView();
        EXPECT_EQ(app.panX, c.expectedPanX);
        EXPECT_EQ(app.panY, c.expectedPanY);
        EXPECT_TRUE(app.dirty);
        EXPECT_TRUE(sameRect(app.dirtyRect, c.expectedDirty)) << describe(app.dirtyRect);
        EXPECT_EQ(app.statusText, c.expectedText);
        EXPECT_EQ(app.firstDirtyTime, 77);
        EXPECT_EQ(app.lastDirtyTime, 77);
        // Only the bar is redrawn and refreshed.
        EXPECT_EQ(updates(), (std::vector<std::array<uint8_t, 24>> {updateRecordBytes(0, 0, 1404, 92)}));
        EXPECT_EQ(display.pixel(700, 500), MARKER);
    }
}

TEST_F(MirrorTest, ApplyViewFlushesTheWholeViewBeforeRedrawingTheBar)
{
    FakeSession session(app);
    session.fill(255, 255, 255);
    fillView(app, MARKER);
    app.zoom = 2.0f;
    app.panX = 1000;
    app.panY = 100;
    // Pan 1000 clamps to 702. The white surface then fills the whole view, whose record goes out
    // before the bar's.
    app.applyView();
    EXPECT_EQ(updates(), (std::vector<std::array<uint8_t, 24>> {updateRecordBytes(0, 92, 1404, 1780),
                                                                 updateRecordBytes(0, 0, 1404, 92)}));
    EXPECT_EQ(app.statusText, "CONNECTED  200%");
    EXPECT_FALSE(app.dirty);
    EXPECT_EQ(display.pixel(0, 92), 0xFFFF);
    EXPECT_EQ(display.pixel(1403, 1871), 0xFFFF);
}

TEST_F(MirrorTest, ApplyViewWithoutASessionChangesNothing)
{
    for (bool withInstance : {false, true}) {
        SCOPED_TRACE(withInstance ? "instance without GDI" : "no instance");
        std::unique_ptr<FakeSession> session;
        if (withInstance)
            session = std::make_unique<FakeSession>(app, false);
        app.zoom = 2.0f;
        app.panX = 5000;
        app.panY = -5;
        app.statusText = "CONNECTED";
        // Without a usable session nothing changes: the pan stays unclamped and the status text
        // keeps its old value.
        app.applyView();
        EXPECT_EQ(app.panX, 5000);
        EXPECT_EQ(app.panY, -5);
        EXPECT_EQ(app.statusText, "CONNECTED");
        EXPECT_FALSE(app.dirty);
        EXPECT_TRUE(updates().empty());
    }
}

TEST_F(MirrorTest, ClampPanKeepsTheViewOnTheDesktop)
{
    struct Case {
        float zoom, panX, panY, expectedX, expectedY;
    };
    // At zoom 3 the view spans 468 columns, so the largest panX is 1404 - 468 = 936. At zoom 1 or
    // below no pan is possible.
    const Case cases[] = {
        {1.0f, 30.0f, 40.0f, 0.0f, 0.0f},
        {3.0f, 5000.0f, 5000.0f, 936.0f, 1780.0f - 1780.0f / 3.0f},
        {3.0f, -1.0f, -0.5f, 0.0f, 0.0f},
        {2.0f, 351.25f, 445.5f, 351.25f, 445.5f},
        {0.5f, 30.0f, 40.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        app.zoom = c.zoom;
        app.panX = c.panX;
        app.panY = c.panY;
        app.clampPan();
        EXPECT_EQ(app.panX, c.expectedX) << c.zoom;
        EXPECT_EQ(app.panY, c.expectedY) << c.zoom;
    }
    // Pins the float value of the zoom 3 vertical limit used in the cases above.
    EXPECT_FLOAT_EQ(1780.0f - 1780.0f / 3.0f, 1186.6667f);
}

} // namespace

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>

#include "client/AppState.h"
#include "tools/qtfb-standin/QtfbStandin.h"

// A controllable monotonic clock for AppState: fakeClock returns a global time in nanoseconds
// that only the test moves.
TimePoint fakeClock();
void setFakeTime(TimePoint t);
void advanceFakeTime(int64_t ns);
constexpr int64_t MS = 1000000; // nanoseconds per millisecond

// An AppState connected to the stand-in, with the fake clock.
std::unique_ptr<AppState> makeTestApp(QtfbStandin& standin);

// A private folder with a stand-in display server listening in it and an AppState connected to
// that server: the display half of an in-process test.
struct TestDisplay {
    TestDisplay();
    ~TestDisplay();
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    // Records the client sent after the Init and after the previous call, in order. A fence
    // record goes through the same socket and is awaited first, so the result is complete.
    std::vector<ReceivedRecord> takeRecords();
    // The RGB565 pixel at screen column x, row y of the shared framebuffer.
    uint16_t pixel(int x, int y) const;

    std::string folder;
    QtfbStandin standin;
    std::unique_ptr<AppState> app;

private:
    size_t taken = 1; // the Init record is never returned
    uint32_t fences = 0;
};

// The exact 24 bytes of an Update record for (x, y, w, h), as the display link sends it.
std::array<uint8_t, 24> updateRecordBytes(int32_t x, int32_t y, int32_t w, int32_t h);

// A zero-filled FreeRDP world in memory, with no network: an instance, its AppContext pointing
// at the app, an input object and, optionally, a software GDI surface (BGRA32) with the primary
// surface's device context, window and invalid regions. The app's instance is set to it.
struct FakeSession {
    explicit FakeSession(AppState& app, bool withGdi = true, int width = VIEW_WIDTH, int height = VIEW_HEIGHT,
                         int strideBytes = 0);
    ~FakeSession();
    FakeSession(const FakeSession&) = delete;
    FakeSession& operator=(const FakeSession&) = delete;

    // Pixels of the primary buffer; alpha is written as 0xFF.
    void fill(uint8_t r, uint8_t g, uint8_t b);
    void setPixel(int x, int y, uint8_t r, uint8_t g, uint8_t b);
    // Replaces the primary buffer by a zero-filled one of the new size, as gdi_resize does.
    // strideBytes 0 means width * 4.
    void resize(int width, int height, int strideBytes = 0);

    // One batch of drawing as FreeRDP's GDI reports it: onBeginPaint (the fake, like FreeRDP 3.10,
    // does not reset ninvalid itself), then every rectangle {x, y, w, h} appended to cinvalid
    // with invalid grown to their bounding box, then onEndPaint. Rectangles with w or h of 0 or
    // less are appended too but do not grow invalid. Nothing is drawn when onBeginPaint fails.
    void paint(const std::vector<std::array<int, 4>>& rects);
    // The same three steps one at a time, for batches the test shapes itself.
    BOOL beginPaint();
    void appendInvalid(int x, int y, int w, int h);
    BOOL endPaint();

    AppState& app;
    freerdp* instance = nullptr;
    rdpContext* context = nullptr;
    rdpGdi* gdi = nullptr;
    rdpInput* input = nullptr;
    GDI_WND* window = nullptr; // the primary surface's window; null without a GDI
};

#include "Mirror.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <freerdp/gdi/gdi.h>

namespace {

// Pacing of flushes, in nanoseconds; damage over a third of the view is large.
constexpr int64_t LARGE_DAMAGE_AREA = 833040; // a third of the view
constexpr int64_t LARGE_MIN_INTERVAL = 1400000000;
constexpr int64_t LARGE_QUIET_TIME = 260000000;
constexpr int64_t LARGE_LONGEST_WAIT = 2200000000;
constexpr int64_t SMALL_MIN_INTERVAL = 300000000;
constexpr int64_t SMALL_QUIET_TIME = 120000000;
constexpr int64_t SMALL_LONGEST_WAIT = 900000000;

// Float to int32 toward zero, saturated, NaN to 0: the defined form of the plain conversion.
inline int32_t toInt(float f)
{
    if (f >= 2147483648.0f)
        return INT32_MAX;
    if (f > -2147483648.0f)
        return static_cast<int32_t>(f);
    return std::isnan(f) ? 0 : INT32_MIN;
}

inline int32_t floorToInt(float f)
{
    return toInt(std::floor(f));
}

inline int32_t ceilToInt(float f)
{
    return toInt(std::ceil(f));
}

inline int32_t clampTo(int32_t v, int32_t low, int32_t high)
{
    return std::min(std::max(v, low), high);
}

// The window of the primary surface when every link to its invalid region exists.
GDI_WND* paintWindow(rdpContext* context)
{
    if (context == nullptr || context->gdi == nullptr || context->gdi->primary == nullptr)
        return nullptr;
    GDI_DC* hdc = context->gdi->primary->hdc;
    if (hdc == nullptr || hdc->hwnd == nullptr || hdc->hwnd->invalid == nullptr)
        return nullptr;
    return hdc->hwnd;
}

constexpr int32_t BLOCK = 16;

// Grey RGB565 of one BGRA32 pixel given as its two 16-bit halves, (B, G) and (R, A): BT.601 luma
// in 8-bit fixed point. The weighted sum is at most 256 x 255, so everything fits 16-bit lanes,
// eight pixels to a 128-bit vector on NEON and SSE2 alike.
inline uint16_t halvesValue(uint16_t blueGreen, uint16_t redAlpha)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const uint16_t b = blueGreen >> 8;
    const uint16_t g = blueGreen & 0xFF;
    const uint16_t r = redAlpha >> 8;
#else
    const uint16_t b = blueGreen & 0xFF;
    const uint16_t g = blueGreen >> 8;
    const uint16_t r = redAlpha & 0xFF;
#endif
    const uint16_t grey = static_cast<uint16_t>(77 * r + 150 * g + 29 * b) >> 8;
    // greyToRgb565's packing, kept in 16 bits: through its 8-bit argument the compiler would
    // narrow and widen every vector again.
    return static_cast<uint16_t>((grey >> 3) << 11 | (grey >> 2) << 5 | (grey >> 3));
}

inline uint16_t pixelValue(const uint8_t* pixel)
{
    uint16_t halves[2];
    std::memcpy(halves, pixel, 4);
    return halvesValue(halves[0], halves[1]);
}

// Grey RGB565 of n consecutive BGRA32 pixels. Whole blocks of a fixed count, which the compiler
// vectorises even at -O2, then the rest one by one.
inline void convertRun(const uint8_t* __restrict pixels, int32_t n, uint16_t* __restrict out)
{
    int32_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        const uint8_t* block = pixels + 4 * static_cast<size_t>(i);
        for (int32_t k = 0; k < BLOCK; ++k) {
            uint16_t blueGreen;
            uint16_t redAlpha;
            std::memcpy(&blueGreen, block + 4 * k, 2);
            std::memcpy(&redAlpha, block + 4 * k + 2, 2);
            out[i + k] = halvesValue(blueGreen, redAlpha);
        }
    }
    for (; i < n; ++i)
        out[i] = pixelValue(pixels + 4 * static_cast<size_t>(i));
}

// Writes the values that differ from the framebuffer row; first and last changed index, or
// first -1. Each block's differing pixels are counted in one vectorisable pass: a block without
// any is left alone, a block in which all differ is stored whole, and only mixed blocks are
// written pixel by pixel. The count stays a loop: -O3 would unroll its 16 steps completely and
// then no longer vectorise it as a whole, which costs about 5 more instructions per pixel (x86-64
// and ARM alike).
inline void storeChanged(uint16_t* __restrict row, const uint16_t* __restrict values, int32_t n, int32_t& first,
                         int32_t& last)
{
    first = -1;
    last = -1;
    int32_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        uint16_t differing = 0;
#pragma GCC unroll 1 // a loop for the vectoriser, see above
        for (int32_t k = 0; k < BLOCK; ++k)
            differing += row[i + k] != values[i + k];
        if (differing == 0)
            continue;
        if (differing == BLOCK) {
            std::memcpy(row + i, values + i, BLOCK * sizeof(uint16_t));
            if (first < 0)
                first = i;
            last = i + BLOCK - 1;
            continue;
        }
        for (int32_t k = i; k < i + BLOCK; ++k) {
            if (row[k] != values[k]) {
                row[k] = values[k];
                if (first < 0)
                    first = k;
                last = k;
            }
        }
    }
    for (; i < n; ++i) {
        if (row[i] != values[i]) {
            row[i] = values[i];
            if (first < 0)
                first = i;
            last = i;
        }
    }
}

} // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// On x86-64 machines with AVX2 a clone with 256-bit lanes is picked at load time; the arithmetic
// and so the result are the same.
__attribute__((target_clones("avx2", "default")))
#endif
ChangedBox convertDesktop(const uint8_t* source, int32_t width, int32_t height, uint32_t stride, float zoom,
                          float panX, float panY, const DirtyRect& dirty, uint16_t* framebuffer)
{
    ChangedBox box {VIEW_WIDTH, VIEW_HEIGHT, 0, 0};
    if (source == nullptr || framebuffer == nullptr || width <= 0 || height <= 0 ||
        stride / 4 < static_cast<uint32_t>(width) || !(zoom > 0.0f) || !std::isfinite(zoom) ||
        !std::isfinite(panX) || !std::isfinite(panY))
        return box;
    const float z = zoom;
    const float px = panX;
    const float py = panY;

    // Desktop pixels both damaged and visible.
    const int32_t sx0 = clampTo(floorToInt(std::max(px, static_cast<float>(dirty.x0))), 0, width);
    const int32_t sy0 = clampTo(floorToInt(std::max(py, static_cast<float>(dirty.y0))), 0, height);
    const int32_t sx1 =
        clampTo(ceilToInt(std::min(static_cast<float>(dirty.x1), px + static_cast<float>(VIEW_WIDTH) / z)), sx0, width);
    const int32_t sy1 = clampTo(ceilToInt(std::min(static_cast<float>(dirty.y1), py + static_cast<float>(VIEW_HEIGHT) / z)),
                                sy0, height);

    // View pixels that show them.
    const int32_t dx0 = clampTo(floorToInt((static_cast<float>(sx0) - px) * z), 0, VIEW_WIDTH);
    const int32_t dy0 = clampTo(floorToInt((static_cast<float>(sy0) - py) * z), 0, VIEW_HEIGHT);
    const int32_t dx1 = clampTo(ceilToInt((static_cast<float>(sx1) - px) * z), dx0, VIEW_WIDTH);
    const int32_t dy1 = std::min(ceilToInt((static_cast<float>(sy1) - py) * z), VIEW_HEIGHT);
    if (dy1 <= dy0 || dx1 <= dx0)
        return box;
    const int32_t n = dx1 - dx0;

    // Source column of every view column, with the same division the per-pixel mapping uses.
    int32_t columns[VIEW_WIDTH];
    int32_t firstColumn = INT32_MAX;
    int32_t lastColumn = INT32_MIN;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t c = clampTo(toInt(static_cast<float>(dx0 + i) / z + px), 0, width - 1);
        columns[i] = c;
        firstColumn = std::min(firstColumn, c);
        lastColumn = std::max(lastColumn, c);
    }
    const int32_t span = lastColumn - firstColumn + 1;
    bool identity = span == n;
    for (int32_t i = 0; i < n && identity; ++i)
        identity = columns[i] == firstColumn + i;

    // One grey value per source column of the span, looked up by each view column; at zoom 1 the
    // span is the row itself. A span wider than the buffer (zoom below 0.5) reads column by column.
    constexpr int32_t SPAN_CAPACITY = 2 * VIEW_WIDTH;
    const bool spanFits = span <= SPAN_CAPACITY;
    if (spanFits && !identity)
        for (int32_t i = 0; i < n; ++i)
            columns[i] -= firstColumn;
    uint16_t spanValues[SPAN_CAPACITY];
    uint16_t rowValues[VIEW_WIDTH];
    const uint16_t* values = identity ? spanValues : rowValues;

    int32_t minX = VIEW_WIDTH;
    int32_t maxX = 0;
    int32_t minY = VIEW_HEIGHT;
    int32_t maxY = 0;
    int32_t convertedRow = -1;
    for (int32_t dy = dy0; dy < dy1; ++dy) {
        const int32_t srow = clampTo(toInt(static_cast<float>(dy) / z + py), 0, height - 1);
        // Consecutive view rows showing the same desktop row share their values.
        if (srow != convertedRow) {
            const uint8_t* line = source + static_cast<size_t>(srow) * stride;
            if (spanFits) {
                convertRun(line + static_cast<size_t>(firstColumn) * 4, span, spanValues);
                if (!identity)
                    for (int32_t i = 0; i < n; ++i)
                        rowValues[i] = spanValues[columns[i]];
            } else {
                for (int32_t i = 0; i < n; ++i)
                    rowValues[i] = pixelValue(line + static_cast<size_t>(columns[i]) * 4);
            }
            convertedRow = srow;
        }
        int32_t first;
        int32_t last;
        storeChanged(framebuffer + static_cast<size_t>(dy + TOP_BAR_HEIGHT) * SCREEN_WIDTH + dx0, values, n, first,
                     last);
        if (first >= 0) {
            minX = std::min(minX, dx0 + first);
            maxX = std::max(maxX, dx0 + last + 1);
            minY = std::min(minY, dy);
            maxY = dy + 1;
        }
    }
    box = {minX, minY, maxX, maxY};
    return box;
}

BOOL onBeginPaint(rdpContext* context)
{
    GDI_WND* window = paintWindow(context);
    if (window == nullptr)
        return FALSE;
    window->invalid->null = TRUE;
    // FreeRDP 3.10 does not empty the list itself; without this it would grow with every batch.
    window->ninvalid = 0;
    return TRUE;
}

BOOL onEndPaint(rdpContext* context)
{
    GDI_WND* window = paintWindow(context);
    if (window == nullptr || window->invalid->null)
        return TRUE;
    AppState* app = reinterpret_cast<AppContext*>(context)->app;
    if (app == nullptr)
        return TRUE;
    if (window->ninvalid > 0 && window->cinvalid != nullptr) {
        for (INT32 i = 0; i < window->ninvalid; ++i) {
            const GDI_RGN& region = window->cinvalid[i];
            markDirty(*app, region.x, region.y, region.w, region.h);
        }
    } else {
        const GDI_RGN& region = *window->invalid;
        markDirty(*app, region.x, region.y, region.w, region.h);
    }
    return TRUE;
}

void markDirty(AppState& app, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0)
        return;
    // The size counts from the clamped origin; 64-bit sums so that no width can overflow.
    const int32_t x0 = clampTo(x, 0, VIEW_WIDTH);
    const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(int64_t(x0) + w, VIEW_WIDTH));
    const int32_t y0 = clampTo(y, 0, VIEW_HEIGHT);
    const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(int64_t(y0) + h, VIEW_HEIGHT));
    if (x0 >= x1 || y0 >= y1)
        return;
    const TimePoint t = app.now();
    app.lastDirtyTime = t;
    if (!app.dirty)
        app.firstDirtyTime = t;
    DirtyRect& r = app.dirtyRect;
    r = {std::min(r.x0, x0), std::min(r.y0, y0), std::max(r.x1, x1), std::max(r.y1, y1)};
    app.dirty = true;
}

namespace {

// Whether a paced flush may happen at time t.
bool pacingAllows(const AppState& app, TimePoint t)
{
    const DirtyRect& r = app.dirtyRect;
    const int64_t w = std::max<int64_t>(int64_t(r.x1) - r.x0, 0);
    const int64_t h = int64_t(r.y1) - r.y0;
    const bool large = h > 0 && w * h > LARGE_DAMAGE_AREA;
    const int64_t minInterval = large ? LARGE_MIN_INTERVAL : SMALL_MIN_INTERVAL;
    const int64_t quietTime = large ? LARGE_QUIET_TIME : SMALL_QUIET_TIME;
    const int64_t longestWait = large ? LARGE_LONGEST_WAIT : SMALL_LONGEST_WAIT;
    if (t - app.lastFlushTime < minInterval)
        return false;
    return t - app.lastDirtyTime >= quietTime || t - app.firstDirtyTime >= longestWait;
}

} // namespace

void AppState::presentDesktop(bool force)
{
    if (shortcutsShown || !dirty || instance == nullptr || instance->context == nullptr ||
        instance->context->gdi == nullptr)
        return;
    const TimePoint t = now();
    if (!force && !pacingAllows(*this, t))
        return;
    const rdpGdi* gdi = instance->context->gdi;
    if (gdi->primary_buffer == nullptr)
        return;
    const ChangedBox changed = convertDesktop(gdi->primary_buffer, gdi->width, gdi->height, gdi->stride, zoom, panX,
                                              panY, dirtyRect, display.framebuffer);
    if (changed.x1 > changed.x0 && changed.y1 > changed.y0)
        display.sendPartialUpdate(changed.x0, changed.y0 + TOP_BAR_HEIGHT, changed.x1 - changed.x0,
                                  changed.y1 - changed.y0);
    dirty = false;
    dirtyRect = EMPTY_DIRTY_RECT;
    lastFlushTime = t;
}

namespace {

// Keeps one pan coordinate in [0, size - size / zoom], or at 0 when nothing is hidden.
float clampedPan(float pan, float size, float zoom)
{
    const float upper = size - size / zoom;
    if (!(upper > 0.0f) || !(pan >= 0.0f)) // a NaN pan also becomes 0
        return 0.0f;
    return pan > upper ? upper : pan;
}

} // namespace

// Keeps the view inside the desktop.
void AppState::clampPan()
{
    panX = clampedPan(panX, static_cast<float>(VIEW_WIDTH), zoom);
    panY = clampedPan(panY, static_cast<float>(VIEW_HEIGHT), zoom);
}

void AppState::applyView()
{
    if (instance == nullptr || instance->context == nullptr || instance->context->gdi == nullptr)
        return;
    dirty = true;
    clampPan();
    dirtyRect = {std::max(floorToInt(panX), 0), std::max(floorToInt(panY), 0),
                 std::min(ceilToInt(panX + static_cast<float>(VIEW_WIDTH) / zoom), VIEW_WIDTH),
                 std::min(ceilToInt(panY + static_cast<float>(VIEW_HEIGHT) / zoom), VIEW_HEIGHT)};
    presentDesktop(true);
    const float percent = zoom * 100.0f;
    statusText = "CONNECTED  " + std::to_string(std::lround(percent)) + "%";
    drawTopBar();
}

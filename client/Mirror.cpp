#include "Mirror.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <freerdp/gdi/gdi.h>

#include "draw/Grey.h"

namespace {

// Pacing of paced flushes, in nanoseconds.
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

// Grey RGB565 of one BGRA32 pixel: BT.601 luma in 8-bit fixed point, packed as greyToRgb565
// does. The pixel is read as one 32-bit word and the arithmetic stays in 32-bit lanes, which the
// compiler vectorises on SSE2 and NEON alike.
inline uint32_t pixelValue(const uint8_t* pixel)
{
    uint32_t word;
    std::memcpy(&word, pixel, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    const uint32_t b = word & 0xFF;
    const uint32_t g = (word >> 8) & 0xFF;
    const uint32_t r = (word >> 16) & 0xFF;
    const uint32_t grey = (77 * r + 150 * g + 29 * b) >> 8;
    return (grey >> 3) << 11 | (grey >> 2) << 5 | (grey >> 3);
}

// Stores two RGB565 values, first at the lower address, as one 32-bit word: SSE2 has no
// narrowing of 32-bit lanes to 16 bits, so values are packed in pairs instead.
inline void storePair(uint16_t* out, uint32_t first, uint32_t second)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const uint32_t pair = first << 16 | second;
#else
    const uint32_t pair = first | second << 16;
#endif
    std::memcpy(out, &pair, 4);
}

// Grey RGB565 of n consecutive BGRA32 pixels. Whole blocks of a fixed count, which the compiler
// vectorises even at -O2, then the rest one by one.
inline void convertRun(const uint8_t* __restrict pixels, int32_t n, uint16_t* __restrict out)
{
    int32_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK)
        for (int32_t k = 0; k < BLOCK / 2; ++k)
            storePair(out + i + 2 * k, pixelValue(pixels + 4 * (i + 2 * k)), pixelValue(pixels + 4 * (i + 2 * k) + 4));
    for (; i < n; ++i)
        out[i] = static_cast<uint16_t>(pixelValue(pixels + 4 * i));
}

// Writes the values that differ from the framebuffer row; first and last changed index, or
// first -1. Blocks without a change are recognised by one vectorisable comparison.
inline void storeChanged(uint16_t* __restrict row, const uint16_t* __restrict values, int32_t n, int32_t& first,
                         int32_t& last)
{
    first = -1;
    last = -1;
    int32_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        uint32_t difference = 0;
        for (int32_t k = 0; k < BLOCK; ++k)
            difference |= static_cast<uint32_t>(row[i + k] ^ values[i + k]);
        if (difference == 0)
            continue;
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
                    rowValues[i] = static_cast<uint16_t>(pixelValue(line + static_cast<size_t>(columns[i]) * 4));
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

// Keeps the view inside the desktop: pans from 0 to the desktop size less the visible size.
void AppState::clampPan()
{
    const float upperX = static_cast<float>(VIEW_WIDTH) - static_cast<float>(VIEW_WIDTH) / zoom;
    if (upperX > 0.0f) {
        if (!(panX >= 0.0f)) // also a NaN
            panX = 0.0f;
        if (panX > upperX)
            panX = upperX;
    } else {
        panX = 0.0f;
    }
    const float upperY = static_cast<float>(VIEW_HEIGHT) - static_cast<float>(VIEW_HEIGHT) / zoom;
    if (upperY > 0.0f) {
        if (!(panY >= 0.0f))
            panY = 0.0f;
        if (panY > upperY)
            panY = upperY;
    } else {
        panY = 0.0f;
    }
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

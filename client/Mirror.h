#pragma once

#include <cstdint>

#include "AppState.h"

// View pixels changed by a conversion: columns x0 to x1 - 1, view rows y0 to y1 - 1.
// Empty (x1 <= x0) when nothing changed.
struct ChangedBox {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
};

// Converts the part of the damage `dirty` (desktop pixels) that the view shows at `zoom`, `panX`,
// `panY` from a BGRA32 surface (`width` x `height` pixels, `stride` bytes per row) to grey RGB565 in
// the view rows of `framebuffer` (1404 x 1872 pixels; view row 0 is screen row TOP_BAR_HEIGHT). Each view pixel
// shows the single desktop pixel in which its top left corner falls, clamped to the surface. Only
// pixels whose value changes are written; nothing is allocated. Returns the box of changed pixels.
ChangedBox convertDesktop(const uint8_t* source, int32_t width, int32_t height, uint32_t stride, float zoom,
                          float panX, float panY, const DirtyRect& dirty, uint16_t* framebuffer);

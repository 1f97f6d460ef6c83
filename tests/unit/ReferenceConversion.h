/*
 * Converts the dirty part of a BGRA desktop surface into RGB565 grey on a fixed-size view by the
 * most literal route: the source rectangle is clipped to the dirty rectangle and to what the zoom
 * and pan make visible, mapped to destination pixels, and each destination pixel samples the
 * source pixel it falls on. It returns the bounding box of the framebuffer pixels it actually
 * changed.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "client/Mirror.h"
#include "draw/Grey.h"

// The desktop-to-view conversion written step by step from its definition, for comparison with
// the program's fast one: one true single-precision division per view row and per view pixel, no
// tables, no reuse. Valid for surfaces of at least 1 x 1 pixels.
inline ChangedBox referenceConvert(const uint8_t* source, int32_t width, int32_t height, uint32_t stride, float zoom,
                                   float panX, float panY, const DirtyRect& dirty, uint16_t* framebuffer)
{
    const float z = zoom;
    const float px = panX;
    const float py = panY;
    auto clampInt = [](int32_t v, int32_t low, int32_t high) { return std::min(std::max(v, low), high); };

    // The source rectangle starts at the later of the pan and the dirty start, floored and clamped
    // to the surface.
    const int32_t sx0 = clampInt(static_cast<int32_t>(std::floor(std::max(px, static_cast<float>(dirty.x0)))), 0, width);
    const int32_t sy0 = clampInt(static_cast<int32_t>(std::floor(std::max(py, static_cast<float>(dirty.y0)))), 0, height);
    // It ends at the earlier of the dirty end and the last source column in view. For example,
    // with z = 2, px = 0, dirty.x1 = 2000 and width 3000, px + 1404 / z = 702, so sx1 = 702;
    // clamping to sx0 keeps it from ending before it starts.
    const int32_t sx1 =
        clampInt(static_cast<int32_t>(std::ceil(std::min(static_cast<float>(dirty.x1), px + 1404.0f / z))), sx0, width);
    const int32_t sy1 =
        clampInt(static_cast<int32_t>(std::ceil(std::min(static_cast<float>(dirty.y1), py + 1780.0f / z))), sy0, height);

    // Source edges map to destination edges through (s - pan) * z; dy1 is not clamped to dy0, but
    // the empty check below catches that case.
    const int32_t dx0 = clampInt(static_cast<int32_t>(std::floor((static_cast<float>(sx0) - px) * z)), 0, 1404);
    const int32_t dy0 = clampInt(static_cast<int32_t>(std::floor((static_cast<float>(sy0) - py) * z)), 0, 1780);
    const int32_t dx1 = clampInt(static_cast<int32_t>(std::ceil((static_cast<float>(sx1) - px) * z)), dx0, 1404);
    const int32_t dy1 = std::min(static_cast<int32_t>(std::ceil((static_cast<float>(sy1) - py) * z)), 1780);

    // The box starts inverted, so any change shrinks it to fit, and a box with nothing changed
    // comes back with x0 above x1.
    ChangedBox box {1404, 1780, 0, 0};
    if (dy1 <= dy0 || dx1 <= dx0)
        return box;
    for (int32_t dy = dy0; dy < dy1; ++dy) {
        // Each row samples the truncated dy / z + py; with z = 2 and py = 0, view rows 0 and 1
        // read source row 0, and rows 2 and 3 read row 1.
        const int32_t srow = clampInt(static_cast<int32_t>(static_cast<float>(dy) / z + py), 0, height - 1);
        for (int32_t dx = dx0; dx < dx1; ++dx) {
            const int32_t scol = clampInt(static_cast<int32_t>(static_cast<float>(dx) / z + px), 0, width - 1);
            const uint8_t* pixel = source + static_cast<size_t>(srow) * stride + static_cast<size_t>(scol) * 4;
            const int b = pixel[0];
            const int g = pixel[1];
            const int r = pixel[2];
            // The weights add up to 256, so the shift yields 0 to 255; white (255,255,255) gives
            // 255.
            const uint16_t v = greyToRgb565(static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8));
            uint16_t& target = framebuffer[static_cast<size_t>(dy + 92) * 1404 + dx];
            // Only pixels whose value differs are written and added to the box.
            if (target != v) {
                target = v;
                box.x0 = std::min(box.x0, dx);
                box.y0 = std::min(box.y0, dy);
                box.x1 = std::max(box.x1, dx + 1);
                box.y1 = std::max(box.y1, dy + 1);
            }
        }
    }
    return box;
}

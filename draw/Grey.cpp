/*
 * Fills grey rectangles on the framebuffer after clipping them, row by row through fillRun;
 * drawFrame builds a frame from four such fills.
 */
#include "Grey.h"

#include <algorithm>

#include "display/Screen.h"

void fillRect(uint16_t* framebuffer, int x, int y, int w, int h, uint8_t grey)
{
    int x0 = std::max(x, 0);
    int y0 = std::max(y, 0);
    // The width is cut from the clamped origin: x = -10, w = 100 gives x0 = 0 and rows of 100
    // pixels.
    int width = std::min(w, SCREEN_WIDTH - x0);
    int bottom = y0 + std::min(h, SCREEN_HEIGHT - y0);
    // A rectangle that lies wholly off screen leaves no width or no rows.
    if (width <= 0 || bottom <= y0)
        return;
    uint16_t pixel = greyToRgb565(grey);
    for (int row = y0; row < bottom; ++row)
        fillRun(framebuffer + static_cast<long>(row) * SCREEN_WIDTH + x0, width, pixel);
}

void drawFrame(uint16_t* framebuffer, int x, int y, int w, int h, uint8_t grey, int thickness)
{
    fillRect(framebuffer, x, y, w, thickness, grey);
    fillRect(framebuffer, x, y + h - thickness, w, thickness, grey);
    fillRect(framebuffer, x, y, thickness, h, grey);
    fillRect(framebuffer, x + w - thickness, y, thickness, h, grey);
}

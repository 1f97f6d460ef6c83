#pragma once

#include <cstdint>

// Packs a grey level (0 black to 255 white) as an RGB565 pixel: top 5 bits to red and blue, top 6 to green.
inline uint16_t greyToRgb565(uint8_t g)
{
    return static_cast<uint16_t>((g >> 3) << 11 | (g >> 2) << 5 | (g >> 3));
}

// Solid rectangle on the 1404 x 1872 framebuffer. A negative origin moves to 0 without
// shortening the rectangle; the right and bottom edges are cut at the screen's edge.
void fillRect(uint16_t* framebuffer, int x, int y, int w, int h, uint8_t grey);

// Frame of the given thickness on the inside of the rectangle, clipped like fillRect.
void drawFrame(uint16_t* framebuffer, int x, int y, int w, int h, uint8_t grey, int thickness);

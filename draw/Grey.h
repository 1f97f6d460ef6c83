#pragma once

#include <cstdint>
#include <cstring>

// Packs a grey level (0 black to 255 white) as an RGB565 pixel: top 5 bits to red and blue, top 6 to green.
inline uint16_t greyToRgb565(uint8_t g)
{
    return static_cast<uint16_t>((g >> 3) << 11 | (g >> 2) << 5 | (g >> 3));
}

// Sets count consecutive pixels to one value.
inline void fillRun(uint16_t* pixels, int count, uint16_t pixel)
{
    // Eight or four pixels per store, the last store overlapping the one before it: a run of
    // 16-bit stores is several times slower and the compiler does not widen it at -O2.
    const uint64_t pattern = pixel * 0x0001000100010001ULL;
    if (count >= 8) {
        const uint64_t wide[2] = {pattern, pattern};
        for (int i = 0; i + 8 < count; i += 8)
            std::memcpy(pixels + i, wide, sizeof wide);
        std::memcpy(pixels + count - 8, wide, sizeof wide);
    } else if (count >= 4) {
        std::memcpy(pixels, &pattern, sizeof pattern);
        std::memcpy(pixels + count - 4, &pattern, sizeof pattern);
    } else {
        for (int i = 0; i < count; ++i)
            pixels[i] = pixel;
    }
}

// Solid rectangle on the 1404 x 1872 framebuffer. A negative origin moves to 0 without
// shortening the rectangle; the right and bottom edges are cut at the screen's edge.
void fillRect(uint16_t* framebuffer, int x, int y, int w, int h, uint8_t grey);

// Frame of the given thickness on the inside of the rectangle, clipped like fillRect.
void drawFrame(uint16_t* framebuffer, int x, int y, int w, int h, uint8_t grey, int thickness);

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
    // Four pixels per 8-byte store, the last store overlapping the one before it: a run of
    // 16-bit stores is several times slower and the compiler does not widen it at -O2.
    if (count < 4) {
        for (int i = 0; i < count; ++i)
            pixels[i] = pixel;
        return;
    }
    const uint64_t pattern = pixel * 0x0001000100010001ULL;
    for (int i = 0; i + 4 < count; i += 4)
        std::memcpy(pixels + i, &pattern, sizeof pattern);
    std::memcpy(pixels + count - 4, &pattern, sizeof pattern);
}

// Solid rectangle on the 1404 x 1872 framebuffer. A negative origin moves to 0 without
// shortening the rectangle; the right and bottom edges are cut at the screen's edge.
void fillRect(uint16_t* framebuffer, int x, int y, int w, int h, uint8_t grey);

// Frame of the given thickness on the inside of the rectangle, clipped like fillRect.
void drawFrame(uint16_t* framebuffer, int x, int y, int w, int h, uint8_t grey, int thickness);

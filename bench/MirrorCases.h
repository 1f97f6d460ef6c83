#pragma once

#include <cstdint>
#include <vector>

#include "client/Mirror.h"

// The desktop conversion cases that mirror_bench times and mirror_count runs for instruction
// counts, and the desktops they convert.

// Two desktops whose greys differ in their top five bits at every pixel (0-99 and 160-255), so that
// converting them in turn changes every view pixel.
struct Desktops {
    static constexpr int width = VIEW_WIDTH;
    static constexpr int height = VIEW_HEIGHT;
    static constexpr uint32_t stride = VIEW_WIDTH * 4;
    std::vector<uint8_t> dark;
    std::vector<uint8_t> light;

    Desktops();
};

const Desktops& desktops();

struct Case {
    const char* name;
    float zoom;
    float panX;
    float panY;
    DirtyRect damage;
    bool still; // the same desktop every time: no pixel changes after the first
};

extern const Case CASES[];
extern const int CASE_COUNT;

// The case of that name, or nullptr.
const Case* findCase(const char* name);

// The source and view rectangles a conversion of the case touches, as the conversion finds them.
struct Extent {
    int32_t sx0, sy0, sx1, sy1;
    int32_t dx0, dy0, dx1, dy1;
    int64_t viewPixels() const { return int64_t(dx1 - dx0) * (dy1 - dy0); }
};

Extent extentOf(const Case& c);

using Converter = ChangedBox (*)(const uint8_t*, int32_t, int32_t, uint32_t, float, float, float, const DirtyRect&,
                                 uint16_t*);

// Keeps the compiler from dropping or merging the work that produced what p points to.
inline void keepResult(const void* p)
{
    asm volatile("" : : "r"(p) : "memory");
}

// Runs one case's conversions in turn: changing cases alternate the two desktops.
struct Runner {
    const Case& c;
    Converter convert;
    std::vector<uint16_t> framebuffer = std::vector<uint16_t>(FRAMEBUFFER_PIXELS, 0);
    int turn = 0;

    Runner(const Case& which, Converter converter)
        : c(which),
          convert(converter)
    {
        once(); // the still case starts from its own picture; the others from the light one
        if (!c.still)
            once();
    }

    void once()
    {
        const Desktops& d = desktops();
        const std::vector<uint8_t>& source = c.still || turn % 2 == 0 ? d.dark : d.light;
        ++turn;
        const ChangedBox box = convert(source.data(), d.width, d.height, d.stride, c.zoom, c.panX, c.panY, c.damage,
                                       framebuffer.data());
        keepResult(&box);
        keepResult(framebuffer.data());
    }
};

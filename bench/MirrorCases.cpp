/*
 * Holds the conversion cases shared by both bench programs and the two fixed desktops they
 * convert. desktops() builds the pictures once, and findCase looks a case up by name. extentOf
 * works out the source and view rectangles a case's conversion touches, for the floor and the
 * pixel counts.
 */
#include "MirrorCases.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

Desktops::Desktops()
    : dark(size_t(stride) * height),
      light(size_t(stride) * height)
{
    // A fixed seed gives the same pictures on every run and in both programs.
    std::mt19937 random(2024);
    for (size_t i = 0; i < dark.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            dark[i + c] = static_cast<uint8_t>(random() % 100);
            light[i + c] = static_cast<uint8_t>(160 + random() % 96);
        }
        // Only the first three bytes of each 4-byte pixel vary, and the fourth is 0xFF in both
        // pictures.
        dark[i + 3] = light[i + 3] = 0xFF;
    }
}

const Desktops& desktops()
{
    // Built on the first call and shared by every later one.
    static const Desktops d;
    return d;
}

const Case CASES[] = {
    {"1_whole_view_changed_zoom_1", 1.0f, 0.0f, 0.0f, {0, 0, VIEW_WIDTH, VIEW_HEIGHT}, false},
    {"2_whole_view_changed_zoom_2", 2.0f, 301.5f, 200.25f, {0, 0, VIEW_WIDTH, VIEW_HEIGHT}, false},
    {"2_whole_view_changed_zoom_3", 3.0f, 500.3f, 700.7f, {0, 0, VIEW_WIDTH, VIEW_HEIGHT}, false},
    {"3_whole_view_still_zoom_1", 1.0f, 0.0f, 0.0f, {0, 0, VIEW_WIDTH, VIEW_HEIGHT}, true},
    {"4_damage_64x64", 1.0f, 0.0f, 0.0f, {400, 300, 464, 364}, false},
    {"4_damage_300x40", 1.0f, 0.0f, 0.0f, {100, 900, 400, 940}, false},
};
const int CASE_COUNT = sizeof CASES / sizeof CASES[0];

// The pointer is into CASES. name must not be null, since strcmp reads it.
const Case* findCase(const char* name)
{
    for (int i = 0; i < CASE_COUNT; ++i)
        if (std::strcmp(name, CASES[i].name) == 0)
            return &CASES[i];
    return nullptr;
}

Extent extentOf(const Case& c)
{
    const float z = c.zoom;
    auto clampInt = [](int32_t v, int32_t low, int32_t high) { return std::min(std::max(v, low), high); };
    Extent e;
    // The source rectangle is the damage cut to the visible area. With zoom 2, panX 301.5 and
    // whole-view damage, sx0 is 301 and sx1 is ceil(301.5 + 702) = 1004, where the desktop is that
    // wide.
    e.sx0 = clampInt(int32_t(std::floor(std::max(c.panX, float(c.damage.x0)))), 0, Desktops::width);
    e.sy0 = clampInt(int32_t(std::floor(std::max(c.panY, float(c.damage.y0)))), 0, Desktops::height);
    // The lower bound sx0 makes an empty intersection zero wide rather than negative.
    e.sx1 = clampInt(int32_t(std::ceil(std::min(float(c.damage.x1), c.panX + 1404.0f / z))), e.sx0, Desktops::width);
    e.sy1 = clampInt(int32_t(std::ceil(std::min(float(c.damage.y1), c.panY + 1780.0f / z))), e.sy0, Desktops::height);
    // Continuing the example, dx0 = floor((301 - 301.5) * 2) = -1 clamps to 0, and dx1 =
    // ceil(1405) clamps to 1404.
    e.dx0 = clampInt(int32_t(std::floor((float(e.sx0) - c.panX) * z)), 0, 1404);
    e.dy0 = clampInt(int32_t(std::floor((float(e.sy0) - c.panY) * z)), 0, 1780);
    e.dx1 = clampInt(int32_t(std::ceil((float(e.sx1) - c.panX) * z)), e.dx0, 1404);
    e.dy1 = std::min(int32_t(std::ceil((float(e.sy1) - c.panY) * z)), 1780);
    return e;
}

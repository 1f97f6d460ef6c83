#pragma once

#include <cstddef>

// Geometry of the tablet's framebuffer and of the remote desktop view below the bar.
constexpr int SCREEN_WIDTH = 1404;   // also the framebuffer's row stride in pixels
constexpr int SCREEN_HEIGHT = 1872;
constexpr int TOP_BAR_HEIGHT = 92;   // rows 0 to 91 belong to the program's bar
constexpr int VIEW_WIDTH = 1404;     // remote desktop size and the view below the bar
constexpr int VIEW_HEIGHT = 1780;
constexpr size_t FRAMEBUFFER_PIXELS = size_t(SCREEN_WIDTH) * SCREEN_HEIGHT;

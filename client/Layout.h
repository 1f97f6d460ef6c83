#pragma once

#include <cstdint>
#include <limits>

#include "display/Screen.h"

// Where the program's own screens put their buttons, and where a tap counts for them. Drawing and
// tap handling both read these, so a button and its zone cannot drift apart.

// A drawn rectangle in screen pixels.
struct Rect {
    int x, y, w, h;
};

// A tap zone: the rows and columns it takes in, bounds included.
struct Zone {
    int32_t left, top, right, bottom;

    constexpr bool contains(int32_t px, int32_t py) const
    {
        return px >= left && px <= right && py >= top && py <= bottom;
    }
};

constexpr int32_t FAR_LEFT = std::numeric_limits<int32_t>::min(); // a zone open to the left or top
constexpr int32_t FAR_RIGHT = std::numeric_limits<int32_t>::max(); // a zone open to the right or bottom

// Exactly the pixels a rectangle covers.
constexpr Zone zoneOf(Rect r)
{
    return Zone {r.x, r.y, r.x + r.w - 1, r.y + r.h - 1};
}

// The session screen's bar: rows 0 to BAR_LAST_ROW, ending in a black rule; the view lies below.
constexpr int32_t BAR_LAST_ROW = TOP_BAR_HEIGHT - 1;
constexpr int BAR_RULE_HEIGHT = 4;
constexpr Rect BAR_RULE {0, TOP_BAR_HEIGHT - BAR_RULE_HEIGHT, SCREEN_WIDTH, BAR_RULE_HEIGHT};
constexpr Rect BAR_SHORTCUTS {930, 10, 270, 70};
constexpr Rect BAR_CLOSE {1220, 10, 174, 70};
// Any tap on the bar's rows counts by its column: CLOSE up to the right edge, SHORTCUTS over its
// own columns.
constexpr Zone BAR_SHORTCUTS_ZONE {BAR_SHORTCUTS.x, FAR_LEFT, BAR_SHORTCUTS.x + BAR_SHORTCUTS.w - 1, BAR_LAST_ROW};
constexpr Zone BAR_CLOSE_ZONE {BAR_CLOSE.x, FAR_LEFT, FAR_RIGHT, BAR_LAST_ROW};

// The shortcuts panel over the view: three columns of buttons in panel order, then BACK. Each
// button's zone is the rectangle drawn.
constexpr int PANEL_COLUMNS = 3;
constexpr Rect PANEL_FIRST_BUTTON {70, 330, 406, 145};
constexpr int PANEL_COLUMN_STEP = 428;
constexpr int PANEL_ROW_STEP = 167;
constexpr Rect PANEL_BACK {440, 900, 524, 125};

constexpr Rect panelButton(int index)
{
    return Rect {PANEL_FIRST_BUTTON.x + PANEL_COLUMN_STEP * (index % PANEL_COLUMNS),
                 PANEL_FIRST_BUTTON.y + PANEL_ROW_STEP * (index / PANEL_COLUMNS), PANEL_FIRST_BUTTON.w,
                 PANEL_FIRST_BUTTON.h};
}

// The connecting and message screens. Their buttons' zones reach beyond the drawn pixels: the
// message screen's CLOSE up to the top and right edges and BACK to the left edge.
constexpr Rect CONNECTING_CLOSE {1140, 40, 194, 90};
constexpr Rect MESSAGE_CLOSE {1140, 30, 194, 90};
constexpr Rect MESSAGE_BACK {70, 360, 520, 120};
constexpr Zone MESSAGE_CLOSE_ZONE {MESSAGE_CLOSE.x, FAR_LEFT, FAR_RIGHT, 149};
constexpr Zone MESSAGE_BACK_ZONE {FAR_LEFT, 330, 649, 519};

// A release on the connecting screen's CLOSE that the message screen handles ends the run.
static_assert(MESSAGE_CLOSE_ZONE.contains(CONNECTING_CLOSE.x, CONNECTING_CLOSE.y) &&
                  MESSAGE_CLOSE_ZONE.contains(CONNECTING_CLOSE.x + CONNECTING_CLOSE.w - 1,
                                              CONNECTING_CLOSE.y + CONNECTING_CLOSE.h - 1),
              "the connecting screen's CLOSE lies in the message screen's CLOSE zone");

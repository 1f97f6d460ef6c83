#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/Screen.h"
#include "draw/Font.h"
#include "draw/Grey.h"
#include "tools/qtfb-standin/QtfbStandin.h"

// The program's own screens, painted by the drawing kit at the layout's literal positions, for
// comparing the stand-in's framebuffer with them pixel for pixel.

// The message screen as the drawing kit paints it from the layout's literal positions.
inline std::vector<uint16_t> expectedMessageScreen(const std::string& message)
{
    std::vector<uint16_t> fb(size_t(SCREEN_WIDTH) * SCREEN_HEIGHT, 0x1234);
    fillRect(fb.data(), 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, 255);
    std::string heading = "CONNECTION FAILED";
    drawText(fb.data(), 70, 110, heading.data(), heading.size(), 6, 0);
    drawText(fb.data(), 70, 235, message.data(), message.size(), 4, 80);
    drawButton(fb.data(), 70, 360, 520, 120, "BACK", true);
    drawButton(fb.data(), 1140, 30, 194, 90, "CLOSE", false);
    return fb;
}

inline std::vector<uint16_t> expectedConnectingScreen(const std::string& host)
{
    std::vector<uint16_t> fb(size_t(SCREEN_WIDTH) * SCREEN_HEIGHT, 0x1234);
    fillRect(fb.data(), 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, 255);
    auto text = [&](int x, int y, const std::string& s, int scale, uint8_t grey) {
        drawText(fb.data(), x, y, s.data(), s.size(), scale, grey);
    };
    text(70, 75, "LUMIVANE", 9, 0);
    text(72, 210, "CONNECTING TO REMOTE COMPUTER...", 5, 0);
    text(72, 300, host, 4, 70);
    text(72, 390, "PLEASE WAIT", 4, 70);
    drawButton(fb.data(), 1140, 40, 194, 90, "CLOSE", false);
    return fb;
}

// The session screen: its bar with a status text over the white view, or over the shortcuts panel.
inline std::vector<uint16_t> expectedSessionScreen(const std::string& status, bool panel)
{
    std::vector<uint16_t> fb(size_t(SCREEN_WIDTH) * SCREEN_HEIGHT, 0x1234);
    auto text = [&](int x, int y, const std::string& s, int scale, uint8_t grey) {
        drawText(fb.data(), x, y, s.data(), s.size(), scale, grey);
    };
    fillRect(fb.data(), 0, 92, 1404, 1780, 255);
    fillRect(fb.data(), 0, 0, 1404, 92, 245);
    fillRect(fb.data(), 0, 88, 1404, 4, 0);
    text(28, 28, "LUMIVANE", 4, 0);
    text(320, 31, status, 3, 70);
    drawButton(fb.data(), 930, 10, 270, 70, "SHORTCUTS", false);
    drawButton(fb.data(), 1220, 10, 174, 70, "CLOSE", true);
    if (panel) {
        text(70, 155, "KEYBOARD SHORTCUTS", 7, 0);
        text(72, 235, "TAP A SHORTCUT TO SEND IT TO THE REMOTE COMPUTER", 3, 70);
        const char* labels[9] = {"CTRL+C", "CTRL+V", "CTRL+X", "CTRL+A", "ALT+TAB", "CTRL+ALT+DEL", "WIN", "ESC", "TAB"};
        const int columns[3] = {70, 498, 926};
        const int rows[3] = {330, 497, 664};
        for (int i = 0; i < 9; ++i)
            drawButton(fb.data(), columns[i % 3], rows[i / 3], 406, 145, labels[i], false);
        drawButton(fb.data(), 440, 900, 524, 125, "BACK", true);
    }
    return fb;
}

// Number of framebuffer pixels that differ from the expectation (0 when the screens match), over
// the rows from firstRow up to but not including endRow.
inline size_t differingPixels(const QtfbStandin& standin, const std::vector<uint16_t>& expected, int firstRow = 0,
                              int endRow = SCREEN_HEIGHT)
{
    const uint16_t* fb = standin.framebuffer();
    size_t differing = 0;
    for (size_t i = size_t(firstRow) * SCREEN_WIDTH; i < size_t(endRow) * SCREEN_WIDTH; ++i)
        differing += fb[i] != expected[i];
    return differing;
}

#include "AppState.h"

#include "draw/Font.h"
#include "draw/Grey.h"

const char* const shortcutLabels[SHORTCUT_COUNT] = {
    "CTRL+C", "CTRL+V", "CTRL+X", "CTRL+A", "ALT+TAB", "CTRL+ALT+DEL", "WIN", "ESC", "TAB",
};

namespace {

void drawString(uint16_t* framebuffer, int x, int y, const std::string& text, int scale, uint8_t grey)
{
    drawText(framebuffer, x, y, text.data(), text.size(), scale, grey);
}

} // namespace

void AppState::showConnectingScreen()
{
    uint16_t* fb = display.framebuffer;
    fillRect(fb, 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, 255);
    drawString(fb, 70, 75, "LUMIVANE", 9, 0);
    drawString(fb, 72, 210, "CONNECTING TO REMOTE COMPUTER...", 5, 0);
    drawString(fb, 72, 300, profile.host, 4, 70);
    drawString(fb, 72, 390, "PLEASE WAIT", 4, 70);
    drawButton(fb, 1140, 40, 194, 90, "CLOSE", false);
    display.sendFullUpdate();
    display.sendCompleteRefresh();
}

void AppState::showMessageScreen(const std::string& message)
{
    screenState = ScreenState::Message;
    uint16_t* fb = display.framebuffer;
    fillRect(fb, 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, 255);
    drawString(fb, 70, 110, "CONNECTION FAILED", 6, 0);
    drawString(fb, 70, 235, message, 4, 80);
    drawButton(fb, 70, 360, 520, 120, "BACK", true);
    drawButton(fb, 1140, 30, 194, 90, "CLOSE", false);
    display.sendFullUpdate();
}

void AppState::handleMessageTap(int32_t x, int32_t y)
{
    if (x > 1139) {
        if (y <= 149)
            running.store(false); // CLOSE
    } else if (x <= 649 && y >= 330 && y <= 519) {
        running.store(false); // BACK
    }
}

void AppState::drawTopBar()
{
    uint16_t* fb = display.framebuffer;
    fillRect(fb, 0, 0, SCREEN_WIDTH, TOP_BAR_HEIGHT, 245);
    fillRect(fb, 0, 88, SCREEN_WIDTH, 4, 0);
    drawString(fb, 28, 28, "LUMIVANE", 4, 0);
    drawString(fb, 320, 31, statusText, 3, 70);
    drawButton(fb, 930, 10, 270, 70, "SHORTCUTS", false);
    drawButton(fb, 1220, 10, 174, 70, "CLOSE", true);
    display.sendPartialUpdate(0, 0, SCREEN_WIDTH, TOP_BAR_HEIGHT);
}

void AppState::drawShortcutsPanel()
{
    uint16_t* fb = display.framebuffer;
    fillRect(fb, 0, TOP_BAR_HEIGHT, VIEW_WIDTH, VIEW_HEIGHT, 255);
    drawString(fb, 70, 155, "KEYBOARD SHORTCUTS", 7, 0);
    drawString(fb, 72, 235, "TAP A SHORTCUT TO SEND IT TO THE REMOTE COMPUTER", 3, 70);
    for (int i = 0; i < SHORTCUT_COUNT; ++i)
        drawButton(fb, 70 + 428 * (i % 3), 330 + 167 * (i / 3), 406, 145, shortcutLabels[i], false);
    drawButton(fb, 440, 900, 524, 125, "BACK", true);
    display.sendPartialUpdate(0, TOP_BAR_HEIGHT, VIEW_WIDTH, VIEW_HEIGHT);
}

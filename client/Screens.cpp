/*
 * Draws the program's own screens into the shared framebuffer and hands them to the display
 * server: the connecting screen, the failure message, the session's top bar and the shortcuts
 * panel. The drawing methods first paint greys with fillRect, drawText and drawButton, then send a
 * full update or a partial update of only the rows they changed. showMessageScreen also sets
 * screenState to Message, and handleMessageTap ends the run by clearing running.
 */
#include "AppState.h"
#include "Layout.h"

#include "draw/Font.h"
#include "draw/Grey.h"

// Entry i is drawn on panelButton(i), so this order fixes where each shortcut sits on the panel.
const char* const shortcutLabels[SHORTCUT_COUNT] = {
    "CTRL+C", "CTRL+V", "CTRL+X", "CTRL+A", "ALT+TAB", "CTRL+ALT+DEL", "WIN", "ESC", "TAB",
};

namespace {

void drawString(uint16_t* framebuffer, int x, int y, const std::string& text, int scale, uint8_t grey)
{
    // Passes the byte count, so drawText does not rely on a terminator.
    drawText(framebuffer, x, y, text.data(), text.size(), scale, grey);
}

void drawButtonIn(uint16_t* framebuffer, Rect r, const std::string& label, bool dark)
{
    drawButton(framebuffer, r.x, r.y, r.w, r.h, label, dark);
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
    drawButtonIn(fb, CONNECTING_CLOSE, "CLOSE", false);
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
    drawButtonIn(fb, MESSAGE_BACK, "BACK", true);
    drawButtonIn(fb, MESSAGE_CLOSE, "CLOSE", false);
    display.sendFullUpdate();
}

void AppState::handleMessageTap(int32_t x, int32_t y)
{
    // Both buttons end the run; any other release does nothing.
    if (MESSAGE_CLOSE_ZONE.contains(x, y) || MESSAGE_BACK_ZONE.contains(x, y))
        running.store(false);
}

void AppState::drawTopBar()
{
    uint16_t* fb = display.framebuffer;
    fillRect(fb, 0, 0, SCREEN_WIDTH, TOP_BAR_HEIGHT, 245);
    fillRect(fb, BAR_RULE.x, BAR_RULE.y, BAR_RULE.w, BAR_RULE.h, 0);
    drawString(fb, 28, 28, "LUMIVANE", 4, 0);
    drawString(fb, 320, 31, statusText, 3, 70);
    drawButtonIn(fb, BAR_SHORTCUTS, "SHORTCUTS", false);
    drawButtonIn(fb, BAR_CLOSE, "CLOSE", true);
    // Only the bar's rows are pushed, which leaves the view below it as it was.
    display.sendPartialUpdate(0, 0, SCREEN_WIDTH, TOP_BAR_HEIGHT);
}

void AppState::drawShortcutsPanel()
{
    uint16_t* fb = display.framebuffer;
    // With TOP_BAR_HEIGHT 92 and VIEW_HEIGHT 1780 this covers rows 92 to 1871, the rest of the
    // 1872-row screen, so the bar is kept.
    fillRect(fb, 0, TOP_BAR_HEIGHT, VIEW_WIDTH, VIEW_HEIGHT, 255);
    drawString(fb, 70, 155, "KEYBOARD SHORTCUTS", 7, 0);
    drawString(fb, 72, 235, "TAP A SHORTCUT TO SEND IT TO THE REMOTE COMPUTER", 3, 70);
    for (int i = 0; i < SHORTCUT_COUNT; ++i)
        drawButtonIn(fb, panelButton(i), shortcutLabels[i], false);
    drawButtonIn(fb, PANEL_BACK, "BACK", true);
    display.sendPartialUpdate(0, TOP_BAR_HEIGHT, VIEW_WIDTH, VIEW_HEIGHT);
}

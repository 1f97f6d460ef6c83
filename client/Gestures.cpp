#include "AppState.h"
#include "Layout.h"

#include <cmath>
#include <iterator>

#include <freerdp/input.h>

namespace {

constexpr float VIEW_TOP = static_cast<float>(TOP_BAR_HEIGHT); // first screen row of the desktop view
constexpr float PAN_MIN_ZOOM = 1.001f;        // below this the view cannot move, so no pan
constexpr float PAN_THRESHOLD_SQUARED = 324.0f;  // 18 pixels before a drag becomes a pan
constexpr float PINCH_MIN_DISTANCE = 20.0f;
constexpr float MIN_ZOOM = 1.0f;
constexpr float MAX_ZOOM = 3.0f;
constexpr int32_t CLICK_MAX_X = VIEW_WIDTH - 1;
constexpr int32_t CLICK_MAX_Y = VIEW_HEIGHT - 1;

rdpInput* sessionInput(freerdp* instance)
{
    if (instance == nullptr || instance->context == nullptr)
        return nullptr;
    return instance->context->input;
}

// Distance between the two lowest-id fingers, never below the pinch minimum.
float fingerDistance(const TouchPoint& p1, const TouchPoint& p2)
{
    float dx = p2.x - p1.x;
    float dy = p2.y - p1.y;
    float d = std::sqrt(dy * dy + dx * dx);
    return d <= PINCH_MIN_DISTANCE ? PINCH_MIN_DISTANCE : d;
}

// Truncates a desktop coordinate toward zero and keeps it on the desktop; NaN gives 0.
uint16_t clickCoordinate(float value, int32_t largest)
{
    if (!(value >= 0.0f))
        return 0;
    if (value >= static_cast<float>(largest))
        return static_cast<uint16_t>(largest);
    return static_cast<uint16_t>(static_cast<int32_t>(value));
}

} // namespace

void AppState::handleTouchDown(int32_t touchId, int32_t x, int32_t y)
{
    touches[touchId] = TouchPoint {static_cast<float>(x), static_cast<float>(y)};

    if (touches.size() == 1) {
        if (y > BAR_LAST_ROW && zoom > PAN_MIN_ZOOM) {
            panTracking = true;
            panning = false;
            panStart = PanStart {static_cast<float>(x), static_cast<float>(y), panX, panY};
            panTouchId = touchId;
        }
        return;
    }
    if (touches.size() != 2)
        return; // a third finger is only recorded

    // A second finger always ends pan tracking; a pan under way stops here without a redraw.
    panTracking = false;
    panning = false;
    panTouchId = -1;

    const TouchPoint& p1 = touches.begin()->second;
    const TouchPoint& p2 = std::next(touches.begin())->second;
    if (p1.y < VIEW_TOP || p2.y < VIEW_TOP)
        return;

    float midX = (p1.x + p2.x) * 0.5f;
    float midY = (p1.y + p2.y) * 0.5f;
    pinchStart = PinchStart {fingerDistance(p1, p2), zoom, midX / zoom + panX, (midY - VIEW_TOP) / zoom + panY};
    pinching = true;
    gestureActive = true;
}

void AppState::handleTouchMove(int32_t touchId, int32_t x, int32_t y)
{
    touches[touchId] = TouchPoint {static_cast<float>(x), static_cast<float>(y)};

    if (pinching) {
        if (touches.size() >= 2)
            updatePinch();
        return;
    }
    if (!panTracking || touchId != panTouchId || touches.size() != 1)
        return;

    float dx = static_cast<float>(x) - panStart.touchX;
    float dy = static_cast<float>(y) - panStart.touchY;
    if (!panning) {
        if (!(dy * dy + dx * dx > PAN_THRESHOLD_SQUARED))
            return;
        panning = true;
        gestureActive = true;
    }
    // Measured from the finger-down point, so the first step covers the whole way travelled.
    panX = panStart.panX - dx / zoom;
    panY = panStart.panY - dy / zoom;
    clampPan();
}

void AppState::updatePinch()
{
    if (touches.size() < 2)
        return;
    const TouchPoint& p1 = touches.begin()->second;
    const TouchPoint& p2 = std::next(touches.begin())->second;

    float z = (fingerDistance(p1, p2) * pinchStart.zoom) / pinchStart.distance;
    if (z < MIN_ZOOM)
        z = MIN_ZOOM;
    if (z > MAX_ZOOM)
        z = MAX_ZOOM;

    // Keep the desktop point that lay under the fingers' midpoint at the start under it now.
    float midX = (p1.x + p2.x) * 0.5f;
    float midY = (p1.y + p2.y) * 0.5f;
    zoom = z;
    panX = pinchStart.anchorX - midX / z;
    panY = pinchStart.anchorY - (midY - VIEW_TOP) / z;
    clampPan();
}

void AppState::handleTouchUp(int32_t touchId, int32_t x, int32_t y)
{
    bool hadGesture = gestureActive;

    if (pinching && touches.size() > 1)
        updatePinch();

    bool wasPanning = panning && panTouchId == touchId;
    if (panTouchId == touchId) {
        panTracking = false;
        panning = false;
        panTouchId = -1;
    }

    touches.erase(touchId);

    if (pinching && touches.size() <= 1) {
        pinching = false;
        applyView();
    } else if (wasPanning) {
        applyView();
    }

    if (touches.empty())
        gestureActive = false;
    // Once a pan or pinch happened in a contact, none of its lifts is a tap.
    if (!hadGesture)
        handleSessionTap(x, y);
}

void AppState::handleSessionTap(int32_t x, int32_t y)
{
    if (y <= BAR_LAST_ROW) {
        if (BAR_CLOSE_ZONE.contains(x, y)) {
            running = false;
        } else if (BAR_SHORTCUTS_ZONE.contains(x, y)) {
            shortcutsShown = !shortcutsShown;
            if (shortcutsShown)
                drawShortcutsPanel();
            else
                applyView();
        }
        return;
    }

    if (shortcutsShown) {
        if (zoneOf(PANEL_BACK).contains(x, y)) {
            shortcutsShown = false;
            applyView();
            return;
        }
        for (int i = 0; i < SHORTCUT_COUNT; ++i) {
            if (zoneOf(panelButton(i)).contains(x, y)) {
                sendKeyCombo(shortcutKeys[i]);
                shortcutsShown = false;
                applyView();
                return;
            }
        }
        return; // the panel stays
    }

    sendClick(x, y);
}

void AppState::sendClick(int32_t x, int32_t y)
{
    rdpInput* input = sessionInput(instance);
    if (input == nullptr)
        return;

    // Widened before subtracting so that no message coordinate can overflow.
    float fx = static_cast<float>(x) / zoom + panX;
    float fy = static_cast<float>(int64_t(y) - TOP_BAR_HEIGHT) / zoom + panY;
    uint16_t desktopX = clickCoordinate(fx, CLICK_MAX_X);
    uint16_t desktopY = clickCoordinate(fy, CLICK_MAX_Y);

    // Press with a move to the point, then release there: a plain left click.
    freerdp_input_send_mouse_event(input, PTR_FLAGS_DOWN | PTR_FLAGS_BUTTON1 | PTR_FLAGS_MOVE, desktopX, desktopY);
    freerdp_input_send_mouse_event(input, PTR_FLAGS_BUTTON1, desktopX, desktopY);
}

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <freerdp/freerdp.h>

#include "display/QtfbClient.h"

// The screen shown and the work each loop turn does after its input drain.
enum class ScreenState : int32_t {
    Connecting = 1,
    Session = 2,
    Message = 3,
};

// Monotonic time: signed 64-bit nanoseconds of the steady clock.
using TimePoint = int64_t;
using Clock = TimePoint (*)();
TimePoint steadyNow();

// Where the profile lives; fixed in the program, other folders only in tests. The file and the
// temporary file lie in appDir.
struct ProfilePaths {
    std::string configDir = "/home/root/.config";
    std::string appDir = "/home/root/.config/lumivane";
    std::string file = "/home/root/.config/lumivane/profile";
    std::string tempFile = "/home/root/.config/lumivane/profile.tmp";
};

// The connection details of the run's one connection.
struct Profile {
    std::string host;
    std::string user;
    std::string domain;
    std::string password; // any byte values
    int32_t port = 3389;

    void save(const ProfilePaths& paths = ProfilePaths()) const;
    std::string fileText() const;
    void read(const ProfilePaths& paths = ProfilePaths());
};

// Replaces out with the decoded bytes when the whole text is valid hex; otherwise leaves it.
void hexDecode(const std::string& hex, std::string& out);
// A port number as strtol reads it in base 10, saturated to 32 bits and raised to at least 1.
int32_t parsePort(const std::string& text);

// Damage in desktop pixels (x1, y1 exclusive).
struct DirtyRect {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
};
constexpr DirtyRect EMPTY_DIRTY_RECT {VIEW_WIDTH, VIEW_HEIGHT, 0, 0};

struct TouchPoint {
    float x;
    float y;
};

struct PanStart {
    float touchX = 0;
    float touchY = 0;
    float panX = 0;
    float panY = 0;
};

struct PinchStart {
    float distance = 1.0f;
    float zoom = 1.0f;
    float anchorX = 0;
    float anchorY = 0;
};

// One key of a shortcut sequence: a PC set-1 make code and whether it is E0-prefixed.
struct KeyStroke {
    uint32_t scancode;
    bool extended;
};

constexpr int SHORTCUT_COUNT = 9;
extern const char* const shortcutLabels[SHORTCUT_COUNT];
extern const std::vector<KeyStroke> shortcutKeys[SHORTCUT_COUNT];

// The set-1 scancode of a Qt key code, 0 when it has none.
int32_t qtKeyToScancode(int32_t keyCode);

// The single state object of the run; its member functions do the work.
struct AppState {
    AppState(uint32_t key, Clock clock = steadyNow, const char* socketPath = QTFB_SOCKET_PATH);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    QtfbClient display;
    ScreenState screenState = ScreenState::Message;
    Profile profile;
    bool shortcutsShown = false;
    std::atomic<bool> running {true}; // cleared by the signal handler
    float zoom = 1.0f;
    float panX = 0;
    float panY = 0;
    std::map<int32_t, TouchPoint> touches;
    bool pinching = false;
    bool gestureActive = false;
    bool panTracking = false;
    bool panning = false;
    int32_t panTouchId = -1;
    PanStart panStart;
    PinchStart pinchStart;
    bool dirty = false;
    DirtyRect dirtyRect = EMPTY_DIRTY_RECT;
    TimePoint lastFlushTime;
    TimePoint firstDirtyTime;
    TimePoint lastDirtyTime;
    bool fullRefreshPending = false;
    TimePoint fullRefreshDeadline;
    std::string statusText;
    freerdp* instance = nullptr;
    Clock clock; // the steady clock; tests pass their own

    TimePoint now() const { return clock(); }

    // Poll loop and input routing.
    void runLoop();
    void handleInput(const QtfbMessage& message);

    // Profile and command line.
    void readProfile(const ProfilePaths& paths = ProfilePaths());
    bool parseCommandLine(int argc, char** argv);
    void chooseFirstScreen(bool connectRequest, const ProfilePaths& paths = ProfilePaths());

    // Screens.
    void showConnectingScreen();
    void showMessageScreen(const std::string& message);
    void drawTopBar();
    void drawShortcutsPanel();
    void handleMessageTap(int32_t x, int32_t y);

    // Remote desktop session.
    void attemptConnection();
    void serviceSession();
    void closeSession();

    // Desktop mirror.
    void presentDesktop(bool force);
    void applyView();
    void clampPan();

    // Touch gestures and taps.
    void handleTouchDown(int32_t touchId, int32_t x, int32_t y);
    void handleTouchMove(int32_t touchId, int32_t x, int32_t y);
    void handleTouchUp(int32_t touchId, int32_t x, int32_t y);
    void updatePinch();
    void handleSessionTap(int32_t x, int32_t y);
    void sendClick(int32_t x, int32_t y);

    // Keyboard and shortcuts.
    void sendKey(int32_t keyCode, bool down);
    void sendScancodeKey(int32_t keyCode, bool down);
    void sendKeyCombo(const std::vector<KeyStroke>& keys);
};

// Unites a rectangle of damage (desktop pixels) into dirtyRect, clamped to the desktop.
void markDirty(AppState& app, int32_t x, int32_t y, int32_t w, int32_t h);

// FreeRDP's context followed by the way back to the state object.
struct AppContext {
    rdpContext context;
    AppState* app;
};

// FreeRDP callbacks.
BOOL onContextNew(freerdp* instance, rdpContext* context);
BOOL onPostConnect(freerdp* instance);
void onPostDisconnect(freerdp* instance);
BOOL onDesktopResize(rdpContext* context);
DWORD onVerifyChangedCertificate(freerdp* instance, const char* host, UINT16 port, const char* commonName,
                                 const char* subject, const char* issuer, const char* fingerprint,
                                 const char* oldSubject, const char* oldIssuer, const char* oldFingerprint,
                                 DWORD flags);
BOOL onBeginPaint(rdpContext* context);
BOOL onEndPaint(rdpContext* context);

// The program's only global: the state object, for the signal handler and onContextNew.
extern std::atomic<AppState*> g_app;
void onTerminateSignal(int signalNumber);

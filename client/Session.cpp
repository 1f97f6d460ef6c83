#include "AppState.h"

#include <freerdp/gdi/gdi.h>
#include <freerdp/primitives.h>
#include <winpr/synch.h>

#include "ConnectWatcher.h"
#include "draw/Grey.h"

namespace {

constexpr int64_t FULL_REFRESH_DELAY_NS = 1200000000;

// FreeRDP handles about one server message per freerdp_check_event_handles call. A turn
// therefore repeats it while an event handle is ready, without ever waiting, within a bound
// so that a flood of server messages cannot starve the display link's input.
constexpr int MAX_EVENT_CHECKS_PER_TURN = 4096;
constexpr int64_t MAX_EVENT_WORK_NS = 50000000;

bool applySettings(rdpSettings* settings, const Profile& profile)
{
    bool ok = true;
    ok &= freerdp_settings_set_string(settings, FreeRDP_ServerHostname, profile.host.c_str()) == TRUE;
    ok &= freerdp_settings_set_uint32(settings, FreeRDP_ServerPort, static_cast<UINT32>(profile.port)) == TRUE;
    ok &= freerdp_settings_set_string(settings, FreeRDP_Username, profile.user.c_str()) == TRUE;
    ok &= freerdp_settings_set_string(settings, FreeRDP_Password, profile.password.c_str()) == TRUE;
    if (!profile.domain.empty())
        ok &= freerdp_settings_set_string(settings, FreeRDP_Domain, profile.domain.c_str()) == TRUE;
    ok &= freerdp_settings_set_uint32(settings, FreeRDP_DesktopWidth, VIEW_WIDTH) == TRUE;
    ok &= freerdp_settings_set_uint32(settings, FreeRDP_DesktopHeight, VIEW_HEIGHT) == TRUE;
    ok &= freerdp_settings_set_uint32(settings, FreeRDP_ColorDepth, 16) == TRUE;
    ok &= freerdp_settings_set_bool(settings, FreeRDP_AutoAcceptCertificate, TRUE) == TRUE;
    ok &= freerdp_settings_set_bool(settings, FreeRDP_AudioPlayback, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(settings, FreeRDP_AudioCapture, FALSE) == TRUE;
    return ok;
}

// True while one of the session's event handles is signalled right now.
bool eventReady(rdpContext* context)
{
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS);
    if (count == 0)
        return false;
    DWORD result = WaitForMultipleObjects(count, handles, FALSE, 0);
    return result < WAIT_OBJECT_0 + count;
}

} // namespace

BOOL onContextNew(freerdp*, rdpContext* context)
{
    reinterpret_cast<AppContext*>(context)->app = g_app.load();
    return TRUE;
}

void AppState::attemptConnection()
{
    freerdp* created = freerdp_new();
    if (created != nullptr) {
        instance = created;
        instance->ContextNew = onContextNew;
        instance->ContextSize = sizeof(AppContext);
        if (!freerdp_context_new(instance)) {
            freerdp_free(instance);
            instance = nullptr;
        } else {
            instance->PostConnect = onPostConnect;
            instance->PostDisconnect = onPostDisconnect;
            instance->VerifyChangedCertificateEx = onVerifyChangedCertificate;
            // Skips FreeRDP's one-time speed probe of its optimised routines inside the connection.
            primitives_set_hints(PRIMITIVES_ONLY_CPU);
            bool connected = false;
            bool cancelled = false;
            if (applySettings(instance->context->settings, profile)) {
                // A termination signal during the attempt cancels it: the run is ending.
                ConnectWatcher watcher(running, instance->context);
                connected = freerdp_connect(instance);
                // Cleared whether the watcher aborted the attempt or the signal itself broke it
                // first; it is never set again.
                cancelled = !running.load();
            }
            if (connected)
                return; // onPostConnect has shown the session screen
            freerdp_context_free(instance);
            freerdp_free(instance);
            instance = nullptr;
            if (cancelled)
                return; // the run is ending: no error screen, the loop stops after this turn
        }
    }
    showMessageScreen("CONNECTION OR LOGIN ERROR");
}

BOOL onPostConnect(freerdp* instance)
{
    if (!gdi_init(instance, PIXEL_FORMAT_BGRA32))
        return FALSE;
    rdpContext* context = instance->context;
    AppState& app = *reinterpret_cast<AppContext*>(context)->app;
    context->update->BeginPaint = onBeginPaint;
    context->update->EndPaint = onEndPaint;
    context->update->DesktopResize = onDesktopResize;

    app.screenState = ScreenState::Session;
    app.statusText = "CONNECTED";
    fillRect(app.display.framebuffer, 0, TOP_BAR_HEIGHT, VIEW_WIDTH, VIEW_HEIGHT, 255);
    app.drawTopBar();
    app.display.sendFullUpdate();
    app.display.sendCompleteRefresh();
    TimePoint started = app.now();
    app.display.setRefreshMode(static_cast<int>(RefreshMode::RemoteDesktop));
    app.fullRefreshPending = true;
    app.fullRefreshDeadline = started + FULL_REFRESH_DELAY_NS;
    return TRUE;
}

void onPostDisconnect(freerdp* instance)
{
    if (instance != nullptr)
        gdi_free(instance);
}

BOOL onDesktopResize(rdpContext* context)
{
    UINT32 width = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopWidth);
    UINT32 height = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopHeight);
    return gdi_resize(context->gdi, width, height);
}

DWORD onVerifyChangedCertificate(freerdp*, const char*, UINT16, const char*, const char*, const char*, const char*,
                                 const char*, const char*, const char*, DWORD)
{
    return 0; // a server whose certificate changed is refused
}

void AppState::serviceSession()
{
    if (instance == nullptr)
        return;
    rdpContext* context = instance->context;
    bool alive = freerdp_check_event_handles(context);
    TimePoint started = now();
    for (int checks = 1; alive && checks < MAX_EVENT_CHECKS_PER_TURN && now() - started < MAX_EVENT_WORK_NS; ++checks) {
        if (!eventReady(context))
            break;
        alive = freerdp_check_event_handles(context);
    }
    if (!alive) {
        closeSession();
        display.setRefreshMode(static_cast<int>(RefreshMode::AppScreens));
        showMessageScreen("CONNECTION WAS INTERRUPTED");
        return;
    }
    presentDesktop(false);
    if (fullRefreshPending && now() >= fullRefreshDeadline) {
        display.sendFullUpdate();
        display.sendCompleteRefresh();
        fullRefreshPending = false;
    }
}

void AppState::closeSession()
{
    if (instance == nullptr)
        return;
    freerdp_disconnect(instance);
    freerdp_context_free(instance);
    freerdp_free(instance);
    instance = nullptr;
}

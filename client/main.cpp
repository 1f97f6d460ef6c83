#include <csignal>
#include <cstring>
#include <string.h>

#include "AppState.h"

int main(int argc, char** argv)
{
    std::signal(SIGTERM, onTerminateSignal);
    std::signal(SIGINT, onTerminateSignal);
    std::signal(SIGPIPE, SIG_IGN);

    uint32_t key = static_cast<uint32_t>(getIDFromAppload());
    {
        AppState app(key);
        app.display.setRefreshMode(static_cast<int>(RefreshMode::AppScreens));
        std::memset(app.display.framebuffer, 0xFF, app.display.shmSize);
        g_app.store(&app);

        app.readProfile();
        bool connectRequest = app.parseCommandLine(argc, argv);
        app.chooseFirstScreen(connectRequest);

        app.runLoop();

        app.closeSession();
        if (!app.profile.password.empty())
            explicit_bzero(&app.profile.password[0], app.profile.password.size()); // not elided like memset
        // A signal from here on must not reach the state object that is being destroyed.
        g_app.store(nullptr);
    }
    return 0;
}

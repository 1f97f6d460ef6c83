/*
 * Keeps one shared fuzz state: fuzzApp builds a TestDisplay on its first call and hands back its
 * app each time after, resetViewState puts view and input fields back between inputs, and
 * fuzzProfilePaths makes a temporary profile folder on first use.
 */
#include "FuzzSupport.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "unit/FakeSession.h"

namespace {

// A profile folder under /tmp, removed with everything in it when the process ends.
struct TempProfileFolder {
    ProfilePaths paths;

    TempProfileFolder()
    {
        char folder[] = "/tmp/lumivane-fuzz-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the name must be a writable array.
        if (mkdtemp(folder) == nullptr)
            std::abort();
        paths.configDir = folder;
        paths.appDir = paths.configDir + "/lumivane";
        paths.file = paths.appDir + "/profile";
        paths.tempFile = paths.appDir + "/profile.tmp";
        mkdir(paths.appDir.c_str(), 0700);
    }
    ~TempProfileFolder()
    {
        // Runs when the static folder is destroyed at process end; files go first because rmdir
        // only removes empty directories.
        unlink(paths.file.c_str());
        unlink(paths.tempFile.c_str());
        rmdir(paths.appDir.c_str());
        rmdir(paths.configDir.c_str());
    }
};

} // namespace

AppState& fuzzApp()
{
    static TestDisplay display;
    return *display.app;
}

void resetViewState(AppState& app)
{
    app.shortcutsShown = false;
    // Set back to true so the next input starts with the app still running.
    app.running.store(true);
    app.zoom = 1.0f;
    app.panX = 0;
    app.panY = 0;
    app.touches.clear();
    app.pinching = false;
    app.gestureActive = false;
    app.panTracking = false;
    app.panning = false;
    app.panTouchId = -1;
    app.panStart = PanStart();
    app.pinchStart = PinchStart();
    app.dirty = false;
    app.dirtyRect = EMPTY_DIRTY_RECT;
    app.statusText.clear();
}

const ProfilePaths& fuzzProfilePaths()
{
    static const TempProfileFolder folder;
    return folder.paths;
}

// A stream of display-server records through the input dispatch in every screen state: on the
// connecting screen, in a session (a fake FreeRDP world, with or without its drawing surface, the
// shortcuts panel shown or not) and on the message screen. The FreeRDP input calls are recorded.
//
// Input: byte 0 picks the state, byte 1 the panel and the surface, then 24-byte records. As in the
// poll loop's drain, a record whose type byte is not Input is dropped.
#include <cmath>
#include <memory>

#include "FuzzSupport.h"
#include "FuzzTarget.h"
#include "unit/FakeSession.h"
#include "unit/InputRecorder.h"

namespace {

struct SurfaceSize {
    int width;
    int height;
    int strideBytes;
};

// Surfaces of several sizes, one with a padded stride; made once each and kept.
// Mostly small ones: every view change converts the whole visible part.
constexpr SurfaceSize SURFACES[] = {{64, 48, 0}, {300, 200, 300 * 4 + 36}, {1, 1, 0}, {VIEW_WIDTH, VIEW_HEIGHT, 0}};
constexpr int SURFACE_COUNT = sizeof SURFACES / sizeof SURFACES[0];

FakeSession& sessionFor(AppState& app, int choice, bool withGdi)
{
    static std::unique_ptr<FakeSession> sessions[SURFACE_COUNT + 1];
    int slot = withGdi ? choice : SURFACE_COUNT;
    if (!sessions[slot]) {
        const SurfaceSize& s = SURFACES[choice];
        sessions[slot] = std::make_unique<FakeSession>(app, withGdi, s.width, s.height, s.strideBytes);
        // A pattern, so that conversions write something.
        for (int y = 0; y < s.height && withGdi; y += 7)
            for (int x = 0; x < s.width; x += 5)
                sessions[slot]->setPixel(x, y, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0x80);
    }
    return *sessions[slot];
}

// The view never leaves the desktop and the zoom stays between 1 and 3.
void checkView(const AppState& app)
{
    FUZZ_CHECK(app.zoom >= 1.0f && app.zoom <= 3.0f);
    const float upperX = static_cast<float>(VIEW_WIDTH) - static_cast<float>(VIEW_WIDTH) / app.zoom;
    const float upperY = static_cast<float>(VIEW_HEIGHT) - static_cast<float>(VIEW_HEIGHT) / app.zoom;
    FUZZ_CHECK(app.panX >= 0.0f && app.panX <= std::max(upperX, 0.0f));
    FUZZ_CHECK(app.panY >= 0.0f && app.panY <= std::max(upperY, 0.0f));
    if (app.dirty) {
        const DirtyRect& r = app.dirtyRect;
        FUZZ_CHECK(r.x0 >= 0 && r.x0 <= r.x1 && r.x1 <= VIEW_WIDTH);
        FUZZ_CHECK(r.y0 >= 0 && r.y0 <= r.y1 && r.y1 <= VIEW_HEIGHT);
    }
}

// Clicks land on the desktop and every key has a scancode.
void checkInputCalls()
{
    for (const InputCall& call : recordedInput()) {
        if (call.kind == InputCallKind::Mouse) {
            FUZZ_CHECK(call.x < VIEW_WIDTH && call.y < VIEW_HEIGHT);
        } else if (call.kind == InputCallKind::Keyboard) {
            FUZZ_CHECK((call.code & 0xFF) != 0);
        }
    }
}

} // namespace

FUZZ_TARGET(display_input)
{
    if (size < 2)
        return 0;
    AppState& app = fuzzApp();
    resetViewState(app);
    clearRecordedInput();

    const ScreenState states[] = {ScreenState::Connecting, ScreenState::Session, ScreenState::Session,
                                  ScreenState::Message};
    const int pick = data[0] % 4;
    app.screenState = states[pick];
    app.shortcutsShown = (data[1] & 1) != 0;
    app.instance = nullptr;
    if (app.screenState == ScreenState::Session)
        app.instance = sessionFor(app, (data[1] >> 1) % SURFACE_COUNT, pick == 1).instance;

    for (size_t offset = 2; offset + QTFB_MESSAGE_SIZE <= size; offset += QTFB_MESSAGE_SIZE) {
        QtfbMessage message;
        std::memcpy(message.bytes, data + offset, QTFB_MESSAGE_SIZE);
        if (message.type() != static_cast<uint8_t>(QtfbMessageType::Input))
            continue;
        app.handleInput(message);
        FUZZ_CHECK(app.screenState == states[pick]);
        checkView(app);
    }
    if (app.screenState != ScreenState::Session)
        FUZZ_CHECK(recordedInput().empty());
    checkInputCalls();

    app.instance = nullptr;
    resetViewState(app);
    return 0;
}

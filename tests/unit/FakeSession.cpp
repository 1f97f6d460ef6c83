#include "FakeSession.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The clock starts at a fixed nonzero time and is atomic, so a test thread and any other thread
// reading it never race.
std::atomic<TimePoint> fakeNow {1000000000000};

constexpr uint8_t FENCE_TYPE = 0xEE; // no qtfb record type; only the fixture sends it

} // namespace

TimePoint fakeClock()
{
    return fakeNow.load();
}

void setFakeTime(TimePoint t)
{
    fakeNow.store(t);
}

void advanceFakeTime(int64_t ns)
{
    fakeNow.fetch_add(ns);
}

std::unique_ptr<AppState> makeTestApp(QtfbStandin& standin)
{
    return std::make_unique<AppState>(static_cast<uint32_t>(standin.shmId()), fakeClock,
                                      standin.socketPath().c_str());
}

std::array<uint8_t, 24> updateRecordBytes(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // Byte 0 is the record type and bytes 1 to 3 stay zero; five little-endian int32 fields follow
    // at offset 4: a constant 1, then x, y, w and h, filling all 24 bytes. For example, x = 0x0102
    // puts 0x02 at byte 8 and 0x01 at byte 9.
    std::array<uint8_t, 24> bytes {};
    bytes[0] = 1; // Update
    const int32_t fields[5] = {1, x, y, w, h};
    for (int f = 0; f < 5; ++f)
        for (int i = 0; i < 4; ++i)
            bytes[4 + 4 * f + i] = static_cast<uint8_t>(static_cast<uint32_t>(fields[f]) >> (8 * i));
    return bytes;
}

namespace {

std::string makeFolder()
{
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char path[] = "/tmp/lumivane-test-XXXXXX";
    if (mkdtemp(path) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return path;
}

QtfbStandinOptions standinOptions(const std::string& folder)
{
    QtfbStandinOptions options;
    options.socketPath = folder + "/qtfb.sock";
    return options;
}

} // namespace

// Members are built in declaration order, folder then standin then app, and each one uses the one
// before it.
TestDisplay::TestDisplay()
    : folder(makeFolder()),
      standin(standinOptions(folder)),
      app(makeTestApp(standin))
{
}

TestDisplay::~TestDisplay()
{
    // The app goes first so its connection is closed before the socket file is unlinked; rmdir
    // succeeds only once the folder is empty.
    app.reset();
    unlink(standin.socketPath().c_str());
    rmdir(folder.c_str());
}

std::vector<ReceivedRecord> TestDisplay::takeRecords()
{
    // The socket keeps datagrams in order: once the fence has arrived, everything sent before it has.
    ++fences;
    // The running fence count sits at offset 4, so each fence differs from every earlier one and
    // an old fence cannot satisfy this wait.
    uint8_t fence[24] {};
    fence[0] = FENCE_TYPE;
    std::memcpy(fence + 4, &fences, sizeof fences);
    if (send(app->display.socketFd, fence, sizeof fence, MSG_NOSIGNAL) != sizeof fence)
        throw std::runtime_error("fence send failed");
    auto isFence = [&](const ReceivedRecord& r) {
        return r.length == 24 && std::memcmp(r.bytes.data(), fence, sizeof fence) == 0;
    };
    // Waits up to 5000 ms until the newest logged record is exactly this call's fence.
    bool arrived = standin.waitUntil(
        [&](const std::vector<ReceivedRecord>& all) { return !all.empty() && isFence(all.back()); }, 5000);
    if (!arrived)
        throw std::runtime_error("fence record did not arrive");

    std::vector<ReceivedRecord> all = standin.records();
    std::vector<ReceivedRecord> result;
    // Skips what earlier calls returned, plus the Init record because taken starts at 1. Any
    // 24-byte record whose first byte is FENCE_TYPE counts as a fence and is dropped.
    for (size_t i = taken; i < all.size(); ++i)
        if (!(all[i].length == 24 && all[i].bytes[0] == FENCE_TYPE))
            result.push_back(all[i]);
    taken = all.size();
    return result;
}

uint16_t TestDisplay::pixel(int x, int y) const
{
    // The framebuffer is row-major with SCREEN_WIDTH pixels per row; nothing is bounds-checked, so
    // x and y must be on screen.
    return app->display.framebuffer[static_cast<size_t>(y) * SCREEN_WIDTH + x];
}

FakeSession::FakeSession(AppState& owner, bool withGdi, int width, int height, int strideBytes)
    : app(owner)
{
    // calloc zero-fills, so every pointer the fake does not set stays null.
    instance = static_cast<freerdp*>(calloc(1, sizeof(freerdp)));
    auto* appContext = static_cast<AppContext*>(calloc(1, sizeof(AppContext)));
    input = static_cast<rdpInput*>(calloc(1, sizeof(rdpInput)));
    if (instance == nullptr || appContext == nullptr || input == nullptr)
        throw std::bad_alloc();
    context = &appContext->context;
    appContext->app = &app;
    instance->context = context;
    context->instance = instance;
    context->input = input;
    input->context = context;

    if (withGdi) {
        gdi = static_cast<rdpGdi*>(calloc(1, sizeof(rdpGdi)));
        auto* primary = static_cast<gdiBitmap*>(calloc(1, sizeof(gdiBitmap)));
        auto* hdc = static_cast<GDI_DC*>(calloc(1, sizeof(GDI_DC)));
        window = static_cast<GDI_WND*>(calloc(1, sizeof(GDI_WND)));
        if (gdi == nullptr || primary == nullptr || hdc == nullptr || window == nullptr)
            throw std::bad_alloc();
        window->invalid = static_cast<GDI_RGN*>(calloc(1, sizeof(GDI_RGN)));
        // cinvalid starts with room for 32 rectangles; appendInvalid doubles it as needed.
        window->count = 32;
        window->cinvalid = static_cast<GDI_RGN*>(calloc(window->count, sizeof(GDI_RGN)));
        if (window->invalid == nullptr || window->cinvalid == nullptr)
            throw std::bad_alloc();
        // invalid starts empty, so the first non-empty rectangle replaces it rather than being
        // merged into it.
        window->invalid->null = TRUE;
        hdc->hwnd = window;
        primary->hdc = hdc;
        gdi->primary = primary;
        gdi->hdc = hdc;
        gdi->context = context;
        gdi->dstFormat = PIXEL_FORMAT_BGRA32;
        context->gdi = gdi;
        resize(width, height, strideBytes);
    }
    app.instance = instance;
}

FakeSession::~FakeSession()
{
    // Cleared only if no later FakeSession has taken the app's instance in the meantime.
    if (app.instance == instance)
        app.instance = nullptr;
    if (gdi != nullptr) {
        free(window->invalid);
        free(window->cinvalid);
        free(window);
        // primary->hdc is the same allocation as gdi->hdc, so it is freed just once.
        free(gdi->primary->hdc);
        free(gdi->primary);
        free(gdi->primary_buffer);
        free(gdi);
    }
    free(input);
    free(context); // the AppContext begins with the rdpContext
    free(instance);
}

void FakeSession::resize(int width, int height, int strideBytes)
{
    if (gdi == nullptr)
        return;
    // With width 10 and strideBytes 0 the stride is 40; a negative width or height counts as 0.
    size_t stride = strideBytes > 0 ? static_cast<size_t>(strideBytes) : static_cast<size_t>(std::max(width, 0)) * 4;
    size_t rows = static_cast<size_t>(std::max(height, 0));
    free(gdi->primary_buffer);
    // At least one byte is asked for, so a 0 x 0 surface still gets a buffer.
    gdi->primary_buffer = static_cast<BYTE*>(calloc(std::max<size_t>(stride * rows, 1), 1));
    if (gdi->primary_buffer == nullptr)
        throw std::bad_alloc();
    gdi->width = width;
    gdi->height = height;
    gdi->stride = static_cast<UINT32>(stride);
}

void FakeSession::setPixel(int x, int y, uint8_t r, uint8_t g, uint8_t b)
{
    if (gdi == nullptr || x < 0 || y < 0 || x >= gdi->width || y >= gdi->height)
        return;
    // Pixels are stored in BGRA order: byte 0 is blue and byte 3 is alpha.
    BYTE* p = gdi->primary_buffer + static_cast<size_t>(y) * gdi->stride + static_cast<size_t>(x) * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0xFF;
}

void FakeSession::fill(uint8_t r, uint8_t g, uint8_t b)
{
    if (gdi == nullptr)
        return;
    for (int y = 0; y < gdi->height; ++y)
        for (int x = 0; x < gdi->width; ++x)
            setPixel(x, y, r, g, b);
}

BOOL FakeSession::beginPaint()
{
    // Nothing is reset here besides what the callback does: FreeRDP 3.10 leaves ninvalid as it
    // was, and this fake does not even mark invalid empty.
    return onBeginPaint(context);
}

void FakeSession::appendInvalid(int x, int y, int w, int h)
{
    if (window == nullptr)
        return;
    // For example, with count 32 and ninvalid 32 the array grows to 64 entries before the append.
    if (window->ninvalid + 1 > static_cast<INT32>(window->count)) {
        UINT32 count = window->count * 2;
        auto* grown = static_cast<GDI_RGN*>(realloc(window->cinvalid, count * sizeof(GDI_RGN)));
        if (grown == nullptr)
            throw std::bad_alloc();
        window->cinvalid = grown;
        window->count = count;
    }
    // Each rectangle is logged in cinvalid, even an empty one; only the bounding box below skips
    // empty ones.
    GDI_RGN& added = window->cinvalid[window->ninvalid++];
    added = GDI_RGN {};
    added.x = x;
    added.y = y;
    added.w = w;
    added.h = h;
    if (w <= 0 || h <= 0)
        return;
    GDI_RGN& invalid = *window->invalid;
    if (invalid.null) {
        invalid.x = x;
        invalid.y = y;
        invalid.w = w;
        invalid.h = h;
        invalid.null = FALSE;
        return;
    }
    // Union of the two boxes: invalid (0,0,10,10) plus (20,5,5,5) gives left 0, top 0, right 25,
    // bottom 15, so w 25 and h 15.
    int left = std::min(invalid.x, x);
    int top = std::min(invalid.y, y);
    int right = std::max(invalid.x + invalid.w, x + w);
    int bottom = std::max(invalid.y + invalid.h, y + h);
    invalid.x = left;
    invalid.y = top;
    invalid.w = right - left;
    invalid.h = bottom - top;
}

BOOL FakeSession::endPaint()
{
    return onEndPaint(context);
}

void FakeSession::paint(const std::vector<std::array<int, 4>>& rects)
{
    if (!beginPaint())
        return; // FreeRDP draws nothing of a batch whose BeginPaint failed
    for (const auto& r : rects)
        appendInvalid(r[0], r[1], r[2], r[3]);
    endPaint();
}

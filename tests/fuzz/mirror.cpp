// Damage rectangles, zoom and pan through markDirty and the conversion, on a surface of any size
// and stride allocated to its exact extent, into a framebuffer allocated to its exact size, so
// that any read or write outside them is reported. Where the view's numbers are in the range the
// program produces, the result must equal the step-by-step reference conversion pixel for pixel.
#include <cmath>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "FuzzTarget.h"
#include "client/Mirror.h"
#include "unit/ReferenceConversion.h"

namespace {


float takeFloat(ByteReader& in)
{
    // Either any bit pattern (NaN, infinities, huge values) or a value in the usual range.
    uint8_t mode = in.take<uint8_t>();
    if (mode & 1)
        return in.take<float>();
    return static_cast<float>(in.take<int16_t>()) / 8.0f;
}

// Numbers for which the reference's plain conversions to int are defined.
bool ordinary(float zoom, float panX, float panY, const DirtyRect& dirty)
{
    const int32_t far = 1 << 24;
    auto near = [&](int32_t v) { return v > -far && v < far; };
    return zoom >= 0.125f && zoom <= 8.0f && std::fabs(panX) <= 8192.0f && std::fabs(panY) <= 8192.0f &&
           near(dirty.x0) && near(dirty.y0) && near(dirty.x1) && near(dirty.y1);
}

} // namespace

FUZZ_TARGET(mirror)
{
    ByteReader in(data, size);
    // Surface geometry: small, medium and large sizes; a stride that may be too short (refused).
    const uint8_t sizeClass = in.take<uint8_t>();
    const int32_t limit = sizeClass % 3 == 0 ? 64 : sizeClass % 3 == 1 ? 600 : 2100;
    const int32_t width = static_cast<int32_t>(in.range(0, limit));
    const int32_t height = static_cast<int32_t>(in.range(0, limit));
    const int64_t strideSigned = int64_t(width) * 4 + in.range(-8, 64);
    const uint32_t stride = static_cast<uint32_t>(std::max<int64_t>(strideSigned, 0));

    // The surface ends right after its last pixel. Rows are cut from a random pool at shifting
    // offsets, so that neighbouring pixels and rows differ.
    const size_t surfaceBytes = height > 0 && width > 0 ? size_t(height - 1) * stride + size_t(width) * 4 : 1;
    std::vector<uint8_t> surface(surfaceBytes);
    static std::vector<uint8_t> pool;
    if (pool.empty()) {
        pool.resize(2 * 8400 + 4096);
        uint32_t seed = 2463534242u;
        for (uint8_t& byte : pool) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            byte = static_cast<uint8_t>(seed);
        }
    }
    const size_t shift = in.take<uint16_t>();
    for (size_t offset = 0, row = 0; offset < surfaceBytes; offset += std::max<size_t>(stride, 1), ++row) {
        size_t n = std::min<size_t>(std::max<size_t>(stride, 1), surfaceBytes - offset);
        std::memcpy(surface.data() + offset, pool.data() + (shift + row * 4099) % 4096,
                    std::min<size_t>(n, pool.size() - 4096));
    }

    // Damage through markDirty, or a raw rectangle.
    AppState& app = fuzzApp();
    resetViewState(app);
    const int rects = static_cast<int>(in.range(0, 6));
    for (int i = 0; i < rects; ++i) {
        int32_t x = in.take<int32_t>(), y = in.take<int32_t>(), w = in.take<int32_t>(), h = in.take<int32_t>();
        markDirty(app, x, y, w, h);
        if (app.dirty) {
            const DirtyRect& r = app.dirtyRect;
            FUZZ_CHECK(r.x0 >= 0 && r.x0 < r.x1 && r.x1 <= VIEW_WIDTH);
            FUZZ_CHECK(r.y0 >= 0 && r.y0 < r.y1 && r.y1 <= VIEW_HEIGHT);
        }
    }
    DirtyRect dirty = app.dirtyRect;
    if (in.flag())
        dirty = DirtyRect {in.take<int32_t>(), in.take<int32_t>(), in.take<int32_t>(), in.take<int32_t>()};

    const float zoom = takeFloat(in);
    const float panX = takeFloat(in);
    const float panY = takeFloat(in);

    // Exactly one framebuffer's pixels, reused between runs.
    static std::unique_ptr<uint16_t[]> framebuffer(new uint16_t[FRAMEBUFFER_PIXELS]);
    static std::unique_ptr<uint16_t[]> expected(new uint16_t[FRAMEBUFFER_PIXELS]);
    std::fill(framebuffer.get(), framebuffer.get() + FRAMEBUFFER_PIXELS, MARKER);

    const ChangedBox box = convertDesktop(width > 0 ? surface.data() : nullptr, width, height, stride, zoom, panX,
                                          panY, dirty, framebuffer.get());
    const bool changed = box.x1 > box.x0 && box.y1 > box.y0;
    if (changed)
        FUZZ_CHECK(box.x0 >= 0 && box.x1 <= VIEW_WIDTH && box.y0 >= 0 && box.y1 <= VIEW_HEIGHT);
    for (size_t i = 0; i < size_t(TOP_BAR_HEIGHT) * SCREEN_WIDTH; ++i)
        FUZZ_CHECK(framebuffer[i] == MARKER); // the bar is never written

    if (width > 0 && height > 0 && stride / 4 >= uint32_t(width) && ordinary(zoom, panX, panY, dirty)) {
        std::fill(expected.get(), expected.get() + FRAMEBUFFER_PIXELS, MARKER);
        const ChangedBox reference =
            referenceConvert(surface.data(), width, height, stride, zoom, panX, panY, dirty, expected.get());
        const bool referenceChanged = reference.x1 > reference.x0 && reference.y1 > reference.y0;
        FUZZ_CHECK(changed == referenceChanged);
        if (changed)
            FUZZ_CHECK(box.x0 == reference.x0 && box.y0 == reference.y0 && box.x1 == reference.x1 &&
                       box.y1 == reference.y1);
        FUZZ_CHECK(std::memcmp(framebuffer.get(), expected.get(), FRAMEBUFFER_PIXELS * 2) == 0);
    } else if (!(width > 0 && height > 0 && stride / 4 >= uint32_t(width))) {
        FUZZ_CHECK(!changed); // a surface that cannot exist is refused
    }

    // The view kept inside the desktop for any zoom and pan.
    app.zoom = zoom;
    app.panX = panX;
    app.panY = panY;
    app.clampPan();
    FUZZ_CHECK(app.panX >= 0.0f && app.panY >= 0.0f);
    resetViewState(app);
    return 0;
}

// drawText and drawButton at any position, text scales 1 to 9, into a framebuffer allocated to
// its exact size, so that any write outside the screen is reported. Text must come out exactly as
// its pixel-by-pixel definition draws it.
#include <map>
#include <memory>

#include "FuzzSupport.h"
#include "FuzzTarget.h"
#include "draw/Font.h"
#include "draw/Grey.h"
#include "display/Screen.h"

namespace {


// A position: anywhere an int reaches, or near the screen.
int32_t takePosition(ByteReader& in)
{
    uint8_t mode = in.take<uint8_t>();
    if (mode & 1)
        return in.take<int32_t>();
    return static_cast<int32_t>(in.range(-200, 2100));
}

// Text as its definition reads, pixel by pixel: each set glyph bit is a scale x scale block at
// (x + 6 * scale * i + column * scale, y + row * scale), each pixel written only on the screen.
void referenceText(uint16_t* fb, int32_t x, int32_t y, const std::string& text, int scale, uint8_t grey)
{
    const std::map<uint8_t, Glyph>& glyphs = fontGlyphs();
    for (size_t i = 0; i < text.size(); ++i) {
        auto found = glyphs.find(static_cast<uint8_t>(text[i]));
        if (found == glyphs.end())
            continue;
        for (int row = 0; row < 7; ++row)
            for (int column = 0; column < 5; ++column) {
                if (!(found->second[row] >> (4 - column) & 1))
                    continue;
                for (int64_t dy = 0; dy < scale; ++dy)
                    for (int64_t dx = 0; dx < scale; ++dx) {
                        int64_t px = x + 6LL * scale * int64_t(i) + int64_t(column) * scale + dx;
                        int64_t py = y + int64_t(row) * scale + dy;
                        if (px >= 0 && px < SCREEN_WIDTH && py >= 0 && py < SCREEN_HEIGHT)
                            fb[py * SCREEN_WIDTH + px] = greyToRgb565(grey);
                    }
            }
    }
}

} // namespace

FUZZ_TARGET(draw)
{
    static std::unique_ptr<uint16_t[]> framebuffer(new uint16_t[FRAMEBUFFER_PIXELS]);
    uint16_t* fb = framebuffer.get();
    std::fill(fb, fb + FRAMEBUFFER_PIXELS, MARKER);

    ByteReader in(data, size);
    const bool button = in.flag();
    const int32_t x = takePosition(in);
    const int32_t y = takePosition(in);
    if (!button) {
        const int scale = static_cast<int>(in.range(1, 9));
        const uint8_t grey = in.take<uint8_t>();
        const std::string text = in.bytes(300);
        drawText(fb, x, y, text.data(), text.size(), scale, grey);
        static std::unique_ptr<uint16_t[]> expected(new uint16_t[FRAMEBUFFER_PIXELS]);
        std::fill(expected.get(), expected.get() + FRAMEBUFFER_PIXELS, MARKER);
        referenceText(expected.get(), x, y, text, scale, grey);
        FUZZ_CHECK(std::memcmp(fb, expected.get(), FRAMEBUFFER_PIXELS * 2) == 0);
        return 0;
    }
    // Buttons: sizes up to twice the screen, labels of any bytes. The program's buttons have fixed
    // places; their edges (x + w, y + h) are kept within int, which the frame's sums need.
    if (std::abs(int64_t(x)) > (1 << 30) || std::abs(int64_t(y)) > (1 << 30))
        return 0;
    const int32_t w = static_cast<int32_t>(in.range(-100, 2 * SCREEN_WIDTH));
    const int32_t h = static_cast<int32_t>(in.range(-100, 2 * SCREEN_HEIGHT));
    const bool dark = in.flag();
    const std::string label = in.bytes(64);
    drawButton(fb, x, y, w, h, label, dark);
    return 0;
}

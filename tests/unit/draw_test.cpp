// Grey packing, clipped rectangles and frames, the built-in font and buttons.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "display/Screen.h"
#include "draw/Font.h"
#include "draw/Grey.h"

namespace {

// painted() counts every pixel that differs from this value as drawn, so it must differ from every
// packed grey, black 0x0000 included.
constexpr uint16_t MARK = 0x1234; // a value no grey packs to

// A screen-sized, row-major framebuffer with SCREEN_WIDTH pixels per row, filled with MARK so that
// a drawing call can be checked by which pixels it changed.
struct Canvas {
    std::vector<uint16_t> pixels = std::vector<uint16_t>(size_t(SCREEN_WIDTH) * SCREEN_HEIGHT, MARK);
    uint16_t* fb() { return pixels.data(); }
    // No bounds check: callers pass only on-screen coordinates.
    uint16_t at(int x, int y) const { return pixels[size_t(y) * SCREEN_WIDTH + x]; }

    // Every pixel that no longer holds MARK, as (x, y).
    std::set<std::pair<int, int>> painted() const
    {
        std::set<std::pair<int, int>> result;
        for (int y = 0; y < SCREEN_HEIGHT; ++y)
            for (int x = 0; x < SCREEN_WIDTH; ++x)
                if (at(x, y) != MARK)
                    result.insert({x, y});
        return result;
    }
};

// Empty when x1 < x0 or y1 < y0; rectangle(5, 6, 6, 8) is the 2 by 3 block at columns 5-6 and rows
// 6-8.
std::set<std::pair<int, int>> rectangle(int x0, int y0, int x1, int y1) // x1, y1 inclusive
{
    std::set<std::pair<int, int>> result;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            result.insert({x, y});
    return result;
}

// The length is passed explicitly, so drawText sees every byte, including bytes with no glyph.
void text(Canvas& canvas, int x, int y, const std::string& s, int scale, uint8_t grey)
{
    drawText(canvas.fb(), x, y, s.data(), s.size(), scale, grey);
}

// Bounding box {minX, minY, maxX, maxY} of the pixels holding value.
std::array<int, 4> boxOf(const Canvas& canvas, uint16_t value)
{
    // Starts inverted, so a value that is never found gives back {SCREEN_WIDTH, SCREEN_HEIGHT, -1,
    // -1}.
    std::array<int, 4> box {SCREEN_WIDTH, SCREEN_HEIGHT, -1, -1};
    for (int y = 0; y < SCREEN_HEIGHT; ++y)
        for (int x = 0; x < SCREEN_WIDTH; ++x)
            if (canvas.at(x, y) == value)
                box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
    return box;
}

} // namespace

// Red and blue take the grey's top five bits and green its top six: 30 is 00011110, giving 00011,
// 000111, 00011, which is 0x18E3. 248 and 250 share their top six bits, so both give 0xFFDF.
TEST(Grey, PacksTopBitsIntoRgb565)
{
    struct Case {
        uint8_t grey;
        uint16_t pixel;
    } cases[] = {{0, 0x0000}, {30, 0x18E3}, {70, 0x4228}, {80, 0x528A}, {128, 0x8410},
                 {245, 0xF7BE}, {248, 0xFFDF}, {250, 0xFFDF}, {255, 0xFFFF}};
    for (const Case& c : cases)
        EXPECT_EQ(greyToRgb565(c.grey), c.pixel) << int(c.grey);
}

// The cases imply a 1404 by 1872 screen, since x 1404 and y 1872 lie just past the last column and
// row. A 10 by 10 rectangle at (1400, 1870) keeps only 4 columns and 2 rows.
TEST(FillRect, ClipsToTheScreen)
{
    struct Case {
        int x, y, w, h;
        std::set<std::pair<int, int>> expected;
    } cases[] = {
        {10, 10, 0, 5, {}},
        {10, 10, 5, -1, {}},
        {1404, 0, 10, 10, {}},
        {0, 1872, 10, 10, {}},
        {-10, 0, 100, 10, rectangle(0, 0, 99, 9)}, // the origin moves, the width stays
        {1400, 1870, 10, 10, rectangle(1400, 1870, 1403, 1871)},
        {5, 6, 2, 3, rectangle(5, 6, 6, 8)},
    };
    // Each case gets a fresh canvas, so painted() reports only that case's pixels; grey 0 packs to
    // 0x0000, which differs from MARK.
    for (const Case& c : cases) {
        Canvas canvas;
        fillRect(canvas.fb(), c.x, c.y, c.w, c.h, 0);
        EXPECT_EQ(canvas.painted(), c.expected) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

TEST(FillRect, WholeScreenWhite)
{
    Canvas canvas;
    // Grey 255 packs to 0xFFFF; the ASSERT in the loop stops at the first wrong pixel rather than
    // reporting millions of them.
    fillRect(canvas.fb(), 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, 255);
    for (uint16_t p : canvas.pixels)
        ASSERT_EQ(p, 0xFFFF);
}

TEST(DrawFrame, PaintsTheInsideBorderOnly)
{
    Canvas canvas;
    // The thickness is laid inside the 100 by 50 rectangle: rows 0-3 and 46-49 and columns 0-3 and
    // 96-99, with the interior left untouched.
    drawFrame(canvas.fb(), 0, 0, 100, 50, 0, 4);
    std::set<std::pair<int, int>> expected = rectangle(0, 0, 99, 3);
    for (const auto& p : rectangle(0, 46, 99, 49))
        expected.insert(p);
    for (const auto& p : rectangle(0, 0, 3, 49))
        expected.insert(p);
    for (const auto& p : rectangle(96, 0, 99, 49))
        expected.insert(p);
    EXPECT_EQ(canvas.painted(), expected);

    Canvas thick;
    // In an 8 by 6 frame of thickness 4, top rows 10-13 overlap bottom rows 12-15, and columns
    // 10-13 overlap 14-17, so the whole rectangle is painted.
    drawFrame(thick.fb(), 10, 10, 8, 6, 0, 4);
    EXPECT_EQ(thick.painted(), rectangle(10, 10, 17, 15)) << "thickness of half the size covers it all";
}

TEST(Font, HasExactlyTheSeventyGlyphs)
{
    // The list holds 8 symbols, 10 digits and 26 letters of each case, 70 in all, so with the size
    // check the map holds these and nothing else. Building std::string from the literal stops at
    // its terminating NUL, so no zero byte is looked up.
    const auto& glyphs = fontGlyphs();
    EXPECT_EQ(glyphs.size(), 70u);
    for (char c : std::string(" -.:/_*@0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"))
        EXPECT_EQ(glyphs.count(static_cast<uint8_t>(c)), 1u) << c;
    for (char c : std::string("+%!?,"))
        EXPECT_EQ(glyphs.count(static_cast<uint8_t>(c)), 0u) << c;
    // Every row byte keeps its top three bits clear, so a glyph is at most five pixels wide.
    for (const auto& entry : glyphs)
        for (uint8_t row : entry.second)
            EXPECT_EQ(row & 0xE0, 0) << entry.first;
}

TEST(DrawText, LetterAAtScaleOne)
{
    Canvas canvas;
    // At scale 1 each glyph pixel is one screen pixel: A spans columns 0-4 and rows 0-6, with a
    // full crossbar on row 3.
    text(canvas, 0, 0, "A", 1, 0);
    std::set<std::pair<int, int>> expected = {{1, 0}, {2, 0}, {3, 0}, {0, 1}, {4, 1}, {0, 2}, {4, 2}};
    for (int x = 0; x <= 4; ++x)
        expected.insert({x, 3});
    for (int y = 4; y <= 6; ++y) {
        expected.insert({0, y});
        expected.insert({4, y});
    }
    EXPECT_EQ(canvas.painted(), expected);
    EXPECT_EQ(canvas.at(1, 0), 0x0000);
}

TEST(DrawText, ScaleTwoPaintsBlocksAndAdvancesTwelve)
{
    Canvas canvas;
    // At scale 2 each glyph pixel becomes a 2 by 2 block, so A's top row at glyph columns 1-3
    // covers screen columns 2-7 on rows 0 and 1. The advance is six glyph columns times the scale,
    // 12, so the second cell's column 13 stays MARK and column 14 is painted.
    text(canvas, 0, 0, "AA", 2, 0);
    EXPECT_EQ(canvas.at(1, 0), MARK);
    for (int x = 2; x <= 7; ++x) {
        EXPECT_EQ(canvas.at(x, 0), 0x0000);
        EXPECT_EQ(canvas.at(x, 1), 0x0000);
    }
    EXPECT_EQ(canvas.at(8, 0), MARK);
    EXPECT_EQ(canvas.at(12 + 2, 0), 0x0000) << "the second character starts at column 12";
    EXPECT_EQ(canvas.at(12 + 1, 0), MARK);
}

TEST(DrawText, BytesWithoutGlyphLeaveTheirCellAndAdvance)
{
    Canvas withPlus, withSpace;
    // '+' has no glyph, so it paints nothing but advances like the space; at scale 3 its cell,
    // index 4, is 18 columns wide and 21 rows high.
    text(withPlus, 10, 10, "CTRL+C", 3, 0);
    text(withSpace, 10, 10, "CTRL C", 3, 0);
    EXPECT_EQ(withPlus.pixels, withSpace.pixels);
    for (const auto& p : rectangle(10 + 4 * 18, 10, 10 + 5 * 18 - 1, 10 + 20))
        EXPECT_EQ(withPlus.at(p.first, p.second), MARK);
    Canvas empty;
    text(empty, 10, 10, "", 4, 0);
    EXPECT_TRUE(empty.painted().empty());
}

TEST(DrawText, ClipsPixelByPixelAtEveryEdge)
{
    Canvas left;
    // A's glyph column 3 is set on rows 0 and 3, and its column 4 on rows 1 to 6.
    text(left, -3, 0, "A", 1, 0);
    // Only columns left of 0 are lost: the glyph's column 3 lands on screen column 0, column 4 on 1.
    EXPECT_EQ(left.painted(), (std::set<std::pair<int, int>> {{0, 0}, {0, 3}, {1, 1}, {1, 2}, {1, 3}, {1, 4},
                                                              {1, 5}, {1, 6}}));

    Canvas right;
    // At scale 2 only glyph column 0 and rows 0-1 fit, on screen columns 1400-1401 and rows
    // 1868-1871. H's empty column 1 leaves column 1402 unpainted, and the second H at column 1412
    // is wholly off screen.
    text(right, 1400, 1868, "HH", 2, 0); // H: columns 0 and 4 on every row, row 3 full
    for (const auto& p : right.painted()) {
        EXPECT_LE(p.first, 1403);
        EXPECT_LE(p.second, 1871);
    }
    EXPECT_EQ(right.at(1400, 1868), 0x0000);
    EXPECT_EQ(right.at(1401, 1871), 0x0000);
    EXPECT_EQ(right.at(1402, 1868), MARK);

    Canvas far;
    // 200 W cells 54 pixels wide starting at -100000 end at -89200, so neither call reaches the
    // screen.
    text(far, -100000, -100000, std::string(200, 'W'), 9, 0);
    text(far, 1000000, 0, "W", 9, 0);
    EXPECT_TRUE(far.painted().empty());
}

TEST(DrawButton, FaceFrameAndCentredLabel)
{
    // The label is centred using 6 * scale pixels per character by 7 * scale rows. CLOSE at scale
    // 4 is 120 by 28, so in a 174 by 70 button it starts at 1220 + 27 = 1247 and 10 + 21 = 31. In
    // the 101 by 25 button the offsets -19 / 2 and -3 / 2 come out as -9 and -2.
    struct Case {
        int x, y, w, h;
        std::string label;
        bool dark;
        int labelX, labelY; // top-left of the label's first character cell
    } cases[] = {
        {1220, 10, 174, 70, "CLOSE", true, 1247, 31},
        {930, 10, 270, 70, "SHORTCUTS", false, 984, 34},
        {926, 497, 406, 145, "CTRL+ALT+DEL", false, 1021, 559},
        {100, 100, 101, 25, "CLOSE", false, 100 - 9, 100 - 2}, // rounds toward zero, then down
        {100, 100, 300, 80, "ABCDEFGH", false, 100 + (300 - 192) / 2, 100 + (80 - 28) / 2},
    };
    for (const Case& c : cases) {
        Canvas canvas;
        drawButton(canvas.fb(), c.x, c.y, c.w, c.h, c.label, c.dark);
        // Grey 30 for a dark face and 248 for a light one, packed as in the Grey cases.
        uint16_t face = c.dark ? 0x18E3 : 0xFFDF;
        EXPECT_EQ(canvas.at(c.x, c.y), 0x0000) << c.label;
        // x + 3 is the innermost column of the 4-pixel frame, and x + 4, y + 4 is the first face
        // pixel inside it.
        EXPECT_EQ(canvas.at(c.x + 3, c.y + c.h / 2), 0x0000) << c.label;
        EXPECT_EQ(canvas.at(c.x + 4, c.y + 4), face) << c.label;

        // The expected label drawn alone at the expected place, on the button's face.
        int scale = c.label.size() > 8 ? 3 : 4;
        Canvas expected;
        // Labels longer than eight characters use scale 3, others scale 4. The expected canvas
        // repeats the layers in order (face, frame, then label), so the label overwrites the frame
        // wherever they meet, as in the 101 by 25 case.
        fillRect(expected.fb(), c.x, c.y, c.w, c.h, c.dark ? 30 : 248);
        drawFrame(expected.fb(), c.x, c.y, c.w, c.h, 0, 4);
        // Light text on a dark face, black text on a light one.
        text(expected, c.labelX, c.labelY, c.label, scale, c.dark ? 255 : 0);
        EXPECT_EQ(canvas.pixels, expected.pixels) << c.label;
    }
}

TEST(DrawButton, EmptyLabelDrawsFaceAndFrameOnly)
{
    Canvas canvas;
    // With no label only the 50 by 40 button is painted, and the light face is what the 4-pixel
    // frame leaves: columns 14-55 and rows 14-45.
    drawButton(canvas.fb(), 10, 10, 50, 40, "", false);
    EXPECT_EQ(canvas.painted(), rectangle(10, 10, 59, 49));
    EXPECT_EQ(boxOf(canvas, 0xFFDF), (std::array<int, 4> {14, 14, 55, 45}));
}

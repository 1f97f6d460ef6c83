#include "QtfbStandin.h"

#include <csetjmp>
#include <cstdio>
#include <png.h>

namespace {

uint8_t expand5(unsigned v)
{
    // Copies the top bits into the empty low bits so the full range is reached: 31 gives 248 | 7 =
    // 255, 16 gives 128 | 4 = 132, and 0 stays 0.
    return static_cast<uint8_t>(v << 3 | v >> 2);
}

uint8_t expand6(unsigned v)
{
    // The same for the 6-bit green channel: 63 gives 252 | 3 = 255.
    return static_cast<uint8_t>(v << 2 | v >> 4);
}

// libpng reports errors by longjmp; keeping that in a function without C++ objects makes it safe.
bool writeRows(FILE* file, const uint16_t* pixels)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    // Holds one row of 1404 pixels at 3 bytes each, 4212 bytes, and is reused for every row.
    png_byte row[STANDIN_WIDTH * 3];
    // setjmp returns nonzero again when libpng jumps back after an error, so this one branch
    // handles both a missing info struct and any later write failure.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, STANDIN_WIDTH, STANDIN_HEIGHT, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < STANDIN_HEIGHT; ++y) {
        const uint16_t* source = pixels + size_t(y) * STANDIN_WIDTH;
        for (int x = 0; x < STANDIN_WIDTH; ++x) {
            unsigned p = source[x];
            row[x * 3] = expand5(p >> 11);
            row[x * 3 + 1] = expand6((p >> 5) & 0x3F);
            row[x * 3 + 2] = expand5(p & 0x1F);
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool QtfbStandin::savePng(const std::string& path) const
{
    // An object smaller than the whole screen would let the row loop read past its end, so it is
    // refused.
    if (!mapped || options.shmObjectSize < STANDIN_FRAMEBUFFER_BYTES)
        return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = writeRows(file, mapped);
    // fclose can fail when writing the buffered data, so a file that did not close counts as a
    // failure even when every row was encoded.
    return std::fclose(file) == 0 && written;
}

// FreeRDP's planar codec through the resets a session puts it through: the client's codecs are
// reset to the desktop size on connecting and on every desktop resize, whether or not a planar
// bitmap ever arrives. The tablet bundle's FreeRDP makes the codec's buffers only when a bitmap
// first needs them; these round trips (encode, then decode straight into the destination and
// through the codec's own buffer) check that every reset leaves the codec whole, at the new size.
#include <gtest/gtest.h>

#include <freerdp/codec/color.h>
#include <freerdp/codec/planar.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using PlanarContext = std::unique_ptr<BITMAP_PLANAR_CONTEXT, decltype(&freerdp_bitmap_planar_context_free)>;

// A picture with flat areas and noise.
std::vector<uint8_t> testPicture(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
            const bool run = (x / 16 + y / 16) % 2 == 0;
            p[0] = run ? 0x20 : static_cast<uint8_t>(noise >> 24); // B
            p[1] = run ? 0x80 : static_cast<uint8_t>(x * 7 + y);   // G
            p[2] = run ? 0xC0 : static_cast<uint8_t>(y * 3);       // R
            p[3] = 0xFF;
        }
    return pixels;
}

// Number of pixels whose colour differs between the BGRX32 source and a decoded picture.
size_t differingPixels(const std::vector<uint8_t>& source, const std::vector<uint8_t>& decoded, uint32_t format,
                       size_t count)
{
    size_t differing = 0;
    for (size_t i = 0; i < count; ++i) {
        BYTE r = 0, g = 0, b = 0, a = 0;
        FreeRDPSplitColor(FreeRDPReadColor(&decoded[i * 4], format), format, &r, &g, &b, &a, nullptr);
        differing += r != source[i * 4 + 2] || g != source[i * 4 + 1] || b != source[i * 4];
    }
    return differing;
}

// A planar bitmap as the encoder made it.
struct Encoded {
    std::unique_ptr<BYTE, decltype(&std::free)> bytes{nullptr, &std::free}; // null when encoding failed
    UINT32 size = 0;
};

// A BGRX32 picture as one planar bitmap.
Encoded encode(BITMAP_PLANAR_CONTEXT* planar, const std::vector<uint8_t>& source, uint32_t width, uint32_t height)
{
    Encoded encoded;
    encoded.bytes.reset(freerdp_bitmap_compress_planar(planar, source.data(), PIXEL_FORMAT_BGRX32, width, height,
                                                       width * 4, nullptr, &encoded.size));
    return encoded;
}

// Encodes a picture and decodes it again into each destination format; "" when every pixel came
// back, otherwise what went wrong.
std::string roundTrip(BITMAP_PLANAR_CONTEXT* planar, uint32_t width, uint32_t height)
{
    const std::vector<uint8_t> source = testPicture(width, height);
    const Encoded encoded = encode(planar, source, width, height);
    if (!encoded.bytes)
        return "encoding failed";
    // The encoder writes rows bottom-up, as bitmap updates carry them (hence the flip when
    // decoding). BGRX32 is the codec's own order and decodes straight into the destination;
    // RGBX32 goes through the codec's buffer first.
    for (uint32_t format : {PIXEL_FORMAT_BGRX32, PIXEL_FORMAT_RGBX32}) {
        std::vector<uint8_t> decoded(source.size(), 0x55);
        if (!planar_decompress(planar, encoded.bytes.get(), encoded.size, width, height, decoded.data(), format,
                               width * 4, 0, 0, width, height, TRUE))
            return std::string("decoding to ") + FreeRDPGetColorFormatName(format) + " failed";
        size_t differing = differingPixels(source, decoded, format, size_t(width) * height);
        if (differing != 0)
            return std::to_string(differing) + " pixels differ after decoding to " + FreeRDPGetColorFormatName(format);
    }
    return "";
}

struct PlanarStep {
    const char* name;
    uint32_t resetWidth; // 0: no reset before the round trip
    uint32_t resetHeight;
    uint32_t width;
    uint32_t height;
    bool fits;
};

// One context through the steps in order, as one session's codecs would go.
const PlanarStep STEPS[] = {
    {"AtTheCreationSize", 0, 0, 64, 64, true},
    {"AfterResetToTheDesktop", 1404, 1780, 1404, 1780, true},
    {"AfterResetToASmallerSize", 320, 200, 320, 200, true},
    {"WiderThanTheLastReset", 0, 0, 324, 100, false},
    {"AfterResetsThatWereNeverUsed", 1024, 768, 1024, 768, true},
    {"AfterResetToALargerSize", 1920, 1080, 1900, 1000, true},
    {"AfterResetToAnOddSize", 333, 77, 333, 77, true},
};

TEST(PlanarCodec, RoundTripsThroughResets)
{
    // Raw planes: FreeRDP 3.15's run-length round trip of such a picture differs by itself.
    PlanarContext planar(freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_NA, 64, 64),
                         &freerdp_bitmap_planar_context_free);
    ASSERT_TRUE(planar);
    for (const PlanarStep& step : STEPS) {
        SCOPED_TRACE(step.name);
        if (step.resetWidth != 0) {
            // Sizes a session never uses in between, as when a desktop is resized twice quickly.
            ASSERT_TRUE(freerdp_bitmap_planar_context_reset(planar.get(), 1600, 1200));
            ASSERT_TRUE(freerdp_bitmap_planar_context_reset(planar.get(), step.resetWidth, step.resetHeight));
        }
        if (step.fits) {
            EXPECT_EQ(roundTrip(planar.get(), step.width, step.height), "");
        } else {
            const std::vector<uint8_t> source = testPicture(step.width, step.height);
            std::vector<uint8_t> decoded(source.size());
            const BYTE bytes[] = {0x10, 0, 0, 0}; // anything: the size check comes first
            EXPECT_FALSE(planar_decompress(planar.get(), bytes, sizeof bytes, step.width, step.height, decoded.data(),
                                           PIXEL_FORMAT_BGRX32, step.width * 4, 0, 0, step.width, step.height, FALSE));
        }
    }
}

} // namespace

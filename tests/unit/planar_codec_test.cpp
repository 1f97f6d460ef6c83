// FreeRDP's planar codec through the resets a session puts it through: the client's codecs are
// reset to the desktop size on connecting and on every desktop resize, whether or not a planar
// bitmap ever arrives. The tablet bundle's FreeRDP makes the codec's buffers only when a bitmap
// first needs them; these round trips (encode, then decode straight into the destination and
// through the codec's own buffer) check that every reset leaves the codec whole, at the new size,
// and that a failed allocation of those buffers leaves it safe to use again and to free.
#include "support/FreeRdpPatches.h"

#include <gtest/gtest.h>

#include <freerdp/codec/color.h>
#include <freerdp/codec/planar.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PLANAR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLANAR_TEST_ASAN 1
#endif
#endif

extern char** environ;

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

// A failed allocation of the codec's buffers, forced in a child process whose allocations are
// capped: AddressSanitizer's allocator returns null above the cap (its options are read once, at
// start), and without it the child's address space is limited to what it uses plus the cap.
// winpr_aligned_recalloc frees the old block when it cannot make the new one, so a codec that
// kept the freed pointer recallocs it again on the next call (a use after free, and a second free
// when that allocation fails too) and frees it again with the context: AddressSanitizer reports
// these, and without it glibc aborts or the stale block crashes the child.

const char* const ALLOCATION_CAP_VARIABLE = "LUMIVANE_PLANAR_ALLOCATION_CAP_MB";
constexpr unsigned ALLOCATION_CAP_MB = 80;
const char* const CAPPED_CASE = "PlanarCodec.DISABLED_RecoversFromFailedAllocationsUnderACap";
constexpr uint32_t SAMPLE_SIZE = 64; // the picture that each call decodes or encodes

enum class Call { Decode, Encode };

struct FailingAllocation {
    const char* name;
    uint32_t resetWidth; // a reset to this size asks for a buffer larger than the cap
    uint32_t resetHeight;
    Call first; // the calls after that reset, which must both fail
    Call second;
};

const FailingAllocation FAILING_ALLOCATIONS[] = {
    // The 4 bytes a pixel of the plane buffer (64 MB) fit, the 6 of the temporary picture (96 MB)
    // do not: the plane buffer has moved, the temporary picture's old block is freed.
    {"TempBufferDecodeThenEncode", 4096, 4096, Call::Decode, Call::Encode},
    {"TempBufferEncodeThenDecode", 4096, 4096, Call::Encode, Call::Decode},
    // Not even the plane buffer (128 MB) fits: its old block is freed, nothing else is touched.
    {"PlaneBufferDecodeTwice", 8192, 4096, Call::Decode, Call::Decode},
    {"PlaneBufferEncodeTwice", 8192, 4096, Call::Encode, Call::Encode},
};

// Whether one call on the sample picture succeeds: decoding the sample bitmap (through the
// codec's own buffer) or encoding the picture.
bool attempt(BITMAP_PLANAR_CONTEXT* planar, Call call, const std::vector<uint8_t>& picture, const Encoded& sample)
{
    if (call == Call::Encode)
        return encode(planar, picture, SAMPLE_SIZE, SAMPLE_SIZE).bytes != nullptr;
    std::vector<uint8_t> decoded(picture.size());
    return planar_decompress(planar, sample.bytes.get(), sample.size, SAMPLE_SIZE, SAMPLE_SIZE, decoded.data(),
                             PIXEL_FORMAT_RGBX32, SAMPLE_SIZE * 4, 0, 0, SAMPLE_SIZE, SAMPLE_SIZE, TRUE);
}

#if !defined(PLANAR_TEST_ASAN)
// The process's address space in use, in bytes (0 when unknown).
uint64_t addressSpaceInUse()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024; // in kB
    return 0;
}
#endif

// Run only by RecoversFromFailedAllocations, in a child with the cap in place.
TEST(PlanarCodec, DISABLED_RecoversFromFailedAllocationsUnderACap)
{
    const char* cap = std::getenv(ALLOCATION_CAP_VARIABLE);
    if (!cap)
        GTEST_SKIP() << "runs in the child of PlanarCodec.RecoversFromFailedAllocations, which caps its allocations";
#if !defined(PLANAR_TEST_ASAN)
    const uint64_t inUse = addressSpaceInUse();
    ASSERT_NE(inUse, 0u);
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    limit.rlim_cur = inUse + std::strtoull(cap, nullptr, 10) * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0) << std::strerror(errno);
#endif
    const std::vector<uint8_t> picture = testPicture(SAMPLE_SIZE, SAMPLE_SIZE);
    for (const FailingAllocation& row : FAILING_ALLOCATIONS) {
        SCOPED_TRACE(row.name);
        PlanarContext planar(freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_NA, SAMPLE_SIZE, SAMPLE_SIZE),
                             &freerdp_bitmap_planar_context_free);
        ASSERT_TRUE(planar);
        // Makes the buffers, so that the failing recalloc has old blocks to free.
        ASSERT_EQ(roundTrip(planar.get(), SAMPLE_SIZE, SAMPLE_SIZE), "");
        const Encoded sample = encode(planar.get(), picture, SAMPLE_SIZE, SAMPLE_SIZE);
        ASSERT_TRUE(sample.bytes);

        ASSERT_TRUE(freerdp_bitmap_planar_context_reset(planar.get(), row.resetWidth, row.resetHeight));
        EXPECT_FALSE(attempt(planar.get(), row.first, picture, sample));
        EXPECT_FALSE(attempt(planar.get(), row.second, picture, sample));

        ASSERT_TRUE(freerdp_bitmap_planar_context_reset(planar.get(), 320, 200));
        EXPECT_EQ(roundTrip(planar.get(), 320, 200), "");
        EXPECT_TRUE(attempt(planar.get(), row.first, picture, sample));
    } // each context is freed here
}

TEST(PlanarCodec, RecoversFromFailedAllocations)
{
    // The reset of Debian's FreeRDP makes the buffers itself and keeps the freed pointer in the
    // same way; the tablet bundle's FreeRDP makes them on first use and promises recovery.
    if (!freerdpHasPatch("planar-lazy-buffers"))
        GTEST_SKIP() << "the linked FreeRDP lacks the planar-lazy-buffers patch, whose recovery from a failed "
                        "allocation this tests";

    // The child's arguments and environment, made before forking.
    const std::string filter = std::string("--gtest_filter=") + CAPPED_CASE;
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0)
            environment.emplace_back(*variable);
    environment.push_back(std::string(ALLOCATION_CAP_VARIABLE) + "=" + std::to_string(ALLOCATION_CAP_MB));
#if defined(PLANAR_TEST_ASAN)
    // AddressSanitizer warns of every allocation it refuses: the child's reports go to its output,
    // which this test shows when the child fails (a report also sets its exit status), rather than
    // to a log_path where tools/check.sh takes any report for a failure.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    std::string options = asanOptions && *asanOptions ? std::string(asanOptions) + ":" : "";
    environment.push_back("ASAN_OPTIONS=" + options + "allocator_may_return_null=1:max_allocation_size_mb=" +
                          std::to_string(ALLOCATION_CAP_MB) + ":log_path=stderr");
#endif
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    char program[] = "unit_tests";
    char alsoDisabled[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {program, const_cast<char*>(filter.c_str()), alsoDisabled, nullptr};

    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        close(output[0]);
        close(output[1]);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(output[1]);
    std::string printed;
    char buffer[4096];
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            printed.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    // A crash, a sanitizer report (status 86 under tools/check.sh) or a failed expectation; the
    // case must also have run rather than been skipped or filtered away.
    const bool exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(exitedCleanly && printed.find("[  PASSED  ] 1 test.") != std::string::npos)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)))
        << "\n"
        << printed;
}

} // namespace

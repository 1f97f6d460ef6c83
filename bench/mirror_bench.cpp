// Speed of the desktop mirror's conversion and of the drawing kit.
//
// Every case reports, from the same run:
//   ns_per_px    median nanoseconds per view pixel of the program's code;
//   x_floor      that time over the memory floor: one read of the same source bytes plus one read
//                and one write pass over the same framebuffer bytes (for fills and text, the write
//                pass alone), the least any implementation must touch;
//   ref_speedup  the plain reference (the conversion written straight from its steps, one float
//                division per row and per pixel; fillRect and drawText with a clip test per
//                pixel) over the program's code.
// The reference is compiled with the program's flags, the floor (MemoryFloor.cpp) with -O3.
//
//   mirror_bench    run every case with Google Benchmark (instruction counts: mirror_count)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/Mirror.h"
#include "draw/Font.h"
#include "draw/Grey.h"
#include "unit/ReferenceConversion.h"

#include "MemoryFloor.h"
#include "MirrorCases.h"

namespace {

// The memory floor of a case: read the source rectangle's bytes once, then read and write every
// framebuffer pixel of the view rectangle once.
struct Floor {
    Extent e;
    std::vector<uint16_t> framebuffer = std::vector<uint16_t>(FRAMEBUFFER_PIXELS, 0x1234);

    explicit Floor(const Case& c)
        : e(extentOf(c))
    {
    }

    void once()
    {
        const Desktops& d = desktops();
        const size_t offset = size_t(e.sy0) * d.stride + size_t(e.sx0) * 4;
        uint64_t folded = readRows(d.dark.data() + offset, d.stride, e.sy1 - e.sy0, size_t(e.sx1 - e.sx0) * 4);
        readWritePass(framebuffer.data() + size_t(e.dy0 + TOP_BAR_HEIGHT) * SCREEN_WIDTH + e.dx0, SCREEN_WIDTH,
                      e.dy1 - e.dy0, e.dx1 - e.dx0);
        benchmark::DoNotOptimize(folded);
        benchmark::DoNotOptimize(framebuffer.data());
        benchmark::ClobberMemory();
    }
};

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Median nanoseconds of f over enough runs to fill about a fifth of a second (at least 5).
double medianNanoseconds(const std::function<void()>& f)
{
    using clock = std::chrono::steady_clock;
    f(); // warm caches and pages
    std::vector<double> times;
    const auto begin = clock::now();
    while (times.size() < 5 || (clock::now() - begin < std::chrono::milliseconds(200) && times.size() < 1000)) {
        const auto a = clock::now();
        f();
        const auto b = clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(b - a).count());
    }
    return medianOf(times);
}

// Times the program's code with manual timing so that the ratios use its median too.
void report(benchmark::State& state, const std::function<void()>& program, double floorNs, double referenceNs,
            double pixels)
{
    using clock = std::chrono::steady_clock;
    std::vector<double> times;
    for (auto _ : state) {
        const auto a = clock::now();
        program();
        const auto b = clock::now();
        const double ns = std::chrono::duration<double, std::nano>(b - a).count();
        times.push_back(ns);
        state.SetIterationTime(ns * 1e-9);
    }
    const double programNs = medianOf(times);
    state.counters["ns_per_px"] = programNs / pixels;
    state.counters["x_floor"] = programNs / floorNs;
    state.counters["ref_speedup"] = referenceNs / programNs;
    state.counters["view_px"] = pixels;
}

void conversionCase(benchmark::State& state, const Case* c)
{
    Floor floor(*c);
    Runner reference(*c, referenceConvert);
    const double floorNs = medianNanoseconds([&] { floor.once(); });
    const double referenceNs = medianNanoseconds([&] { reference.once(); });
    Runner program(*c, convertDesktop);
    report(state, [&] { program.once(); }, floorNs, referenceNs, double(extentOf(*c).viewPixels()));
}

// ---- The drawing kit ---------------------------------------------------------------------------

// fillRect written straight from its steps, with the clip test on every pixel.
void referenceFillRect(uint16_t* framebuffer, int x, int y, int w, int h, uint8_t grey)
{
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            if (col >= 0 && col < SCREEN_WIDTH && row >= 0 && row < SCREEN_HEIGHT)
                framebuffer[row * SCREEN_WIDTH + col] = greyToRgb565(grey);
}

// drawText written straight from its steps: a glyph lookup per byte, a clip test per pixel.
void referenceDrawText(uint16_t* framebuffer, int x, int y, const char* text, size_t length, int scale,
                       uint8_t grey)
{
    const uint16_t pixel = greyToRgb565(grey);
    for (size_t i = 0; i < length; ++i) {
        auto found = fontGlyphs().find(static_cast<uint8_t>(text[i]));
        const Glyph& glyph = found == fontGlyphs().end() ? fontGlyphs().at(' ') : found->second;
        const int cx = x + 6 * scale * int(i);
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c)
                if (glyph[r] >> (4 - c) & 1)
                    for (int py = y + r * scale; py < y + r * scale + scale; ++py)
                        for (int px = cx + c * scale; px < cx + c * scale + scale; ++px)
                            if (px >= 0 && px < SCREEN_WIDTH && py >= 0 && py < SCREEN_HEIGHT)
                                framebuffer[py * SCREEN_WIDTH + px] = pixel;
    }
}

// Read at run time, so that no call is specialised for constant coordinates.
volatile int screenWidth = SCREEN_WIDTH;
volatile int screenHeight = SCREEN_HEIGHT;
volatile int textX = 100;
volatile int textY = 500;

void fillRectCase(benchmark::State& state)
{
    std::vector<uint16_t> framebuffer(FRAMEBUFFER_PIXELS);
    int turn = 0;
    const int w = screenWidth;
    const int h = screenHeight;
    const double floorNs =
        medianNanoseconds([&] { writePass(framebuffer.data(), SCREEN_WIDTH, h, w, uint16_t(++turn)); });
    const double referenceNs = medianNanoseconds([&] {
        referenceFillRect(framebuffer.data(), 0, 0, w, h, uint8_t(++turn));
        benchmark::ClobberMemory();
    });
    report(
        state,
        [&] {
            fillRect(framebuffer.data(), 0, 0, w, h, uint8_t(++turn));
            benchmark::ClobberMemory();
        },
        floorNs, referenceNs, double(FRAMEBUFFER_PIXELS));
}

void drawTextCase(benchmark::State& state)
{
    const std::string text = "LUMIVANE 1404x1872 e-paper: 0123456789. "; // 40 bytes
    const int scale = 4;
    const int width = int(text.size()) * 6 * scale;
    const int height = 7 * scale;
    std::vector<uint16_t> framebuffer(FRAMEBUFFER_PIXELS);
    int turn = 0;
    const int x = textX;
    const int y = textY;
    fontGlyphs(); // built once, outside the timing
    const double floorNs =
        medianNanoseconds([&] {
        writePass(framebuffer.data() + y * SCREEN_WIDTH + x, SCREEN_WIDTH, height, width, uint16_t(++turn));
    });
    const double referenceNs = medianNanoseconds([&] {
        referenceDrawText(framebuffer.data(), x, y, text.data(), text.size(), scale, uint8_t(++turn));
        benchmark::ClobberMemory();
    });
    report(
        state,
        [&] {
            drawText(framebuffer.data(), x, y, text.data(), text.size(), scale, uint8_t(++turn));
            benchmark::ClobberMemory();
        },
        floorNs, referenceNs, double(width) * height);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 0; i < CASE_COUNT; ++i)
        benchmark::RegisterBenchmark(CASES[i].name, conversionCase, &CASES[i])
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("5_fillRect_whole_screen", fillRectCase)->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("5_drawText_40_chars_scale_4", drawTextCase)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A fuzz target's entry point. In the fuzz build it is libFuzzer's LLVMFuzzerTestOneInput, one
// target per program; in the replay build (LUMIVANE_FUZZ_REPLAY) every target is a named function
// of one test program that runs them over their committed inputs.
#ifdef LUMIVANE_FUZZ_REPLAY
using FuzzEntry = int (*)(const uint8_t* data, size_t size);
bool registerFuzzTarget(const char* name, FuzzEntry entry);
#define FUZZ_TARGET(name)                                                                                    \
    static int fuzz_##name(const uint8_t* data, size_t size);                                                \
    [[maybe_unused]] static const bool registered_##name = registerFuzzTarget(#name, fuzz_##name);           \
    static int fuzz_##name(const uint8_t* data, size_t size)
#else
#define FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif

// A property that must hold for every input; a failure aborts, which both builds report.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);           \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

// Reads typed values from the front of a fuzz input; past its end every value reads as zero.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size)
        : data(data), size(size)
    {
    }

    template <typename T>
    T take()
    {
        T value {};
        size_t n = std::min(sizeof value, size - offset);
        std::memcpy(&value, data + offset, n);
        offset += n;
        return value;
    }
    // An integer in [low, high].
    int64_t range(int64_t low, int64_t high)
    {
        uint64_t span = static_cast<uint64_t>(high - low) + 1;
        uint64_t raw = take<uint32_t>();
        return span == 0 ? low + static_cast<int64_t>(raw) : low + static_cast<int64_t>(raw % span);
    }
    bool flag() { return (take<uint8_t>() & 1) != 0; }
    // Up to maxBytes of the rest.
    std::string bytes(size_t maxBytes)
    {
        size_t n = std::min(maxBytes, size - offset);
        std::string text(reinterpret_cast<const char*>(data + offset), n);
        offset += n;
        return text;
    }
    size_t remaining() const { return size - offset; }

private:
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
};

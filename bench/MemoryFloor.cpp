/*
 * Memory-floor kernels: each walks rows lying stride apart and does the least per element, whether
 * an exclusive-or fold for reads, an exclusive-or rewrite, or a plain fill.
 */
#include "MemoryFloor.h"

#include <algorithm>
#include <cstring>

uint64_t readRows(const uint8_t* source, size_t stride, int rows, size_t rowBytes)
{
    uint64_t folded = 0;
    for (int y = 0; y < rows; ++y) {
        const uint8_t* row = source + y * stride;
        size_t i = 0;
        // Whole 8-byte words come first, and memcpy keeps each load valid at any alignment. The 0
        // to 7 bytes left are folded singly: rowBytes 20 gives two words and 4 bytes.
        for (; i + 8 <= rowBytes; i += 8) {
            uint64_t word;
            std::memcpy(&word, row + i, 8);
            folded ^= word;
        }
        for (; i < rowBytes; ++i)
            folded ^= row[i];
    }
    return folded;
}

void readWritePass(uint16_t* pixels, size_t stride, int rows, int count)
{
    for (int y = 0; y < rows; ++y) {
        uint16_t* row = pixels + y * stride;
        for (int x = 0; x < count; ++x)
            row[x] = static_cast<uint16_t>(row[x] ^ 0x0821);
    }
}

void writePass(uint16_t* pixels, size_t stride, int rows, int count, uint16_t value)
{
    for (int y = 0; y < rows; ++y)
        std::fill(pixels + y * stride, pixels + y * stride + count, value);
}

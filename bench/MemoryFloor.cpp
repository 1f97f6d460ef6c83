#include "MemoryFloor.h"

#include <algorithm>
#include <cstring>

void copyRows(uint8_t* target, const uint8_t* source, size_t stride, int rows, size_t rowBytes)
{
    for (int y = 0; y < rows; ++y)
        std::memcpy(target + y * stride, source + y * stride, rowBytes);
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

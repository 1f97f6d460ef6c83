#pragma once

#include <cstddef>
#include <cstdint>

// The least memory work of a conversion or a drawing, for comparison. Compiled with -O3 so that
// the floor is as low as the compiler can make it.

// Reads rows of rowBytes bytes, stride bytes apart, once each; returns their bytes folded together
// with exclusive or (8 bytes at a time), so that the reads have a result to keep.
uint64_t readRows(const uint8_t* source, size_t stride, int rows, size_t rowBytes);

// Reads and rewrites count pixels of each of rows rows, stride pixels apart.
void readWritePass(uint16_t* pixels, size_t stride, int rows, int count);

// Writes value into count pixels of each of rows rows, stride pixels apart.
void writePass(uint16_t* pixels, size_t stride, int rows, int count, uint16_t value);

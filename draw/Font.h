#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// One 5 x 7 glyph: a byte per row, top row first; bit 4 is the leftmost column.
using Glyph = std::array<uint8_t, 7>;

// The built-in font: 70 glyphs keyed by the character byte, built on first use.
const std::map<uint8_t, Glyph>& fontGlyphs();

// Draws text bytes from the top-left corner (x, y) at an integer scale; each byte advances
// 6 x scale pixels, bytes without a glyph leave their cell untouched. Clipped pixel by pixel.
void drawText(uint16_t* framebuffer, int x, int y, const char* text, size_t length, int scale, uint8_t grey);

// A button: face (30 dark, 248 light), a 4-pixel black frame and a centred label.
void drawButton(uint16_t* framebuffer, int x, int y, int w, int h, const std::string& label, bool dark);

#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

// Pieces of the names of parameterised test cases, which may hold only letters, digits and '_'.

// A number as written: 1.5 gives "1p5", -50 gives "Minus50", 2147483647 stays whole.
inline std::string caseNumber(double value)
{
    std::ostringstream text;
    if (value > -1e15 && value < 1e15 && value == static_cast<double>(static_cast<long long>(value)))
        text << static_cast<long long>(value); // whole numbers in full, even the largest int32
    else
        text << value;
    std::string name;
    for (char c : text.str()) {
        if (c == '-')
            name += "Minus";
        else if (c == '.')
            name += 'p';
        else
            name += c;
    }
    return name;
}

// A code in hexadecimal, at least two digits: "0x1E", "0x01000003".
inline std::string caseHex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

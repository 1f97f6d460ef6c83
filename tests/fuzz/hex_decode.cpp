// Any text as password hex: valid hex replaces the output with bytes whose hex form it is (digits
// of either case); anything else leaves the output exactly as it was.
#include <cctype>

#include "FuzzSupport.h"
#include "FuzzTarget.h"

FUZZ_TARGET(hex_decode)
{
    const std::string hex(reinterpret_cast<const char*>(data), size);
    const std::string before = "previous \x00 value";
    std::string out = before;
    hexDecode(hex, out);

    bool valid = hex.size() % 2 == 0;
    for (char c : hex)
        valid = valid && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!valid) {
        FUZZ_CHECK(out == before);
        return 0;
    }
    FUZZ_CHECK(out.size() * 2 == hex.size());
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(out[i]);
        FUZZ_CHECK(std::tolower(static_cast<unsigned char>(hex[2 * i])) == digits[byte >> 4]);
        FUZZ_CHECK(std::tolower(static_cast<unsigned char>(hex[2 * i + 1])) == digits[byte & 15]);
    }
    return 0;
}

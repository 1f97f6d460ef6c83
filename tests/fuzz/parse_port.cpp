// Any text as a port number: the result is what base-10 strtol reads, saturated to 32 bits and
// raised to at least 1, computed here digit by digit.
#include <climits>

#include "FuzzSupport.h"
#include "FuzzTarget.h"

namespace {

int32_t expectedPort(const std::string& text)
{
    // The text ends at its first zero byte, as a C string does.
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > int64_t(INT32_MAX) + 1)
            value = int64_t(INT32_MAX) + 1; // beyond either end: saturated below
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return value < 1 ? 1 : static_cast<int32_t>(value);
}

} // namespace

FUZZ_TARGET(parse_port)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(parsePort(text) == expectedPort(text));
    return 0;
}

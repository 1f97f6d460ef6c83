#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include <freerdp/input.h>

// The test executable defines FreeRDP's three input calls that the program uses, so the
// program's calls land here instead of in the library. Every call is recorded in order and
// answers TRUE; nothing is sent anywhere.

enum class InputCallKind {
    Mouse,    // freerdp_input_send_mouse_event
    Keyboard, // freerdp_input_send_keyboard_event_ex
    Unicode,  // freerdp_input_send_unicode_keyboard_event
};

struct InputCall {
    InputCallKind kind;
    rdpInput* input;
    uint16_t flags;    // Mouse and Unicode: the flags argument; Keyboard: 0
    bool down;         // Keyboard only
    bool repeat;       // Keyboard only
    uint32_t code;     // Keyboard: the scancode argument; Unicode: the code unit; Mouse: 0
    uint16_t x;        // Mouse only
    uint16_t y;        // Mouse only

    bool operator==(const InputCall& other) const;
};

std::ostream& operator<<(std::ostream& out, const InputCall& call);

// The calls recorded since the last clear, in order.
const std::vector<InputCall>& recordedInput();
void clearRecordedInput();

// Expected calls, spelled the way FreeRDP takes them.
InputCall mouseCall(rdpInput* input, uint16_t flags, uint16_t x, uint16_t y);
InputCall keyCall(rdpInput* input, bool down, uint32_t scancode);
InputCall unicodeCall(rdpInput* input, uint16_t flags, uint16_t code);

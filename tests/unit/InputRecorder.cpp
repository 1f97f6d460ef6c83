/*
 * Records, instead of sending, every mouse, keyboard and Unicode call the program makes into
 * FreeRDP's input API, in one process-wide list that lasts until clearRecordedInput. The helpers
 * build the expected InputCall values so that tests can compare them with ==, and operator<<
 * prints any mismatch readably.
 */
#include "unit/InputRecorder.h"

#include <iomanip>

namespace {

std::vector<InputCall>& calls()
{
    // As a function-local static, the list is built on first use, so calls made during other
    // static initialisation still find it.
    static std::vector<InputCall> recorded;
    return recorded;
}

} // namespace

bool InputCall::operator==(const InputCall& other) const
{
    return kind == other.kind && input == other.input && flags == other.flags && down == other.down &&
           repeat == other.repeat && code == other.code && x == other.x && y == other.y;
}

std::ostream& operator<<(std::ostream& out, const InputCall& call)
{
    // Saved and restored, so hex and showbase do not leak into whatever the stream prints next.
    std::ios_base::fmtflags saved = out.flags();
    out << std::hex << std::showbase;
    switch (call.kind) {
    case InputCallKind::Mouse:
        // Mouse flags print in hex and the coordinates in decimal; keyboard scancodes and Unicode
        // flags and codes stay in hex.
        out << "mouse(flags " << call.flags << std::dec << ", x " << call.x << ", y " << call.y;
        break;
    case InputCallKind::Keyboard:
        out << "keyboard(" << (call.down ? "down" : "up") << (call.repeat ? " repeat" : "") << ", scancode "
            << call.code;
        break;
    case InputCallKind::Unicode:
        out << "unicode(flags " << call.flags << ", code " << call.code;
        break;
    }
    out << ", input " << static_cast<const void*>(call.input) << ")";
    out.flags(saved);
    return out;
}

const std::vector<InputCall>& recordedInput()
{
    return calls();
}

void clearRecordedInput()
{
    calls().clear();
}

InputCall mouseCall(rdpInput* input, uint16_t flags, uint16_t x, uint16_t y)
{
    return InputCall {InputCallKind::Mouse, input, flags, false, false, 0, x, y};
}

InputCall keyCall(rdpInput* input, bool down, uint32_t scancode)
{
    return InputCall {InputCallKind::Keyboard, input, 0, down, false, scancode, 0, 0};
}

InputCall unicodeCall(rdpInput* input, uint16_t flags, uint16_t code)
{
    return InputCall {InputCallKind::Unicode, input, flags, false, false, code, 0, 0};
}

// FreeRDP's prototypes, defined here so that they take the place of the library's.

BOOL freerdp_input_send_mouse_event(rdpInput* input, UINT16 flags, UINT16 x, UINT16 y)
{
    calls().push_back(mouseCall(input, flags, x, y));
    return TRUE;
}

BOOL freerdp_input_send_keyboard_event_ex(rdpInput* input, BOOL down, BOOL repeat, UINT32 rdp_scancode)
{
    // The real repeat flag is kept, while keyCall always expects false, so a recorded repeat never
    // equals a keyCall.
    calls().push_back(InputCall {InputCallKind::Keyboard, input, 0, down != FALSE, repeat != FALSE, rdp_scancode, 0, 0});
    return TRUE;
}

BOOL freerdp_input_send_unicode_keyboard_event(rdpInput* input, UINT16 flags, UINT16 code)
{
    calls().push_back(unicodeCall(input, flags, code));
    return TRUE;
}

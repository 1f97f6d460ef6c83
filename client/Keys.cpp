#include "AppState.h"

#include <unordered_map>

#include <freerdp/input.h>

// The shortcuts panel's key sequences, in the order of shortcutLabels; keys are pressed in
// this order and released in reverse.
const std::vector<KeyStroke> shortcutKeys[SHORTCUT_COUNT] = {
    {{0x1D, false}, {0x2E, false}},               // CTRL+C
    {{0x1D, false}, {0x2F, false}},               // CTRL+V
    {{0x1D, false}, {0x2D, false}},               // CTRL+X
    {{0x1D, false}, {0x1E, false}},               // CTRL+A
    {{0x38, false}, {0x0F, false}},               // ALT+TAB
    {{0x1D, false}, {0x38, false}, {0x4F, true}}, // CTRL+ALT+DEL: Ctrl, Alt, End (extended)
    {{0x5B, true}},                               // WIN: left Windows (extended)
    {{0x01, false}},                              // ESC
    {{0x0F, false}},                              // TAB
};

namespace {

constexpr uint32_t EXTENDED_KEY_BIT = 0x100; // the E0 mark in freerdp_input_send_keyboard_event_ex
constexpr uint32_t SCANCODE_BACKSPACE = 0x0E;
constexpr uint32_t SCANCODE_ENTER = 0x1C;

rdpInput* sessionInput(freerdp* instance)
{
    if (instance == nullptr || instance->context == nullptr)
        return nullptr;
    return instance->context->input;
}

bool isBackspace(int32_t keyCode)
{
    return keyCode == 8 || keyCode == 127 || keyCode == 0xFF08 || keyCode == 0x01000003;
}

bool isEnter(int32_t keyCode)
{
    return keyCode == 10 || keyCode == 13 || keyCode == 0xFF0D || keyCode == 0x01000004 || keyCode == 0x01000005;
}

std::unordered_map<int32_t, int32_t> buildScancodeTable()
{
    static const uint8_t letters[26] = {
        0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
        0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,
    };
    std::unordered_map<int32_t, int32_t> table;
    for (int i = 0; i < 26; ++i)
        table['A' + i] = letters[i];
    for (int i = 1; i <= 9; ++i)
        table['0' + i] = 0x01 + i; // 1 is 0x02 ... 9 is 0x0A
    table['0'] = 0x0B;
    table[' '] = 0x39;
    table[0x01000000] = 0x01; // Escape
    table[0x01000003] = 0x0E; // Backspace
    table[0x01000004] = 0x1C; // Return
    table[0x01000005] = 0x1C; // Enter on the keypad
    table[0x01000020] = 0x2A; // Shift: left Shift
    table[0x01000021] = 0x1D; // Control: left Ctrl
    table[0x01000023] = 0x38; // Alt: left Alt
    return table;
}

} // namespace

int32_t qtKeyToScancode(int32_t keyCode)
{
    static const std::unordered_map<int32_t, int32_t> table = buildScancodeTable();
    auto found = table.find(keyCode);
    return found == table.end() ? 0 : found->second;
}

void AppState::sendKey(int32_t keyCode, bool down)
{
    if ((static_cast<uint32_t>(keyCode) >> 24) != (CHARACTER_KEY_TAG >> 24)) {
        sendScancodeKey(keyCode, down);
        return;
    }

    // A character code: a UTF-16 code unit in the low 16 bits; bits 16 to 23 do not matter.
    int32_t c = keyCode & 0xFFFF;
    if (isBackspace(c) || isEnter(c)) {
        sendScancodeKey(c, down);
        return;
    }
    if (!down)
        return; // the character went out whole at key down

    rdpInput* input = sessionInput(instance);
    if (input == nullptr)
        return;
    freerdp_input_send_unicode_keyboard_event(input, 0, static_cast<UINT16>(c));
    freerdp_input_send_unicode_keyboard_event(input, KBD_FLAGS_RELEASE, static_cast<UINT16>(c));
}

void AppState::sendScancodeKey(int32_t keyCode, bool down)
{
    rdpInput* input = sessionInput(instance);
    if (input == nullptr)
        return;

    uint32_t scancode;
    if (isBackspace(keyCode))
        scancode = SCANCODE_BACKSPACE;
    else if (isEnter(keyCode))
        scancode = SCANCODE_ENTER;
    else
        scancode = static_cast<uint32_t>(qtKeyToScancode(keyCode));
    if (scancode == 0)
        return;

    freerdp_input_send_keyboard_event_ex(input, down, FALSE, scancode);
}

void AppState::sendKeyCombo(const std::vector<KeyStroke>& keys)
{
    rdpInput* input = sessionInput(instance);
    if (input == nullptr || keys.empty())
        return;

    for (const KeyStroke& key : keys)
        freerdp_input_send_keyboard_event_ex(input, TRUE, FALSE, key.scancode | (key.extended ? EXTENDED_KEY_BIT : 0));
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        freerdp_input_send_keyboard_event_ex(input, FALSE, FALSE,
                                             key->scancode | (key->extended ? EXTENDED_KEY_BIT : 0));
}

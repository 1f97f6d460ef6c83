#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unit/InputRecorder.h"

// The nine shortcuts in panel order, written out by hand as the independent check of the
// program's tables: the label and each key's set-1 scancode in press order, with 0x100 added for
// an extended key.
struct ShortcutEntry {
    const char* label;
    std::vector<uint32_t> presses;
};

inline const ShortcutEntry shortcutTable[] = {
    {"CTRL+C", {0x1D, 0x2E}},  {"CTRL+V", {0x1D, 0x2F}},  {"CTRL+X", {0x1D, 0x2D}},
    {"CTRL+A", {0x1D, 0x1E}},  {"ALT+TAB", {0x38, 0x0F}}, {"CTRL+ALT+DEL", {0x1D, 0x38, 0x14F}},
    {"WIN", {0x15B}},          {"ESC", {0x01}},           {"TAB", {0x0F}},
};

// The input calls of a shortcut: every press in order, then the releases in reverse, never a repeat.
inline std::vector<InputCall> shortcutCalls(rdpInput* input, const ShortcutEntry& shortcut)
{
    std::vector<InputCall> calls;
    for (uint32_t scancode : shortcut.presses)
        calls.push_back(keyCall(input, true, scancode));
    for (auto scancode = shortcut.presses.rbegin(); scancode != shortcut.presses.rend(); ++scancode)
        calls.push_back(keyCall(input, false, *scancode));
    return calls;
}

// A label as part of a test name: "CTRL+ALT+DEL" gives "CTRL_ALT_DEL".
inline std::string shortcutName(const ShortcutEntry& shortcut)
{
    std::string name = shortcut.label;
    for (char& c : name)
        if (c == '+')
            c = '_';
    return name;
}

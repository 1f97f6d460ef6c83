// Key events and the shortcut sequences as FreeRDP input calls, recorded in order.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "unit/CaseNames.h"
#include "unit/FakeSession.h"
#include "unit/InputRecorder.h"
#include "unit/ShortcutTable.h"

namespace {

// Drives AppState's key entry points with key codes, shortcut indexes and input messages. It
// compares the FreeRDP input calls that InputRecorder records with expected lists built by
// keyCall, unicodeCall and shortcutCalls. Every test runs in the KeyTest fixture, which puts the
// app on the session screen and empties the record, so each expectation covers only its own test's
// calls. Parameterized suites cover Qt key codes sent as scancodes, keys that send nothing,
// character codes sent as Unicode, each shortcut sequence, and the screens on which input messages
// are forwarded. character builds a character code by OR-ing CHARACTER_KEY_TAG into a code unit.
constexpr int32_t character(uint32_t codeUnit)
{
    return static_cast<int32_t>(CHARACTER_KEY_TAG | codeUnit);
}

// A key code as a case name: "KeyA", "KeyReturn", "Key0x2B", or "Char0x0061" for a character code.
std::string keyName(int32_t keyCode)
{
    // These names exist only to make case names readable; a code missing from the map is printed
    // through caseHex instead.
    static const std::map<int32_t, const char*> qtNames {
        {0x20, "Space"},        {0x01000000, "Escape"}, {0x01000001, "Tab"},    {0x01000003, "Backspace"},
        {0x01000004, "Return"}, {0x01000005, "Enter"},  {0x01000007, "Delete"}, {0x01000012, "Left"},
        {0x01000013, "Up"},     {0x01000014, "Right"},  {0x01000015, "Down"},   {0x01000020, "Shift"},
        {0x01000021, "Control"}, {0x01000022, "Meta"},  {0x01000023, "Alt"},    {0x01000030, "F1"},
    };
    const uint32_t code = static_cast<uint32_t>(keyCode);
    // A top byte of 0x02 is how this function recognises a character code, and only the low 24
    // bits are printed, so 0x02000061 gives "Char0x0061" and 0x02AB0008 gives "Char0xAB0008".
    if ((code >> 24) == 0x02) {
        char text[16];
        std::snprintf(text, sizeof text, "Char0x%04X", code & 0xFFFFFFu);
        return text;
    }
    // Letters and digits name themselves, so 'A' becomes "KeyA". Lower case is included so
    // parameters such as 0x61 and 0x7A in the silent suite get distinct names.
    const bool letterOrDigit =
        (keyCode >= '0' && keyCode <= '9') || (keyCode >= 'A' && keyCode <= 'Z') || (keyCode >= 'a' && keyCode <= 'z');
    if (letterOrDigit)
        return "Key" + std::string(1, static_cast<char>(keyCode));
    auto named = qtNames.find(keyCode);
    return "Key" + (named != qtNames.end() ? std::string(named->second) : caseHex(code));
}

// Builds a zeroed Input message with the input kind at field 4 and the key code at field 12. The
// routing test feeds these to handleInput.
QtfbMessage keyMessage(QtfbInputKind kind, int32_t keyCode)
{
    QtfbMessage message = QtfbMessage::zeroed(QtfbMessageType::Input);
    message.setField(4, static_cast<int32_t>(kind));
    message.setField(12, keyCode);
    return message;
}

class KeyTest : public testing::Test {
protected:
    KeyTest()
    {
        // Key sending depends on the session screen, as KeyRoutingTest shows, so every fixture
        // starts there.
        app.screenState = ScreenState::Session;
        // The record is shared beyond this fixture, so it is emptied whatever an earlier test left
        // in it.
        clearRecordedInput();
    }

    // The calls of one key down, then those of its key up.
    std::pair<std::vector<InputCall>, std::vector<InputCall>> downAndUp(int32_t keyCode)
    {
        // Clearing before, between and after keeps the down and up calls apart and leaves the
        // record empty for any check that follows.
        clearRecordedInput();
        app.sendKey(keyCode, true);
        std::vector<InputCall> downCalls = recordedInput();
        clearRecordedInput();
        app.sendKey(keyCode, false);
        std::vector<InputCall> upCalls = recordedInput();
        clearRecordedInput();
        return {downCalls, upCalls};
    }

    // Declaration order matters: app binds to display.app and session to app, so display must be
    // constructed first.
    TestDisplay display;
    AppState& app = *display.app;
    // The false argument builds the session without a GDI surface, which key input does not use.
    // session.input is the pointer every expected call is built with.
    FakeSession session {app, false};
};

// Keys sent as scancodes: a press at key down, a release at key up, never a repeat.
struct ScancodeCase {
    int32_t keyCode;
    uint32_t scancode;
};

// Test names and failure messages then read as KeyA or Char0x0008 rather than raw bytes.
void PrintTo(const ScancodeCase& c, std::ostream* out)
{
    *out << keyName(c.keyCode);
}

class ScancodeKeyTest : public KeyTest, public testing::WithParamInterface<ScancodeCase> {};

TEST_P(ScancodeKeyTest, KeyGoesOutAsItsScancode)
{
    const ScancodeCase& c = GetParam();
    auto [downCalls, upCalls] = downAndUp(c.keyCode);
    // Exactly one call each way: the scancode pressed at key down and released at key up, with no
    // repeat and no added modifier.
    EXPECT_EQ(downCalls, std::vector<InputCall> {keyCall(session.input, true, c.scancode)});
    EXPECT_EQ(upCalls, std::vector<InputCall> {keyCall(session.input, false, c.scancode)});
}

// The whole table of Qt key codes.
std::vector<ScancodeCase> qtKeyCases()
{
    // Scancodes for 'A' to 'Z' in alphabetical order; they are pushed with key code 'A' + i, so
    // letters[0] goes with 'A'.
    const uint32_t letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                  0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    std::vector<ScancodeCase> cases;
    for (int i = 0; i < 26; ++i)
        cases.push_back({'A' + i, letters[i]});
    // digits[0] pairs with '0' and digits[9] with '9'.
    const uint32_t digits[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    for (int i = 0; i < 10; ++i)
        cases.push_back({'0' + i, digits[i]});
    // Space and seven special keys follow. Return and keypad Enter share scancode 0x1C.
    cases.insert(cases.end(), {{0x20, 0x39},
                               {0x01000000, 0x01},   // Escape
                               {0x01000003, 0x0E},   // Backspace
                               {0x01000004, 0x1C},   // Return
                               {0x01000005, 0x1C},   // keypad Enter
                               {0x01000020, 0x2A},   // Shift
                               {0x01000021, 0x1D},   // Control
                               {0x01000023, 0x38}}); // Alt
    return cases;
}

// PrintToStringParamName uses the PrintTo overload above, so the test names come from keyName.
INSTANTIATE_TEST_SUITE_P(QtKeys, ScancodeKeyTest, testing::ValuesIn(qtKeyCases()), testing::PrintToStringParamName());

// Backspace and Enter by their control characters, plain or as character codes; bits 16 to 23
// of a character code do not matter.
INSTANTIATE_TEST_SUITE_P(ControlCharacters, ScancodeKeyTest,
                         testing::Values(ScancodeCase {8, 0x0E}, ScancodeCase {127, 0x0E},
                                         ScancodeCase {0xFF08, 0x0E}, ScancodeCase {10, 0x1C},
                                         ScancodeCase {13, 0x1C}, ScancodeCase {0xFF0D, 0x1C},
                                         ScancodeCase {character(8), 0x0E}, ScancodeCase {character(127), 0x0E},
                                         ScancodeCase {character(0xFF08), 0x0E}, ScancodeCase {character(10), 0x1C},
                                         ScancodeCase {character(13), 0x1C}, ScancodeCase {character(0xFF0D), 0x1C},
                                         ScancodeCase {character(0xAB0008), 0x0E},
                                         ScancodeCase {character(0xFF000D), 0x1C}),
                         testing::PrintToStringParamName());

TEST(QtKeyToScancode, TableHasExactlyItsEntries)
{
    for (const ScancodeCase& c : qtKeyCases())
        EXPECT_EQ(qtKeyToScancode(c.keyCode), static_cast<int32_t>(c.scancode)) << std::hex << c.keyCode;
    // Nothing else in the ASCII range or among the special keys around the entries.
    int entries = 0;
    // Starting at -1 also probes a negative code. The two ranges contain every key code of
    // qtKeyCases, so the count shows that no other code maps.
    for (int32_t code = -1; code < 0x200; ++code)
        entries += qtKeyToScancode(code) != 0;
    for (int32_t code = 0x01000000; code < 0x01000100; ++code)
        entries += qtKeyToScancode(code) != 0;
    // 26 letters, 10 digits and 8 further keys. The scan includes 8, 10, 13 and 127, so the
    // scancodes the ControlCharacters suite gets for them come from sendKey by a path other than
    // qtKeyToScancode.
    EXPECT_EQ(entries, 44);
}

// Keys without a scancode send nothing, on down and on up.
class SilentKeyTest : public KeyTest, public testing::WithParamInterface<int32_t> {};

TEST_P(SilentKeyTest, KeySendsNothing)
{
    auto [downCalls, upCalls] = downAndUp(GetParam());
    EXPECT_TRUE(downCalls.empty());
    EXPECT_TRUE(upCalls.empty());
}

// The parameter is a plain int32_t with no PrintTo overload here, so a lambda names each case with
// keyName.
INSTANTIATE_TEST_SUITE_P(Keys, SilentKeyTest,
                         testing::Values(0x61,           // lower-case a is not a Qt key code
                                         0x2B, 0x2E, 0x7A, 0x00, 9, 27, // punctuation, z, NUL, tab, escape
                                         0x01000001,     // Tab
                                         0x01000007,     // Delete
                                         0x01000012, 0x01000013, 0x01000014, 0x01000015, // arrows
                                         0x01000022,     // Meta
                                         0x01000030,     // F1
                                         0x03000041,     // another tag byte: not a character code
                                         0x01000041, -1, INT32_MIN, INT32_MAX),
                         [](const testing::TestParamInfo<int32_t>& info) { return keyName(info.param); });

// Character codes other than Backspace and Enter: a Unicode press and release at key down,
// nothing at key up.
struct UnicodeCase {
    int32_t keyCode;
    uint16_t code;
};

void PrintTo(const UnicodeCase& c, std::ostream* out)
{
    *out << keyName(c.keyCode);
}

class UnicodeKeyTest : public KeyTest, public testing::WithParamInterface<UnicodeCase> {};

TEST_P(UnicodeKeyTest, CharacterGoesOutWholeAtKeyDown)
{
    const UnicodeCase& c = GetParam();
    auto [downCalls, upCalls] = downAndUp(c.keyCode);
    // A press with flags 0, then a release with KBD_FLAGS_RELEASE, both at key down. The sent code
    // is the low 16 bits of the character code, so character(0x120041) sends 0x41.
    EXPECT_EQ(downCalls, (std::vector<InputCall> {unicodeCall(session.input, 0, c.code),
                                                  unicodeCall(session.input, KBD_FLAGS_RELEASE, c.code)}));
    // Key up of a character code sends nothing, because the release already went out at key down.
    EXPECT_TRUE(upCalls.empty());
}

INSTANTIATE_TEST_SUITE_P(Characters, UnicodeKeyTest,
                         testing::Values(UnicodeCase {character('a'), 'a'}, UnicodeCase {character('A'), 'A'},
                                         UnicodeCase {character(9), 9},   // tab is a character, not the Tab key
                                         UnicodeCase {character(27), 27}, // so is escape
                                         UnicodeCase {character(0), 0}, UnicodeCase {character(0xE9), 0xE9},
                                         UnicodeCase {character(0xD83D), 0xD83D}, UnicodeCase {character(0xFFFF), 0xFFFF},
                                         UnicodeCase {character(0x120041), 0x41}, UnicodeCase {character(0xFF0020), 0x20}),
                         testing::PrintToStringParamName());

// The shortcut sequences: presses in order, releases in reverse, the extended mark on both.
static_assert(std::size(shortcutTable) == SHORTCUT_COUNT, "one written-out sequence per shortcut");

class ComboTest : public KeyTest, public testing::WithParamInterface<int> {};

TEST_P(ComboTest, ShortcutSendsItsSequence)
{
    int index = GetParam();
    const ShortcutEntry& shortcut = shortcutTable[index];
    // Labels and key lists live in separate arrays indexed like shortcutTable. The label check
    // catches a shift between the arrays before the sequences are compared.
    EXPECT_STREQ(shortcutLabels[index], shortcut.label);
    app.sendKeyCombo(shortcutKeys[index]);
    // shortcutCalls builds the expected presses and releases from the table entry, so the app's
    // output is compared with its own table.
    EXPECT_EQ(recordedInput(), shortcutCalls(session.input, shortcut));
}

// One test per index from 0 to SHORTCUT_COUNT - 1, each named by shortcutName of its entry.
INSTANTIATE_TEST_SUITE_P(Shortcuts, ComboTest, testing::Range(0, SHORTCUT_COUNT),
                         [](const testing::TestParamInfo<int>& info) {
                             return shortcutName(shortcutTable[info.param]);
                         });

TEST_F(KeyTest, CtrlAltDelInExactOrder)
{
    // This sequence is written out by hand instead of by shortcutCalls, so an error shared by the
    // table and shortcutCalls still shows. 0x1D and 0x38 are the scancodes qtKeyCases gives
    // Control and Alt.
    app.sendKeyCombo(shortcutKeys[5]);
    rdpInput* in = session.input;
    EXPECT_EQ(recordedInput(), (std::vector<InputCall> {keyCall(in, true, 0x1D), keyCall(in, true, 0x38),
                                                        keyCall(in, true, 0x4F | KBD_FLAGS_EXTENDED),
                                                        keyCall(in, false, 0x4F | KBD_FLAGS_EXTENDED),
                                                        keyCall(in, false, 0x38), keyCall(in, false, 0x1D)}));
}

TEST_F(KeyTest, EmptySequenceSendsNothing)
{
    app.sendKeyCombo({});
    EXPECT_TRUE(recordedInput().empty());
}

// Without the session's instance, context or input nothing is sent and nothing fails.
TEST_F(KeyTest, NothingWithoutInstanceContextOrInput)
{
    // One call through each sending path: a scancode down and up, a Unicode character, a control
    // character as character code, a plain control character at key up, a direct scancode send and
    // a shortcut.
    auto sendEverything = [&] {
        app.sendKey('A', true);
        app.sendKey('A', false);
        app.sendKey(character('a'), true);
        app.sendKey(character(8), true);
        app.sendKey(13, false);
        app.sendScancodeKey(0x01000021, true);
        app.sendKeyCombo(shortcutKeys[5]);
    };
    // Each link is cut alone and restored before the next is cut, so the three rounds test a
    // missing context input, a missing instance context and a missing app instance.
    session.context->input = nullptr;
    sendEverything();
    session.context->input = session.input;
    session.instance->context = nullptr;
    sendEverything();
    session.instance->context = session.context;
    app.instance = nullptr;
    sendEverything();
    EXPECT_TRUE(recordedInput().empty());

    app.instance = session.instance;
    sendEverything();
    // With every link back, each path sends again: 2 calls for 'A', 2 for character('a'), 1 each
    // for character(8) down, 13 up and Control, and 6 for the shortcut, 13 in all.
    EXPECT_EQ(recordedInput().size(), 2u + 2u + 1u + 1u + 1u + 6u);
}

// Key messages reach the session only on the session screen, also under the shortcuts panel.
struct RoutingCase {
    ScreenState state;
    bool panel;
    bool sent;
};

void PrintTo(const RoutingCase& c, std::ostream* out)
{
    // Indexing with the enum value minus one relies on Connecting, Session and Message having the
    // values 1, 2 and 3.
    const char* states[] = {"Connecting", "Session", "Message"};
    *out << states[static_cast<int>(c.state) - 1] << (c.panel ? "UnderThePanel" : "");
}

class KeyRoutingTest : public KeyTest, public testing::WithParamInterface<RoutingCase> {};

TEST_P(KeyRoutingTest, KeyMessagesReachTheSessionOnlyThere)
{
    const RoutingCase& c = GetParam();
    app.screenState = c.state;
    app.shortcutsShown = c.panel;
    app.handleInput(keyMessage(QtfbInputKind::KeyDown, 'A'));
    app.handleInput(keyMessage(QtfbInputKind::KeyUp, 'A'));
    // Secondary key kinds must be forwarded like plain ones. The key up of character('x') adds
    // nothing, so the six messages yield six calls when sent.
    app.handleInput(keyMessage(QtfbInputKind::SecondaryKeyDown, 0x01000021));
    app.handleInput(keyMessage(QtfbInputKind::SecondaryKeyUp, 0x01000021));
    app.handleInput(keyMessage(QtfbInputKind::KeyDown, character('x')));
    app.handleInput(keyMessage(QtfbInputKind::KeyUp, character('x')));
    rdpInput* in = session.input;
    std::vector<InputCall> expected;
    // 0x1E is letters[0], the scancode for 'A', and 0x1D is Control's scancode from qtKeyCases.
    if (c.sent)
        expected = {keyCall(in, true, 0x1E),  keyCall(in, false, 0x1E),          keyCall(in, true, 0x1D),
                    keyCall(in, false, 0x1D), unicodeCall(in, 0, 'x'), unicodeCall(in, KBD_FLAGS_RELEASE, 'x')};
    EXPECT_EQ(recordedInput(), expected);
}

// The panel case shows that the shortcuts panel does not stop key input on the session screen.
INSTANTIATE_TEST_SUITE_P(Screens, KeyRoutingTest,
                         testing::Values(RoutingCase {ScreenState::Session, false, true},
                                         RoutingCase {ScreenState::Session, true, true},
                                         RoutingCase {ScreenState::Connecting, false, false},
                                         RoutingCase {ScreenState::Message, false, false}),
                         testing::PrintToStringParamName());

} // namespace

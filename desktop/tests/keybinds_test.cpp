/*
 * Drives the matcher that turns raw key and mouse button events into "down" and "up" actions, with
 * no real input hook. Key names go through the code table into events, the matcher compares each
 * event with the list in one shared state, and that state also remembers which modifiers and binds
 * are held. Events therefore build on each other: the order of presses inside a test is part of
 * what it checks. The last test covers the way out, where actions become JSON payloads for the UI.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "log_capture.hpp"
#include "oru/desktop/input/keybinds.hpp"

using namespace oru::desktop;
using oru::model::KeybindSpec;

namespace {

// Builds the event a hook would deliver for a named key. Scan code keys fill the scan code and the
// extended flag, the others go in as virtual keys. Mouse names don't belong here: their buttons
// are matched through match_button_event.
KeyEvent key(std::string_view name, bool down) {
    const KeyCode k = key_code_for_name(name);
    KeyEvent e;
    e.down = down;
    if (k.kind == KeyCode::scan) {
        e.scan_code = k.code;
        e.extended = k.flag != 0;
    } else {
        e.virtual_key = k.code;
    }
    return e;
}

TEST(KeyNames, TableOfCodes) {
    struct Case {
        std::string_view name;
        KeyCode code;
    };
    // Numpad1 and End share code 0x4F and differ by the flag alone, so the flag must be part of
    // the comparison. F13 to F24 are virtual keys in a row: 0x7C + 11 = 0x87 for F24.
    const Case cases[] = {
        {"KeyA", {0, 0, 0x1E}},
        {"KeyZ", {0, 0, 0x2C}},
        {"KeyM", {0, 0, 0x32}},
        {"Digit0", {0, 0, 0x0B}},
        {"Digit1", {0, 0, 0x02}},
        {"Digit9", {0, 0, 0x0A}},
        {"F1", {0, 0, 0x3B}},
        {"F10", {0, 0, 0x44}},
        {"F11", {0, 0, 0x57}},
        {"F12", {0, 0, 0x58}},
        {"F13", {1, 0, 0x7C}},
        {"F24", {1, 0, 0x87}},
        {"Numpad1", {0, 0, 0x4F}},
        {"End", {0, 1, 0x4F}},
        {"NumLock", {0, 1, 0x45}},
        {"ControlRight", {0, 1, 0x1D}},
        {"ControlLeft", {0, 0, 0x1D}},
        {"MetaRight", {0, 1, 0x5C}},
        {"PrintScreen", {0, 1, 0x37}},
        {"NumpadMultiply", {0, 0, 0x37}},
        {"Mouse4", {2, 0, 0}},
        {"Mouse5", {2, 1, 0}},
        // Unknown names.
        {"", {}},
        {"Pause", {}},
        {"NumpadEqual", {}},
        {"F25", {}},
        {"F0", {}},
        {"Fx", {}},
        {"F", {}},
        {"Keya", {}},
        {"KeyAB", {}},
        {"Digit10", {}},
        {"Digit", {}},
        {"Mouse3", {}},
        {"keyA", {}},
        {"F+1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(key_code_for_name(c.name), c.code) << c.name;
    // Code 0x4F lands at bit 16 and flag 1 at bit 8, giving 0x004F0000 + 0x0100.
    EXPECT_EQ((KeyCode{0, 1, 0x4F}.packed()), 0x004F0100u);
}

struct Binds : ::testing::Test {
    BindState state;
    // Takes the state's mutex for the length of one match, so a test that already holds it must
    // call the match functions directly.
    std::vector<KeybindAction> press(std::string_view name, bool down) {
        std::lock_guard lock(state.mutex);
        return match_key_event(state, key(name, down));
    }
    void set(std::vector<KeybindSpec> binds) { set_keybind_list(state, binds); }
};

using Actions = std::vector<KeybindAction>;

// The four flags after the key name start with Control, Alt and Shift. A bind needs its modifiers
// held and the others up, but only at the press.
TEST_F(Binds, ModifiersMustMatchExactly) {
    set({{"mute", "KeyM", true, false, false, false}});
    EXPECT_EQ(press("KeyM", true), Actions{});  // Control not held
    EXPECT_EQ(press("KeyM", false), Actions{});
    (void)press("ControlRight", true);
    (void)press("ShiftLeft", true);
    EXPECT_EQ(press("KeyM", true), Actions{});  // Shift must be released
    (void)press("ShiftLeft", false);
    // The right Control key serves as well as the left: a bind asks for the group, not the side.
    EXPECT_EQ(press("KeyM", true), (Actions{{"mute", true}}));
    EXPECT_EQ(press("KeyM", true), Actions{});  // auto-repeat fires nothing
    (void)press("ControlRight", false);         // released before the key
    // The release is matched by the bind being held, not by modifiers. Otherwise letting go of
    // Control first would leave "mute" down for good.
    EXPECT_EQ(press("KeyM", false), (Actions{{"mute", false}}));
    EXPECT_EQ(press("KeyM", false), Actions{});
}

TEST_F(Binds, BindOnAModifierIgnoresItsGroupOnly) {
    set({{"talk", "ControlLeft", true, true, false, false}});
    EXPECT_EQ(press("ControlLeft", true), Actions{});  // Alt is required
    (void)press("ControlLeft", false);
    (void)press("AltLeft", true);
    // ControlRight has the same scan code 0x1D but carries the extended flag, so it isn't the
    // bound key.
    EXPECT_EQ(press("ControlRight", true), Actions{});  // the other Control key
    // ControlRight is still down here and doesn't disturb the match.
    EXPECT_EQ(press("ControlLeft", true), (Actions{{"talk", true}}));
    EXPECT_EQ(press("ControlLeft", false), (Actions{{"talk", false}}));
}

TEST_F(Binds, SharedScanCodesDifferByExtendedFlag) {
    set({{"a", "Numpad1"}, {"b", "End"}, {"c", "End"}});
    EXPECT_EQ(press("Numpad1", true), (Actions{{"a", true}}));
    EXPECT_EQ(press("End", true), (Actions{{"b", true}, {"c", true}}));  // both, in list order
    // Only "a" ends. "b" and "c" stay held, because End has not been released.
    EXPECT_EQ(press("Numpad1", false), (Actions{{"a", false}}));
}

TEST_F(Binds, VirtualKeysAndMouseButtons) {
    set({{"f", "F13"}, {"m", "Mouse5", false, false, true, false}});
    EXPECT_EQ(press("F13", true), (Actions{{"f", true}}));
    // Held to the end of the test, which is why the Shift press below goes to match_key_event and
    // not through press().
    std::lock_guard lock(state.mutex);
    // The first flag picks the button, true for Mouse5, and the second tells down from up.
    EXPECT_EQ(match_button_event(state, true, true), Actions{});  // Shift not held
    (void)match_key_event(state, key("ShiftRight", true));
    EXPECT_EQ(match_button_event(state, false, true), Actions{});  // the first button
    // The refused press above did not mark the bind as held, so this one isn't taken for a repeat.
    EXPECT_EQ(match_button_event(state, true, true), (Actions{{"m", true}}));
    EXPECT_EQ(match_button_event(state, true, false), (Actions{{"m", false}}));
}

TEST_F(Binds, UnknownKeysAreLeftOutAndCounted) {
    // Both captures must exist before the list is set, since the lines are written during that
    // call. The unknown key and the total go to different loggers.
    LogCapture input("oru_desktop::input"), keybinds("oru_desktop::input::keybinds");
    set({{"a", "KeyA"}, {"p", "Pause"}, {"b", "KeyB"}});
    EXPECT_NE(keybinds.text().find("keybinds: no global hook support for key Pause"), std::string::npos);
    EXPECT_NE(input.text().find("keybinds: 2 of 3 applied"), std::string::npos);
    ASSERT_EQ(state.binds.size(), 2u);
    // "p" leaves no gap, so "b" moves up from index 2 to 1.
    EXPECT_EQ(state.binds[1].action, "b");
}

TEST_F(Binds, ReplacingTheListDropsHeldBindsAndKeepsModifiers) {
    set({{"a", "KeyA", true}});
    (void)press("ControlLeft", true);
    EXPECT_EQ(press("KeyA", true), (Actions{{"a", true}}));
    set({{"b", "KeyA", true}});
    // The release finds no held bind: "a" went with its list, and "b" was never pressed.
    EXPECT_EQ(press("KeyA", false), Actions{});              // no "up" for the dropped bind
    EXPECT_EQ(press("KeyA", true), (Actions{{"b", true}}));  // Control still held
}

TEST(KeybindEmit, FailedEmitsAreLoggedAndTheRestStillGo) {
    LogCapture input("oru_desktop::input");
    std::vector<std::string> sent;
    emit_keybind_action(
        [&](std::string_view event, std::string payload) -> std::optional<std::string> {
            EXPECT_EQ(event, "keybind://action");
            sent.push_back(payload);
            // The payload is stored before this check, so size 1 means the first send, which
            // reports an error. An empty optional means success.
            if (sent.size() == 1) return "window gone";
            return std::nullopt;
        },
        {{"a\"b", true}, {"c", false}});
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"action":"a\"b","down":true})", R"({"action":"c","down":false})"}));
    EXPECT_NE(input.text().find("keybinds: could not reach the UI: window gone"), std::string::npos);
}

}  // namespace

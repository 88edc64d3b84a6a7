/*
 * Translates key names into key codes and matches input events against a list of binds, producing
 * down and up actions for the UI. set_keybind_list turns the specs into ActiveBind entries;
 * match_key_event and match_button_event then compare each event with them through fire, and
 * emit_keybind_action sends the results as JSON. A BindState holds both the binds, with their
 * active flags, and the held state of the modifier keys. The two match functions do not lock, so
 * the caller must hold the state's mutex, while set_keybind_list takes it itself.
 */
#include "oru/desktop/input/keybinds.hpp"

#include <charconv>
#include <utility>

#include "oru/base/log.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop {

namespace {

constexpr KeyCode scan(std::uint16_t code, bool extended = false) {
    return KeyCode{KeyCode::scan, static_cast<std::uint8_t>(extended ? 1 : 0), code};
}

struct Named {
    std::string_view name;
    KeyCode key;
};

// Scan codes are the make codes of the PC keyboard's set 1; "extended" marks keys
// whose make code is prefixed with E0.
constexpr Named fixed_names[] = {
    {"Numpad7", scan(0x47)},
    {"Numpad8", scan(0x48)},
    {"Numpad9", scan(0x49)},
    {"Numpad4", scan(0x4B)},
    {"Numpad5", scan(0x4C)},
    {"Numpad6", scan(0x4D)},
    {"Numpad1", scan(0x4F)},
    {"Numpad2", scan(0x50)},
    {"Numpad3", scan(0x51)},
    {"Numpad0", scan(0x52)},
    {"NumpadDecimal", scan(0x53)},
    {"NumpadAdd", scan(0x4E)},
    {"NumpadSubtract", scan(0x4A)},
    {"NumpadMultiply", scan(0x37)},
    {"NumpadDivide", scan(0x35, true)},
    {"NumpadEnter", scan(0x1C, true)},
    {"NumLock", scan(0x45, true)},
    {"Insert", scan(0x52, true)},
    {"Delete", scan(0x53, true)},
    {"Home", scan(0x47, true)},
    {"End", scan(0x4F, true)},
    {"PageUp", scan(0x49, true)},
    {"PageDown", scan(0x51, true)},
    {"ArrowUp", scan(0x48, true)},
    {"ArrowDown", scan(0x50, true)},
    {"ArrowLeft", scan(0x4B, true)},
    {"ArrowRight", scan(0x4D, true)},
    {"ShiftLeft", scan(0x2A)},
    {"ShiftRight", scan(0x36)},
    {"ControlLeft", scan(0x1D)},
    {"ControlRight", scan(0x1D, true)},
    {"AltLeft", scan(0x38)},
    {"AltRight", scan(0x38, true)},
    {"MetaLeft", scan(0x5B, true)},
    {"MetaRight", scan(0x5C, true)},
    {"Escape", scan(0x01)},
    {"Tab", scan(0x0F)},
    {"CapsLock", scan(0x3A)},
    {"Space", scan(0x39)},
    {"Enter", scan(0x1C)},
    {"Backspace", scan(0x0E)},
    {"Minus", scan(0x0C)},
    {"Equal", scan(0x0D)},
    {"BracketLeft", scan(0x1A)},
    {"BracketRight", scan(0x1B)},
    {"Backslash", scan(0x2B)},
    {"Semicolon", scan(0x27)},
    {"Quote", scan(0x28)},
    {"Backquote", scan(0x29)},
    {"Comma", scan(0x33)},
    {"Period", scan(0x34)},
    {"Slash", scan(0x35)},
    {"IntlBackslash", scan(0x56)},
    {"ScrollLock", scan(0x46)},
    {"PrintScreen", scan(0x37, true)},
    {"ContextMenu", scan(0x5D, true)},
};

// A..Z in alphabetical order.
constexpr std::uint16_t letter_codes[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                            0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                            0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// The modifier keys and their groups: ctrl 0, alt 1, shift 2, meta 3.
constexpr std::pair<std::string_view, std::uint8_t> modifier_names[8] = {
    {"ControlLeft", 0}, {"ControlRight", 0}, {"AltLeft", 1},  {"AltRight", 1},
    {"ShiftLeft", 2},   {"ShiftRight", 2},   {"MetaLeft", 3}, {"MetaRight", 3},
};

// A decimal number that is the whole text (digits only).
std::optional<unsigned> whole_number(std::string_view text) {
    // The limit of four characters keeps the value at 9999 or below, so the sum cannot overflow.
    // Empty text is refused rather than read as zero.
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Fires the binds on `key` for a down or up with the given group flags.
void fire(BindState& state, const std::array<bool, 4>& groups, bool down,
          const std::function<bool(const KeyCode&)>& is_key, std::vector<KeybindAction>& out) {
    for (auto& bind : state.binds) {
        if (!is_key(bind.key)) continue;
        if (down) {
            // Auto-repeat sends further downs for a held key; an active bind ignores them, so one
            // press gives one down action.
            if (bind.active) continue;
            bool ok = true;
            for (std::uint8_t g = 0; g < 4; ++g) {
                if (bind.ignored == g) continue;
                // The groups must match exactly, not just include the required ones: a bind on K
                // with ctrl does not fire while ctrl and shift are both held.
                if (groups[g] != bind.required[g]) ok = false;
            }
            if (!ok) continue;
            bind.active = true;
            out.push_back({bind.action, true});
        } else if (bind.active) {
            // Modifiers are not checked on release. If ctrl is let go before K, the up of K still
            // ends the ctrl+K bind, so each down action from here can be paired with its up.
            bind.active = false;
            out.push_back({bind.action, false});
        }
    }
}

std::array<bool, 4> held_groups(const BindState& state) {
    std::array<bool, 4> groups{};
    // Left and right keys are tracked apart and merged here, so releasing one ctrl while the other
    // is held leaves the group set.
    for (const auto& m : state.modifiers)
        if (m.held) groups[m.group] = true;
    return groups;
}

}  // namespace

KeyCode key_code_for_name(std::string_view name) {
    if (name == "Mouse4") return {KeyCode::mouse_button, 0, 0};
    if (name == "Mouse5") return {KeyCode::mouse_button, 1, 0};
    // Whatever begins with F and has a second character is settled in this block: F0, F25 or a
    // word gives a key of kind none.
    if (name.size() >= 2 && name[0] == 'F') {
        if (auto n = whole_number(name.substr(1))) {
            // F1 to F10 have consecutive make codes from 0x3B to 0x44, while F11 and F12 lie apart
            // at 0x57 and 0x58.
            if (*n >= 1 && *n <= 10) return scan(static_cast<std::uint16_t>(0x3A + *n));
            if (*n == 11) return scan(0x57);
            if (*n == 12) return scan(0x58);
            // F13 to F24 are matched by virtual key: F13 gives 0x6F + 13 = 0x7C, the value
            // key_event_from_x_keycode produces.
            if (*n >= 13 && *n <= 24) return {KeyCode::virtual_key, 0, static_cast<std::uint16_t>(0x6F + *n)};
        }
        return {};
    }
    if (name.starts_with("Key")) {
        const auto rest = name.substr(3);
        // The range check keeps the index within the 26 entries; KeyC takes index 2 and gives
        // 0x2E.
        if (rest.size() == 1 && rest[0] >= 'A' && rest[0] <= 'Z') return scan(letter_codes[rest[0] - 'A']);
        return {};
    }
    if (name.starts_with("Digit")) {
        const auto n = whole_number(name.substr(5));
        if (!n || *n > 9) return {};
        // The digit row runs 1 to 9 and then 0, so Digit1 gives 0x02, Digit9 gives 0x0A, and
        // Digit0 needs its own case after them.
        return scan(static_cast<std::uint16_t>(*n == 0 ? 0x0B : *n + 1));
    }
    for (const auto& named : fixed_names)
        if (named.name == name) return named.key;
    return {};
}

bool key_matches(const KeyCode& key, const KeyEvent& event) {
    // The flag separates keys that share a make code: 0x1C is Enter without it and NumpadEnter
    // with it. A virtual key needs no such test.
    if (key.kind == KeyCode::scan) return key.code == event.scan_code && (key.flag != 0) == event.extended;
    if (key.kind == KeyCode::virtual_key) return key.code == event.virtual_key;
    return false;
}

std::string keybind_action_json(const KeybindAction& action) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("action");
    w.string(action.action);
    w.key("down");
    w.boolean(action.down);
    w.end_object();
    return out;
}

BindState::BindState() {
    // Each modifier starts as not held; one pressed before this state existed is noticed at its
    // next down event.
    for (std::size_t i = 0; i < modifiers.size(); ++i)
        modifiers[i] = {key_code_for_name(modifier_names[i].first), modifier_names[i].second, false};
}

std::optional<ActiveBind> bind_from_keybind(const model::KeybindSpec& keybind) {
    const KeyCode key = key_code_for_name(keybind.code);
    if (key.kind == KeyCode::none) {
        base::logger("oru_desktop::input::keybinds")->warn("keybinds: no global hook support for key {}", keybind.code);
        return std::nullopt;
    }
    ActiveBind bind;
    bind.action = keybind.action;
    bind.key = key;
    bind.required = {keybind.ctrl, keybind.alt, keybind.shift, keybind.meta};
    for (const auto& [name, group] : modifier_names) {
        if (name == keybind.code) {
            // A bind on a modifier key must not test that key's own group, which is already held
            // when its down is matched. For ControlLeft with ctrl set, group 0 is skipped and only
            // alt, shift and meta count.
            bind.ignored = group;
            bind.required[group] = false;
        }
    }
    return bind;
}

void set_keybind_list(BindState& state, const std::vector<model::KeybindSpec>& keybinds) {
    std::size_t applied = 0;
    {
        // The list is built and swapped in under the lock, so the matcher sees either the old list
        // or the new one. Specs with unsupported keys are left out, and the log line shows how
        // many remained.
        std::lock_guard lock(state.mutex);
        std::vector<ActiveBind> binds;
        for (const auto& keybind : keybinds)
            if (auto bind = bind_from_keybind(keybind)) binds.push_back(std::move(*bind));
        applied = binds.size();
        state.binds = std::move(binds);
    }
    base::logger("oru_desktop::input")->info("keybinds: {} of {} applied", applied, keybinds.size());
}

std::vector<KeybindAction> match_key_event(BindState& state, const KeyEvent& event) {
    // The held flags are updated before matching, so held_groups already reflects this event.
    // Every modifier is looked at, whether or not a bind uses it.
    for (auto& m : state.modifiers)
        if (key_matches(m.key, event)) m.held = event.down;
    std::vector<KeybindAction> out;
    fire(
        state, held_groups(state), event.down, [&](const KeyCode& k) { return key_matches(k, event); }, out);
    return out;
}

std::vector<KeybindAction> match_button_event(BindState& state, bool second, bool down) {
    std::vector<KeybindAction> out;
    const std::uint8_t flag = second ? 1 : 0;
    // A button changes no modifier, so the groups come from earlier key events; this lets Mouse4
    // be bound together with ctrl.
    fire(
        state, held_groups(state), down,
        [&](const KeyCode& k) { return k.kind == KeyCode::mouse_button && k.flag == flag; }, out);
    return out;
}

void emit_keybind_action(const EmitEvent& emit, const std::vector<KeybindAction>& actions) {
    for (const auto& action : actions) {
        // A returned value is a failure text. It is logged and the loop goes on, so one failed
        // action does not hold back those after it.
        if (auto failed = emit("keybind://action", keybind_action_json(action)))
            base::logger("oru_desktop::input")->warn("keybinds: could not reach the UI: {}", *failed);
    }
}

}  // namespace oru::desktop

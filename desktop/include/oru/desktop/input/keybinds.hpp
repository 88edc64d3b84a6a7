#pragma once
// Global key bindings: key names ("KeyA", "Digit1", "ArrowLeft", "Mouse4", ...) turned
// into the codes the global input hooks report, the active binds with the held state
// of the modifier keys, and the decision which binds fire for each key or extra-button
// event.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/model/shell/shell.hpp"

namespace oru::desktop {

// A key as the hooks see it.
struct KeyCode {
    enum Kind : std::uint8_t { scan = 0, virtual_key = 1, mouse_button = 2, none = 255 };
    std::uint8_t kind = none;
    std::uint8_t flag = 0;   // scan: extended; mouse_button: 0 first extra button, 1 second
    std::uint16_t code = 0;  // scan code or virtual-key code

    // kind in bits 0-7, flag in bits 8-15, code in bits 16-31.
    [[nodiscard]] std::uint32_t packed() const {
        return std::uint32_t{kind} | (std::uint32_t{flag} << 8) | (std::uint32_t{code} << 16);
    }
    friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

// The code of a key name (exact, case included); kind none when the name is unknown.
[[nodiscard]] KeyCode key_code_for_name(std::string_view name);

// One key event of the keyboard hook.
struct KeyEvent {
    std::uint16_t scan_code = 0;
    std::uint16_t virtual_key = 0;
    bool extended = false;
    bool down = false;
};

// Whether `key` is the key of `event`: a scan-code key by scan code and extended
// flag, a virtual key by its virtual-key code; never a mouse button or none.
[[nodiscard]] bool key_matches(const KeyCode& key, const KeyEvent& event);

// One accepted binding.
struct ActiveBind {
    std::string action;
    std::array<bool, 4> required{};       // ctrl, alt, shift, meta
    std::optional<std::uint8_t> ignored;  // the group of a bind on a modifier key
    KeyCode key;
    bool active = false;
};

// The payload of "keybind://action".
struct KeybindAction {
    std::string action;
    bool down = false;
    friend bool operator==(const KeybindAction&, const KeybindAction&) = default;
};
[[nodiscard]] std::string keybind_action_json(const KeybindAction& action);

// The binds and the modifier keys' held state. Guard with `mutex`.
struct BindState {
    BindState();
    std::mutex mutex;
    std::vector<ActiveBind> binds;
    struct Modifier {
        KeyCode key;
        std::uint8_t group = 0;
        bool held = false;
    };
    std::array<Modifier, 8> modifiers;
};

// The bind of a key binding, or none (with a warning) when its key has no code.
[[nodiscard]] std::optional<ActiveBind> bind_from_keybind(const model::KeybindSpec& keybind);

// Replaces the bind list (the work of set_keybinds); binds that were down are dropped
// without an "up". Modifier states survive.
void set_keybind_list(BindState& state, const std::vector<model::KeybindSpec>& keybinds);

// Call with `state.mutex` held; emit what they return after releasing it.
[[nodiscard]] std::vector<KeybindAction> match_key_event(BindState& state, const KeyEvent& event);
[[nodiscard]] std::vector<KeybindAction> match_button_event(BindState& state, bool second, bool down);

// Sends each action on "keybind://action" in order; an emit that fails is logged and
// the rest still go. `emit` returns an error text on failure.
using EmitEvent = std::function<std::optional<std::string>(std::string_view event, std::string payload)>;
void emit_keybind_action(const EmitEvent& emit, const std::vector<KeybindAction>& actions);

}  // namespace oru::desktop

#pragma once

// The shell's own voice controls wired to the client: the push-to-talk key's held
// state and the tray's mute and deafen items. They hold the client weakly, so they
// never keep it alive past its last handle.

#include <functional>
#include <memory>

#include "oru/client_core/client_ptr.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/desktop/input/input_hook.hpp"

namespace oru::desktop {

// Called by the input hook once per change of the key's state, on its own thread.
[[nodiscard]] std::function<void(bool held)> push_to_talk_reporter(const client_core::ClientPtr& client);

// Called on the main loop when the user checks or unchecks the tray item; the change
// (which saves the preferences) runs on the client's runtime.
[[nodiscard]] std::function<void(bool on)> self_flag_action(const client_core::ClientPtr& client,
                                                            client_core::SelfFlag flag);

// The commands of the global key hook: set_keybinds (the key bindings),
// set_ptt_binding (stores the push-to-talk key with the client, then hands it to
// the hook, which reports a held old key released) and get_ptt_binding (the stored
// key, or null).
void register_input_commands(std::shared_ptr<InputHook> hook, const client_core::ClientPtr& client);

}  // namespace oru::desktop

#pragma once
// Global input: the push-to-talk key and the key bindings, seen while any
// application has the focus. A platform hook thread only turns each raw input event
// into an InputEvent and pushes it, without waiting, onto a channel; the dispatcher
// thread "oru-input" does all the work. Input is never swallowed, and no key is ever
// logged.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "oru/client_core/preferences.hpp"
#include "oru/desktop/input/keybinds.hpp"
#include "oru/desktop/input/viewer_input.hpp"

namespace oru::desktop {

struct ExtraButtonEvent {
    bool second = false;  // the second extra mouse button ("Mouse5")
    bool down = false;
};
// The left button went down, at a point of the screen.
struct LeftDownEvent {
    std::int32_t x = 0, y = 0;
};
// The wheel turned: 120 a notch, positive away from the user.
struct WheelEvent {
    std::int16_t delta = 0;
    std::int32_t x = 0, y = 0;
};
// The right button came up.
struct RightUpEvent {
    std::int32_t x = 0, y = 0;
};
using InputEvent = std::variant<KeyEvent, ExtraButtonEvent, LeftDownEvent, WheelEvent, RightUpEvent>;

// Unbounded, many senders, one receiver. Sending never waits.
class InputChannel {
public:
    void send(InputEvent event);
    // The next event; none once closed and empty.
    std::optional<InputEvent> receive();
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<InputEvent> events_;
    bool closed_ = false;
};

// The shared state of the global input, one per process.
struct InputHook {
    // Where the held state of the push-to-talk key goes (the client).
    std::function<void(bool held)> set_push_to_talk;
    // Where fired key bindings go (the front end).
    EmitEvent emit;

    std::mutex ptt_mutex;
    KeyCode ptt_key;  // none until set
    std::atomic<bool> ptt_held{false};
    BindState binds;

    // The stream viewer windows (none until the video pipeline provides them).
    std::shared_ptr<ViewerInputWindows> viewers;
    std::mutex click_mutex;
    std::optional<LastClick> last_click;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Sets the push-to-talk key; a key name without a code is logged once and never
// reacts. When the old key was held, the client hears "released" at once.
void set_ptt_key(InputHook& hook, const std::optional<client_core::PttBinding>& binding);

// One event, on the dispatcher thread.
void dispatch_input_event(InputHook& hook, const InputEvent& event);

// The platform's hook thread body: reads the system's input until `stop` is asked
// and sends every event on the channel.
using HookThreadBody = std::function<void(std::shared_ptr<InputChannel>, std::stop_token)>;

// Stores the process's one sending end and starts the thread "oru-input-hook"
// running `body`. A second call logs "input hooks already installed" and changes
// nothing. Returns whether this call installed them.
bool install_input_hooks(std::shared_ptr<InputChannel> channel, HookThreadBody body);

// The set-up step: the hook state with the stored binding, the channel, the hooks,
// and the dispatcher thread "oru-input" that runs until the channel closes.
std::shared_ptr<InputHook> install_keybind_hook(std::function<void(bool)> set_push_to_talk, EmitEvent emit,
                                                std::optional<client_core::PttBinding> stored, HookThreadBody body);

// Stops the hook thread and the dispatcher thread and waits for them: at exit,
// before the objects they reach end. Safe to call when none was started; hooks may
// be installed again afterwards.
void stop_input_threads();

// Runs the dispatcher loop on the calling thread until the channel closes (the body
// of "oru-input"; tests call it directly).
void run_input_dispatcher(const std::shared_ptr<InputHook>& hook, const std::shared_ptr<InputChannel>& channel);

// Linux: the key event of an X key code (the kernel's input code plus 8). The scan
// code and extended flag are those of the PC keyboard's set 1, so bindings follow
// the physical key whatever the layout; F13-F24 carry their virtual-key codes.
[[nodiscard]] KeyEvent key_event_from_x_keycode(std::uint32_t x_keycode, bool down);

}  // namespace oru::desktop

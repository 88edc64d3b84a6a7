/*
 * Carries global input from a hook thread to the application through a queue. The hook thread runs
 * a caller-supplied body that pushes events into an InputChannel; a dispatcher thread takes them
 * out one by one and turns them into push-to-talk changes, keybind actions and viewer operations.
 * install_keybind_hook fills the shared InputHook and starts both threads, and stop_input_threads
 * ends them, hook first. The thread handles and channel pointers at file level are guarded by
 * install_mutex. The push-to-talk and emit callbacks run with none of the InputHook's mutexes
 * held, so they may change the key or the binds.
 */
#include "oru/base/thread_name.hpp"
#include "oru/desktop/input/input_hook.hpp"

#include <span>
#include <thread>

#include "oru/base/log.hpp"

namespace oru::desktop {

// Once the channel is closed the event is dropped without telling the caller. The lock ends before
// the notify, so the woken receiver does not run straight into a held mutex.
void InputChannel::send(InputEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        events_.push_back(event);
    }
    ready_.notify_one();
}

std::optional<InputEvent> InputChannel::receive() {
    std::unique_lock lock(mutex_);
    // The predicate also covers events queued before close: they still come out, and nullopt means
    // closed and empty. With two events waiting at close, two calls return them and the third
    // returns nullopt.
    ready_.wait(lock, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    InputEvent event = events_.front();
    events_.pop_front();
    return event;
}

void InputChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

namespace {

void report_ptt(InputHook& hook, bool held) {
    // The exchange lets only a real change through, so the repeated downs of a held key call the
    // callback once. The state is recorded even when no callback is set.
    if (hook.ptt_held.exchange(held) != held && hook.set_push_to_talk) hook.set_push_to_talk(held);
}

std::mutex install_mutex;
std::shared_ptr<InputChannel> installed_sender;  // the process's one sending end
std::jthread hook_thread;                        // "oru-input-hook"
std::jthread dispatcher_thread;                  // "oru-input"
std::shared_ptr<InputChannel> dispatcher_channel;

}  // namespace

void set_ptt_key(InputHook& hook, const std::optional<client_core::PttBinding>& binding) {
    // Stays at its default without a binding or for an unknown name. A key of kind none matches no
    // event, which turns push-to-talk off.
    KeyCode key;
    if (binding) {
        key = key_code_for_name(binding->code);
        if (key.kind == KeyCode::none)
            base::logger("oru_desktop::input")->warn("push-to-talk: no global hook support for key {}", binding->code);
    }
    {
        std::lock_guard lock(hook.ptt_mutex);
        hook.ptt_key = key;
    }
    // The old key's up event will no longer match after the change, so a held push-to-talk is
    // released here; otherwise it would stay on.
    if (hook.ptt_held.exchange(false) && hook.set_push_to_talk) hook.set_push_to_talk(false);
}

namespace {

constexpr std::uint16_t vk_f11 = 0x7A;
constexpr std::uint16_t vk_escape = 0x1B;

// F11 toggles the full screen of the viewer in front; Escape leaves it.
void viewer_key(InputHook& hook, const KeyEvent& key) {
    if (!key.down || !hook.viewers || (key.virtual_key != vk_f11 && key.virtual_key != vk_escape)) return;
    const auto viewer = hook.viewers->foreground_viewer();
    if (!viewer) return;
    if (key.virtual_key == vk_f11)
        hook.viewers->toggle_fullscreen(*viewer);
    else
        hook.viewers->leave_fullscreen(*viewer);
}

// The viewer whose client area holds the point, if any.
std::optional<NativeWindow> viewer_under(InputHook& hook, std::span<const NativeWindow> handles, std::int32_t x,
                                         std::int32_t y) {
    const auto hit = hook.viewers->at_point(handles, x, y);
    if (!hit || !hit->inside) return std::nullopt;
    return hit->window;
}

std::optional<NativeWindow> viewer_under(InputHook& hook, std::int32_t x, std::int32_t y) {
    if (!hook.viewers) return std::nullopt;
    const auto handles = hook.viewers->handles();
    if (handles.empty()) return std::nullopt;
    return viewer_under(hook, handles, x, y);
}

void viewer_left_down(InputHook& hook, const LeftDownEvent& click) {
    if (!hook.viewers) return;
    const auto handles = hook.viewers->handles();
    if (handles.empty()) return;
    const auto viewer = viewer_under(hook, handles, click.x, click.y);
    bool toggle = false;
    {
        std::lock_guard lock(hook.click_mutex);
        if (!viewer) {
            // A click anywhere else (the title bar included) starts over.
            hook.last_click.reset();
            return;
        }
        const auto at = hook.now();
        if (is_double_click(hook.last_click, *viewer, click.x, click.y, at, hook.viewers->double_click_time())) {
            // Forgetting the pair makes a third quick click count as a first click again instead
            // of toggling straight back.
            hook.last_click.reset();
            toggle = true;
        } else {
            hook.last_click = LastClick{at, *viewer, click.x, click.y};
        }
    }
    // The toggle waits until click_mutex is released, so the viewer code is not entered with that
    // lock held.
    if (toggle) hook.viewers->toggle_fullscreen(*viewer);
}

}  // namespace

void dispatch_input_event(InputHook& hook, const InputEvent& event) {
    KeyCode ptt;
    {
        std::lock_guard lock(hook.ptt_mutex);
        // Works on a copy, because report_ptt calls out and a callback that enters set_ptt_key
        // would deadlock on a held ptt_mutex.
        ptt = hook.ptt_key;
    }
    std::vector<KeybindAction> fired;
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        if (key_matches(ptt, *key)) report_ptt(hook, key->down);
        viewer_key(hook, *key);
        // match_key_event does no locking of its own and relies on this one. The guard ends with
        // the branch, so emitting below happens without it.
        std::lock_guard lock(hook.binds.mutex);
        fired = match_key_event(hook.binds, *key);
    } else if (const auto* click = std::get_if<LeftDownEvent>(&event)) {
        viewer_left_down(hook, *click);
    } else if (const auto* wheel = std::get_if<WheelEvent>(&event)) {
        if (auto viewer = viewer_under(hook, wheel->x, wheel->y))
            hook.viewers->wheel_volume(*viewer, wheel_notches(wheel->delta));
    } else if (const auto* right = std::get_if<RightUpEvent>(&event)) {
        if (auto viewer = viewer_under(hook, right->x, right->y)) hook.viewers->open_menu(*viewer);
    } else if (const auto* button = std::get_if<ExtraButtonEvent>(&event)) {
        // Buttons bypass key_matches, which answers false for mouse kinds; flag 0 is the first
        // extra button and 1 the second.
        if (ptt.kind == KeyCode::mouse_button && ptt.flag == (button->second ? 1 : 0)) report_ptt(hook, button->down);
        std::lock_guard lock(hook.binds.mutex);
        fired = match_button_event(hook.binds, button->second, button->down);
    }
    if (!fired.empty() && hook.emit) emit_keybind_action(hook.emit, fired);
}

bool install_input_hooks(std::shared_ptr<InputChannel> channel, HookThreadBody body) {
    auto log = base::logger("oru_desktop::input::windows");
    {
        std::lock_guard lock(install_mutex);
        if (installed_sender) {
            log->warn("input hooks already installed");
            return false;
        }
        // Claimed before the thread starts, so a second caller is turned away even while the first
        // is still starting up.
        installed_sender = channel;
    }
    try {
        // Owned here, and stopped by stop_input_threads before the program ends.
        std::jthread thread([channel, body = std::move(body)](std::stop_token stop) {
            oru::base::name_this_thread("oru-input-hook");
            body(channel, stop);
        });
        std::lock_guard lock(install_mutex);
        hook_thread = std::move(thread);
    } catch (const std::system_error& e) {
        log->error("push-to-talk: hook thread failed: {}", e.what());
    }
    return true;
}

void stop_input_threads() {
    std::jthread hook;
    std::jthread dispatcher;
    std::shared_ptr<InputChannel> channel;
    {
        std::lock_guard lock(install_mutex);
        // The handles are moved out under the lock and joined after it, so a slow join does not
        // block others on install_mutex. A second call finds them empty and does nothing.
        hook = std::move(hook_thread);
        dispatcher = std::move(dispatcher_thread);
        channel = std::move(dispatcher_channel);
        installed_sender.reset();  // the hooks are gone: they may be installed again
    }
    // The hook's loop notices the stop request; the dispatcher ends when its channel
    // is closed and drained.
    if (hook.joinable()) {
        hook.request_stop();
        hook.join();
    }
    // Closed only after the hook thread has ended, so events it sent on its way out are still
    // accepted and dispatched before the join below returns.
    if (channel) channel->close();
    if (dispatcher.joinable()) dispatcher.join();
}

void run_input_dispatcher(const std::shared_ptr<InputHook>& hook, const std::shared_ptr<InputChannel>& channel) {
    while (auto event = channel->receive()) dispatch_input_event(*hook, *event);
}

std::shared_ptr<InputHook> install_keybind_hook(std::function<void(bool)> set_push_to_talk, EmitEvent emit,
                                                std::optional<client_core::PttBinding> stored, HookThreadBody body) {
    auto hook = std::make_shared<InputHook>();
    hook->set_push_to_talk = std::move(set_push_to_talk);
    hook->emit = std::move(emit);
    // Set before either thread starts, so the first event already meets the stored key.
    set_ptt_key(*hook, stored);
    auto channel = std::make_shared<InputChannel>();
    install_input_hooks(channel, std::move(body));
    try {
        std::jthread thread([hook, channel] {
            oru::base::name_this_thread("oru-input");
            run_input_dispatcher(hook, channel);
        });
        std::lock_guard lock(install_mutex);
        // Assigning over a running jthread joins it, and the dispatcher loop looks at its channel
        // rather than at a stop token. Without this close the assignment would wait forever.
        if (dispatcher_thread.joinable()) dispatcher_channel->close();
        dispatcher_thread = std::move(thread);
        dispatcher_channel = channel;
    } catch (const std::system_error&) {
        // Without the dispatcher the hooks only fill the channel; nothing to report.
    }
    return hook;
}

KeyEvent key_event_from_x_keycode(std::uint32_t x_keycode, bool down) {
    KeyEvent event;
    event.down = down;
    // X key codes are the kernel's plus 8, so smaller ones have no counterpart; subtracting would
    // wrap around. The event then carries only its direction.
    if (x_keycode < 8) return event;
    const std::uint32_t input = x_keycode - 8;  // the kernel's key code
    // Keys whose set-1 make code carries the E0 prefix have codes of their own in
    // the kernel's table.
    struct Extended {
        std::uint32_t input;
        std::uint16_t scan;
    };
    static constexpr Extended extended[] = {
        {96, 0x1C},  {97, 0x1D},  {98, 0x35},  {99, 0x37},  {100, 0x38}, {102, 0x47}, {103, 0x48},
        {104, 0x49}, {105, 0x4B}, {106, 0x4D}, {107, 0x4F}, {108, 0x50}, {109, 0x51}, {110, 0x52},
        {111, 0x53}, {125, 0x5B}, {126, 0x5C}, {127, 0x5D}, {69, 0x45},
    };
    // Searched before the plain range because NumLock, 69, also lies below 88 and would come out
    // without the extended flag. X code 104 gives 96, hence scan 0x1C extended, which is
    // NumpadEnter.
    for (const auto& e : extended) {
        if (e.input == input) {
            event.scan_code = e.scan;
            event.extended = true;
            return event;
        }
    }
    if (input >= 183 && input <= 194) {  // F13..F24
        // These keys are identified by virtual key alone, as key_code_for_name does: X code 191
        // gives 183 and so 0x7C, F13.
        event.virtual_key = static_cast<std::uint16_t>(0x7C + (input - 183));
        return event;
    }
    // Up to 88 the kernel's codes equal the set-1 make codes: X code 38 gives 30, or 0x1E, the A
    // key.
    if (input <= 88) event.scan_code = static_cast<std::uint16_t>(input);
    if (input == 1) event.virtual_key = 0x1B;                                                           // Escape
    if (input >= 59 && input <= 68) event.virtual_key = static_cast<std::uint16_t>(0x70 + input - 59);  // F1..F10
    // Both codes are filled in because they have different readers: binds compare F11's scan code
    // 0x57, while viewer_key looks at its virtual key 0x7A.
    if (input == 87 || input == 88) event.virtual_key = static_cast<std::uint16_t>(0x7A + input - 87);  // F11, F12
    return event;
}

}  // namespace oru::desktop

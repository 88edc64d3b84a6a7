#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace oru::webrtc_binding {

// Logs the exception a handler let out. Events come from the engine's threads, and
// an exception must never unwind into the engine: the slot stops it here.
void report_handler_exception(std::exception_ptr error) noexcept;

// One event handler of an engine object: a lock and an optional handler. Events are
// delivered on the engine's threads, one at a time, with the lock held, so a handler
// never runs at the same time as its replacement and, once `set` returns, the old
// handler is not called again. A handler must not set its own slot. What a handler
// throws is logged and goes no further.
template <typename... Args>
class HandlerSlot {
public:
    using Handler = std::move_only_function<void(Args...)>;

    // Replaces the handler (an empty one clears the slot); the old handler is
    // destroyed under the lock.
    void set(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
        handler_ = std::move(handler);
    }

    // Calls the handler when there is one; `make` builds the arguments only then, so
    // an event nobody listens to costs one lock.
    template <typename Make>
    bool deliver_with(Make&& make) {
        std::lock_guard lock(mutex_);
        if (!handler_) return false;
        try {
            std::apply(handler_, std::forward<Make>(make)());
        } catch (...) {
            report_handler_exception(std::current_exception());
        }
        return true;
    }

    bool deliver(Args... args) {
        std::lock_guard lock(mutex_);
        if (!handler_) return false;
        try {
            handler_(std::forward<Args>(args)...);
        } catch (...) {
            report_handler_exception(std::current_exception());
        }
        return true;
    }

private:
    std::mutex mutex_;
    Handler handler_;
};

}  // namespace oru::webrtc_binding

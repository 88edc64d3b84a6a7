#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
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
//
// The engine raises some events from inside the calls a handler may make: closing a
// connection reports its closed states, and a channel's send reports the bytes it sent,
// each on the thread already delivering. Such an event reaches the same handler at
// once, without taking the lock a second time (the delivery under way holds it), so a
// handler may close its own connection or send on its own channel.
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
        // Only the thread that stored its id can read it back: any other reads another
        // id or none.
        if (delivering_.load(std::memory_order_relaxed) == std::this_thread::get_id())
            return call(std::forward<Make>(make));
        std::lock_guard lock(mutex_);
        delivering_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        const struct Done {
            std::atomic<std::thread::id>& delivering;
            ~Done() { delivering.store(std::thread::id(), std::memory_order_relaxed); }
        } done{delivering_};
        return call(std::forward<Make>(make));
    }

    bool deliver(Args... args) {
        return deliver_with([&] { return std::forward_as_tuple(std::forward<Args>(args)...); });
    }

private:
    template <typename Make>
    bool call(Make&& make) {
        if (!handler_) return false;
        try {
            std::apply(handler_, std::forward<Make>(make)());
        } catch (...) {
            report_handler_exception(std::current_exception());
        }
        return true;
    }

    std::mutex mutex_;
    // The thread delivering an event now, none between events.
    std::atomic<std::thread::id> delivering_{};
    Handler handler_;
};

}  // namespace oru::webrtc_binding

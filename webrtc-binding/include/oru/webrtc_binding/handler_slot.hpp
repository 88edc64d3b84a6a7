#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace oru::webrtc_binding {

// Logs the exception a handler let out. Events come from the engine's threads, and
// an exception must never unwind into the engine: the slot stops it here.
void report_handler_exception(std::exception_ptr error) noexcept;

// One event handler of an engine object: a lock and an optional handler. Events are
// delivered on the engine's threads, one at a time, with the lock held, so a handler
// never runs at the same time as its replacement and, once `set` returns, the old
// handler is not called again. What a handler
// throws is logged and goes no further.
//
// The engine raises some events from inside the calls a handler may make: closing a
// connection reports its closed states, and a channel's send reports the bytes it sent,
// each on the thread already delivering. Such an event reaches the same handler at
// once, without taking the lock a second time (the delivery under way holds it), so a
// handler may close its own connection or send on its own channel. A handler set on
// the thread delivering the slot (a handler clearing or replacing the slot from inside
// an event it caused) takes the events that come after it at once, and the one it
// replaces is destroyed only when the outermost delivery has returned: waiting for the
// lock there would wait for ever, and the old handler may still be running below.
template <typename... Args>
class HandlerSlot {
public:
    using Handler = std::move_only_function<void(Args...)>;

    // Replaces the handler (an empty one clears the slot); the old handler is
    // destroyed under the lock.
    void set(Handler handler) {
        if (delivering_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            // Held where they are: the one replaced may be the handler running now.
            if (pending_) retired_.push_back(std::move(pending_));
            pending_ = std::make_unique<Handler>(std::move(handler));
            return;
        }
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
            HandlerSlot& slot;
            ~Done() {
                slot.delivering_.store(std::thread::id(), std::memory_order_relaxed);
                // A handler set during the delivery takes over; what it replaced goes
                // now that nothing of it runs.
                if (slot.pending_) {
                    slot.handler_ = nullptr;
                    slot.handler_ = std::move(*slot.pending_);
                    slot.pending_.reset();
                }
                slot.retired_.clear();
            }
        } done{*this};
        return call(std::forward<Make>(make));
    }

    bool deliver(Args... args) {
        return deliver_with([&] { return std::forward_as_tuple(std::forward<Args>(args)...); });
    }

private:
    template <typename Make>
    bool call(Make&& make) {
        Handler& handler = pending_ ? *pending_ : handler_;
        if (!handler) return false;
        try {
            std::apply(handler, std::forward<Make>(make)());
        } catch (...) {
            report_handler_exception(std::current_exception());
        }
        return true;
    }

    std::mutex mutex_;
    // The thread delivering an event now, none between events.
    std::atomic<std::thread::id> delivering_{};
    Handler handler_;
    // Set on the delivering thread during a delivery: the handler that takes over when
    // it ends, and the ones set before it meanwhile (some may still be running).
    std::unique_ptr<Handler> pending_;
    std::vector<std::unique_ptr<Handler>> retired_;
};

}  // namespace oru::webrtc_binding

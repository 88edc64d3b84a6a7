#pragma once

// A result that the library's threads hand back to a coroutine waiting in the caller's
// execution context. The library may answer after that context has ended (the runtime
// torn down, a test's loop destroyed while the library's signalling thread was still
// busy with a flood); such an answer must touch nothing of the context, neither its
// queue nor its count of outstanding work. So the waiting coroutine is kept by the
// context itself: when the context shuts down it closes its gate and lets go of every
// coroutine still waiting, as it does with its own pending operations, and an answer
// that comes later finds the gate closed and is dropped. A waiter is resumed once, on
// its own executor, by whichever comes first: the answer, the reply dropped unsent, or
// the waiter's cancellation.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/detail/wait_queue.hpp"

namespace oru::webrtc_binding::detail {

// A waiter that its context keeps while it waits.
class ParkedReply {
public:
    virtual ~ParkedReply() = default;
    // The context shuts down: the waiter is destroyed unresumed.
    virtual void abandon() = 0;
};

// One per execution context: open while the context runs.
class ReplyGate {
public:
    // Runs `f` with the context still there, and keeps it there until `f` returns;
    // false, and `f` not run, once the context has shut down.
    template <typename F>
    bool while_open(F&& f) {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        f();
        return true;
    }
    void park(std::shared_ptr<ParkedReply> reply) {
        std::lock_guard lock(parked_mutex_);
        const ParkedReply* key = reply.get();
        parked_.emplace(key, std::move(reply));
    }
    void unpark(const ParkedReply* reply) {
        std::shared_ptr<ParkedReply> gone;  // let go of after the lock
        std::lock_guard lock(parked_mutex_);
        if (auto it = parked_.find(reply); it != parked_.end()) {
            gone = std::move(it->second);
            parked_.erase(it);
        }
    }
    // From the context's shutdown: no answer reaches it any more, and the waiters it
    // still keeps are let go of here.
    void close() {
        {
            std::lock_guard lock(mutex_);
            open_ = false;
        }
        std::unordered_map<const ParkedReply*, std::shared_ptr<ParkedReply>> parked;
        {
            std::lock_guard lock(parked_mutex_);
            parked.swap(parked_);
        }
        for (auto& [key, reply] : parked) reply->abandon();
    }

private:
    std::mutex mutex_;
    bool open_ = true;
    std::mutex parked_mutex_;
    std::unordered_map<const ParkedReply*, std::shared_ptr<ParkedReply>> parked_;
};

class ReplyService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit ReplyService(boost::asio::execution_context& context) : service(context) {}
    const std::shared_ptr<ReplyGate>& gate() const { return gate_; }

private:
    void shutdown() override { gate_->close(); }
    std::shared_ptr<ReplyGate> gate_ = std::make_shared<ReplyGate>();
};

template <typename T>
class ReplyState final : public ParkedReply,
                         public base::detail::WaitTarget,
                         public std::enable_shared_from_this<ReplyState<T>> {
public:
    explicit ReplyState(std::shared_ptr<ReplyGate> gate) : gate_(std::move(gate)) {}

    // The library's side, from any thread: the value, or none for a reply dropped unsent.
    void deliver(std::optional<T> value) {
        (void)gate_->while_open([&] {
            std::optional<base::detail::Waiter> resumed;
            {
                std::lock_guard lock(mutex_);
                if (answered_) return;
                answered_ = true;
                value_ = std::move(value);
                resumed.swap(waiter_);
            }
            if (!resumed) return;
            gate_->unpark(this);
            std::move(*resumed).complete({});
        });
    }

    // The waiting side, on its executor: parks the handler until the answer.
    template <typename Handler>
    void park(Handler handler) {
        std::optional<base::detail::Waiter> now;
        const bool open = gate_->while_open([&] {
            std::lock_guard lock(mutex_);
            if (answered_) {
                now.emplace(std::move(handler));
                return;
            }
            waiter_.emplace(std::move(handler));
            auto slot = waiter_->cancellation_slot();
            if (slot.is_connected())
                slot.template emplace<base::detail::CancelWaiter>(
                    std::weak_ptr<base::detail::WaitTarget>(this->shared_from_this()), 0);
            gate_->park(this->shared_from_this());
        });
        if (!open) {
            base::detail::Waiter(std::move(handler)).complete(boost::asio::error::operation_aborted);
            return;
        }
        if (now) std::move(*now).complete({});
    }

    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }

    void cancel_waiter(std::uint64_t) override {
        std::optional<base::detail::Waiter> cancelled;
        {
            std::lock_guard lock(mutex_);
            cancelled.swap(waiter_);
        }
        if (!cancelled) return;
        gate_->unpark(this);
        std::move(*cancelled).complete(boost::asio::error::operation_aborted);
    }

    void abandon() override {
        std::optional<base::detail::Waiter> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(waiter_);
        // `dropped` goes after the lock, and the waiting coroutine with it.
    }

private:
    std::shared_ptr<ReplyGate> gate_;
    std::mutex mutex_;
    bool answered_ = false;
    std::optional<T> value_;
    std::optional<base::detail::Waiter> waiter_;
};

// What the library's side holds: sends once; destroyed unsent, it drops the reply.
template <typename T>
class LibraryReply {
public:
    explicit LibraryReply(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    LibraryReply(LibraryReply&&) noexcept = default;
    LibraryReply& operator=(LibraryReply&&) = delete;
    ~LibraryReply() {
        if (state_) state_->deliver(std::nullopt);
    }
    void send(T value) && {
        auto state = std::move(state_);
        state->deliver(std::move(value));
    }

private:
    std::shared_ptr<ReplyState<T>> state_;
};

// What the waiting side holds. receive() gives the value, or none when the reply was
// dropped unsent; a cancelled wait throws operation_aborted like other asio operations.
template <typename T>
class ReplyWait {
public:
    explicit ReplyWait(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    // Not a coroutine itself: the coroutine it returns holds the state.
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> receive() const { return wait_on(state_); }

private:
    static boost::asio::awaitable<std::optional<T>> wait_on(std::shared_ptr<ReplyState<T>> state) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [&state](auto handler) { state->park(std::move(handler)); }, boost::asio::use_awaitable);
        co_return state->take();
    }
    std::shared_ptr<ReplyState<T>> state_;
};

// A reply into the context that `executor` runs in.
template <typename T>
std::pair<LibraryReply<T>, ReplyWait<T>> make_reply(const boost::asio::any_io_executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto state = std::make_shared<ReplyState<T>>(boost::asio::use_service<ReplyService>(context).gate());
    return {LibraryReply<T>(state), ReplyWait<T>(state)};
}

}  // namespace oru::webrtc_binding::detail

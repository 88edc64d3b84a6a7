#pragma once

// A result that the library's threads hand back to a coroutine waiting in the caller's
// execution context. The library may answer after that context has ended (the runtime
// torn down, a test's loop destroyed while the library's signalling thread was still
// busy with a flood); such an answer must touch nothing of the context, neither its
// queue nor its count of outstanding work. So the reply's slot is bound to the context
// (`base::LoopBound`): when the context shuts down it lets go of the slot, and of the
// coroutine still waiting there, as it does with its own pending operations, and an
// answer that comes later finds nothing and is dropped. A waiter is resumed once, on
// its own executor, by whichever comes first: the answer, the reply dropped unsent, or
// the waiter's cancellation.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/detail/wait_queue.hpp"
#include "oru/base/loop_bound.hpp"

namespace oru::webrtc_binding::detail {

template <typename T>
class ReplyState final : public base::detail::WaitTarget, public std::enable_shared_from_this<ReplyState<T>> {
public:
    explicit ReplyState(const boost::asio::any_io_executor& executor) : slot_(executor, Slot{}) {}

    // The library's side, from any thread: the value, or none for a reply dropped unsent.
    void deliver(std::optional<T> value) {
        (void)slot_.with([&](Slot& slot) {
            if (slot.answered) return;
            slot.answered = true;
            slot.value = std::move(value);
            if (auto resumed = take_waiter(slot)) std::move(*resumed).complete({});
        });
    }

    // The waiting side, on its executor: parks the handler until the answer.
    template <typename Handler>
    void park(Handler handler) {
        std::optional<base::detail::Waiter> now;
        const bool open = slot_.with([&](Slot& slot) {
            if (slot.answered) {
                now.emplace(std::move(handler));
                return;
            }
            slot.waiter.emplace(std::move(handler));
            auto cancellation = slot.waiter->cancellation_slot();
            if (cancellation.is_connected())
                cancellation.template emplace<base::detail::CancelWaiter>(
                    std::weak_ptr<base::detail::WaitTarget>(this->shared_from_this()), 0);
        });
        if (!open) {
            base::detail::Waiter(std::move(handler)).complete(boost::asio::error::operation_aborted);
            return;
        }
        if (now) std::move(*now).complete({});
    }

    std::optional<T> take() {
        std::optional<T> taken;
        (void)slot_.with([&](Slot& slot) { taken = std::exchange(slot.value, std::nullopt); });
        return taken;
    }

    void cancel_waiter(std::uint64_t) override {
        (void)slot_.with([](Slot& slot) {
            if (auto cancelled = take_waiter(slot))
                std::move(*cancelled).complete(boost::asio::error::operation_aborted);
        });
    }

private:
    struct Slot {
        bool answered = false;
        std::optional<T> value;
        std::optional<base::detail::Waiter> waiter;
    };
    static std::optional<base::detail::Waiter> take_waiter(Slot& slot) {
        std::optional<base::detail::Waiter> taken;
        taken.swap(slot.waiter);
        return taken;
    }

    // The waiter kept here holds the coroutine, whose frame holds this state: that
    // cycle is what keeps an unanswered call alive, and the context's end breaks it.
    base::LoopBound<Slot> slot_;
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
    [[nodiscard]] std::shared_ptr<ReplyState<T>> state() && { return std::move(state_); }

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
    auto state = std::make_shared<ReplyState<T>>(executor);
    return {LibraryReply<T>(state), ReplyWait<T>(state)};
}

}  // namespace oru::webrtc_binding::detail

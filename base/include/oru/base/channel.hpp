#pragma once

// An unbounded multi-producer, single-consumer channel. Sending never blocks and
// works from any thread; receiving is awaited. Values still queued when the channel
// is closed or the last sender goes are delivered before the end is reported.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oru/base/detail/ring.hpp"
#include "oru/base/detail/wait_queue.hpp"

namespace oru::base {

enum class ChannelError {
    closed,        // the channel was closed by one of its ends
    disconnected,  // the other end is gone: every sender, or the receiver
    empty,         // try_receive only: nothing queued right now
};

namespace detail {

// Values that move without throwing queue on one reused block; others in a deque.
template <typename T>
using ChannelQueue = std::conditional_t<std::is_nothrow_move_constructible_v<T>, Ring<T>, std::deque<T>>;

template <typename T>
struct ChannelState final : WaitState {
    ChannelQueue<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool closed = false;
};

}  // namespace detail

template <typename T>
class ChannelReceiver;

template <typename T>
class ChannelSender {
public:
    ChannelSender(const ChannelSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    ChannelSender(ChannelSender&& other) noexcept = default;
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ChannelSender() { release(); }

    // Queues a value; fails when the channel is closed or the receiver is gone. A value
    // given as an rvalue is moved once, into the queue.
    [[nodiscard]] std::expected<void, ChannelError> send(T&& value) const { return push(std::move(value)); }
    [[nodiscard]] std::expected<void, ChannelError> send(const T& value) const { return push(value); }

    // Closes the channel for every sender; the receiver still gets what is queued.
    void close() const {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->wake_all(wakeups);
    }

    // True when a send would fail.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed || !state_->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();

    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    template <typename U>
    [[nodiscard]] std::expected<void, ChannelError> push(U&& value) const {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return std::unexpected(ChannelError::closed);
        if (!state_->receiver_alive) return std::unexpected(ChannelError::disconnected);
        state_->queue.push_back(std::forward<U>(value));
        state_->wake_one(wakeups);
        return {};
    }

    void release() {
        if (!state_) return;
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_all(wakeups);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ChannelReceiver() { release(); }

    // The next value; `closed` or `disconnected` once the channel has ended and
    // everything queued has been received. The wait owns the channel's state, so the
    // receiver may be moved while it waits; a receive awaited after the receiver is
    // gone reports `closed`.
    [[nodiscard]] boost::asio::awaitable<std::expected<T, ChannelError>> receive() { return receive_from(state_); }

    // Completes once a value is queued or the channel has ended, and takes nothing.
    // A wait that may lose a race (`||`) must not take a value: the losing branch of a
    // race is cancelled after it may already have taken one, and that value is gone.
    // Race `ready()` waits instead and take with `try_receive()` afterwards (see
    // select.hpp).
    [[nodiscard]] boost::asio::awaitable<void> ready() { return ready_of(state_); }

    // The next value if one is queued; `empty` when none is and the channel is open.
    [[nodiscard]] std::expected<T, ChannelError> try_receive() { return try_receive_from(*state_); }

    // Refuses further sends; values already queued can still be received.
    void close() {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->wake_all(wakeups);
    }

private:
    template <typename U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();

    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    static boost::asio::awaitable<std::expected<T, ChannelError>> receive_from(
        std::shared_ptr<detail::ChannelState<T>> state) {
        for (;;) {
            auto next = try_receive_from(*state);
            if (next || next.error() != ChannelError::empty) co_return next;
            co_await ready_of(state);
        }
    }

    static boost::asio::awaitable<void> ready_of(std::shared_ptr<detail::ChannelState<T>> state) {
        co_await detail::wait_until(state, [](const detail::ChannelState<T>& s) {
            return !s.queue.empty() || s.closed || s.senders == 0 || !s.receiver_alive;
        });
    }

    [[nodiscard]] static std::expected<T, ChannelError> try_receive_from(detail::ChannelState<T>& state) {
        // One result on every path, built where the caller receives it: a value moves
        // once, out of the queue.
        auto out = std::expected<T, ChannelError>(std::unexpect, ChannelError::empty);
        std::lock_guard lock(state.mutex);
        if (!state.queue.empty()) {
            out.emplace(std::move(state.queue.front()));
            state.queue.pop_front();
        } else if (state.closed || !state.receiver_alive) {
            out = std::unexpected(ChannelError::closed);
        } else if (state.senders == 0) {
            out = std::unexpected(ChannelError::disconnected);
        }
        return out;
    }

    void release() {
        if (!state_) return;
        detail::ChannelQueue<T> dropped;
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
        state_->abort_all(wakeups);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace oru::base

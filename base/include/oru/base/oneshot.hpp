#pragma once

// A channel for exactly one value. A sender that is destroyed without sending is
// reported to the receiver, so a reply that will never come does not hang it.

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "oru/base/detail/wait_queue.hpp"

namespace oru::base {

enum class OneshotError {
    sender_dropped,    // receive: the sender went away without sending
    receiver_dropped,  // send: nobody is left to receive the value
};

namespace detail {

template <typename T>
struct OneshotState final : WaitState {
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers the value; the sender is used up either way.
    [[nodiscard]] std::expected<void, OneshotError> send(T value) && {
        auto state = std::move(state_);
        detail::Wakeups wakeups;
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        if (state->receiver_gone) return std::unexpected(OneshotError::receiver_dropped);
        state->value.emplace(std::move(value));
        state->wake_all(wakeups);
        return {};
    }

    // True when the receiver is gone and a send would fail.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

    // Completes once the receiver is gone (at once when it already is): whoever holds
    // the sender learns that nobody waits for the value any more without sending it.
    [[nodiscard]] boost::asio::awaitable<void> closed() const { return closed_of(state_); }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    static boost::asio::awaitable<void> closed_of(std::shared_ptr<detail::OneshotState<T>> state) {
        auto gone = [](const detail::OneshotState<T>& s) { return s.receiver_gone; };
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (gone(*state)) co_return;
            }
            // The receiver's end wakes its waiters with an abort; only a cancel of this
            // wait itself, with the receiver still there, is passed on.
            try {
                co_await detail::wait_until(state, gone);
            } catch (const boost::system::system_error& error) {
                std::lock_guard lock(state->mutex);
                if (error.code() != boost::asio::error::operation_aborted || !gone(*state)) throw;
            }
        }
    }

    void release() {
        if (!state_) return;
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        state_->wake_all(wakeups);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, or `sender_dropped` when the sender went away without one. The value
    // is handed out once; later calls report `sender_dropped`. The wait owns the
    // channel's state, so the receiver may be moved while it waits; a receive awaited
    // after the receiver is gone reports `receiver_dropped`.
    [[nodiscard]] boost::asio::awaitable<std::expected<T, OneshotError>> receive() { return receive_from(state_); }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    static boost::asio::awaitable<std::expected<T, OneshotError>> receive_from(
        std::shared_ptr<detail::OneshotState<T>> state) {
        co_await detail::wait_until(state, [](const detail::OneshotState<T>& s) {
            return s.value.has_value() || s.sender_gone || s.receiver_gone;
        });
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) co_return std::unexpected(OneshotError::receiver_dropped);
        if (!state->value) co_return std::unexpected(OneshotError::sender_dropped);
        std::expected<T, OneshotError> result(std::move(*state->value));
        state->value.reset();
        co_return result;
    }

    void release() {
        if (!state_) return;
        std::optional<T> dropped;
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->value);
        state_->abort_all(wakeups);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace oru::base

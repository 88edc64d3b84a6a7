#pragma once

// A watched value: one sender replaces it, any number of receivers read the latest
// value and await its next change. Intermediate values may be skipped; only the
// latest counts.

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oru/base/detail/wait_queue.hpp"

namespace oru::base {

enum class WatchError {
    closed,  // the sender is gone and no unseen value is left
};

namespace detail {

template <typename T>
struct WatchState final : WaitState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool sender_alive = true;
};

}  // namespace detail

template <typename T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // A copy of the latest value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the latest value, marking it seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // True when a value was sent since this receiver last saw one.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Completes once a value this receiver has not seen is there, and marks it seen;
    // `closed` when the sender is gone with nothing new.
    boost::asio::awaitable<std::expected<void, WatchError>> changed() {
        const std::uint64_t seen = seen_;
        co_await detail::wait_until(state_, [seen](const detail::WatchState<T>& s) {
            return s.version != seen || !s.sender_alive;
        });
        std::lock_guard lock(state_->mutex);
        if (state_->version == seen_) co_return std::unexpected(WatchError::closed);
        seen_ = state_->version;
        co_return std::expected<void, WatchError>{};
    }

private:
    template <typename U>
    friend class WatchSender;

    // For a sender that has already counted this receiver under its lock.
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <typename T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~WatchSender() {
        if (!state_) return;
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->wake_all(wakeups);
    }

    // Replaces the value and wakes every receiver waiting for a change.
    void send(T value) const {
        // The previous value is dropped here, outside the lock.
        static_cast<void>(replace(std::move(value)));
    }

    // Replaces the value and returns the previous one.
    T replace(T value) const {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        std::swap(state_->value, value);
        ++state_->version;
        state_->wake_all(wakeups);
        return value;
    }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return WatchReceiver<T>(state_, state_->version);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

// A sender with its first receiver; the receiver has seen the initial value.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    WatchSender<T> sender(std::move(initial));
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace oru::base

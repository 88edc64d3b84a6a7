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

// One receiver's place: the state and the version it has seen. A wait for a change
// owns it, so the receiver may be moved or dropped while the wait goes on.
template <typename T>
struct WatchCursor {
    std::shared_ptr<WatchState<T>> state;
    std::uint64_t seen = 0;
};

}  // namespace detail

template <typename T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other)
        : cursor_(other.cursor_ ? std::make_shared<detail::WatchCursor<T>>(*other.cursor_) : nullptr) {
        attach();
    }
    WatchReceiver(WatchReceiver&& other) noexcept = default;
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(cursor_, other.cursor_);
        return *this;
    }
    ~WatchReceiver() {
        if (!cursor_) return;
        std::lock_guard lock(cursor_->state->mutex);
        --cursor_->state->receivers;
    }

    // A copy of the latest value; does not mark it seen.
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(cursor_->state->mutex);
        return cursor_->state->value;
    }

    // A copy of the latest value, marking it seen.
    T borrow_and_update() {
        std::lock_guard lock(cursor_->state->mutex);
        cursor_->seen = cursor_->state->version;
        return cursor_->state->value;
    }

    // True when a value was sent since this receiver last saw one.
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(cursor_->state->mutex);
        return cursor_->state->version != cursor_->seen;
    }

    // Completes once a value this receiver has not seen is there, and marks it seen;
    // `closed` when the sender is gone with nothing new.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, WatchError>> changed() { return changed_from(cursor_); }

private:
    template <typename U>
    friend class WatchSender;

    // For a sender that has already counted this receiver under its lock.
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : cursor_(std::make_shared<detail::WatchCursor<T>>(std::move(state), seen)) {}

    void attach() {
        if (!cursor_) return;
        std::lock_guard lock(cursor_->state->mutex);
        ++cursor_->state->receivers;
    }

    static boost::asio::awaitable<std::expected<void, WatchError>> changed_from(
        std::shared_ptr<detail::WatchCursor<T>> cursor) {
        auto& state = cursor->state;
        std::uint64_t seen;
        {
            std::lock_guard lock(state->mutex);
            seen = cursor->seen;
        }
        auto changed = [seen](const detail::WatchState<T>& s) { return s.version != seen || !s.sender_alive; };
        co_await detail::wait_until(state, std::move(changed));
        std::lock_guard lock(state->mutex);
        if (state->version == cursor->seen) co_return std::unexpected(WatchError::closed);
        cursor->seen = state->version;
        co_return std::expected<void, WatchError>{};
    }

    std::shared_ptr<detail::WatchCursor<T>> cursor_;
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
    [[nodiscard]] T borrow() const {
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

#pragma once

// A broadcast channel: every receiver gets every value sent after it subscribed.
// The channel keeps the last `capacity` values; a receiver that falls further
// behind is told how many it missed and goes on from the oldest value kept.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oru/base/detail/wait_queue.hpp"

namespace oru::base {

struct BroadcastError {
    enum class Kind {
        closed,  // every sender is gone and the receiver has had every value
        lagged,  // `skipped` values were dropped before this receiver got them
    };
    Kind kind;
    std::uint64_t skipped = 0;

    friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {

template <typename T>
struct BroadcastState final : WaitState {
    explicit BroadcastState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}
    const std::size_t capacity;
    std::deque<T> buffer;         // the values kept, oldest first
    std::uint64_t first_seq = 0;  // sequence number of buffer.front()
    std::uint64_t next_seq = 0;   // sequence number of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
};

// One receiver's place: the state and the sequence number of the next value it gets.
// A receive owns it, so the receiver may be moved or dropped while the wait goes on.
template <typename T>
struct BroadcastCursor {
    std::shared_ptr<BroadcastState<T>> state;
    std::uint64_t next = 0;
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(const BroadcastReceiver& other)
        : cursor_(other.cursor_ ? std::make_shared<detail::BroadcastCursor<T>>(*other.cursor_) : nullptr) {
        attach();
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
        std::swap(cursor_, other.cursor_);
        return *this;
    }
    ~BroadcastReceiver() {
        if (!cursor_) return;
        std::lock_guard lock(cursor_->state->mutex);
        --cursor_->state->receivers;
    }

    // The next value; `lagged` (once) when values were dropped before this receiver
    // got them, `closed` when every sender is gone and nothing is left.
    [[nodiscard]] boost::asio::awaitable<std::expected<T, BroadcastError>> receive() { return receive_from(cursor_); }

private:
    template <typename U>
    friend class BroadcastSender;

    // For a sender that has already counted this receiver under its lock.
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : cursor_(std::make_shared<detail::BroadcastCursor<T>>(std::move(state), next)) {}

    void attach() {
        if (!cursor_) return;
        std::lock_guard lock(cursor_->state->mutex);
        ++cursor_->state->receivers;
    }

    static boost::asio::awaitable<std::expected<T, BroadcastError>> receive_from(
        std::shared_ptr<detail::BroadcastCursor<T>> cursor) {
        auto& state = cursor->state;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (cursor->next < state->first_seq) {
                    const std::uint64_t skipped = state->first_seq - cursor->next;
                    cursor->next = state->first_seq;
                    co_return std::unexpected(BroadcastError{BroadcastError::Kind::lagged, skipped});
                }
                if (cursor->next < state->next_seq) {
                    T value = state->buffer[static_cast<std::size_t>(cursor->next - state->first_seq)];
                    ++cursor->next;
                    co_return value;
                }
                if (state->senders == 0) co_return std::unexpected(BroadcastError{BroadcastError::Kind::closed});
            }
            const std::uint64_t next = cursor->next;
            auto ready = [next](const detail::BroadcastState<T>& s) { return s.next_seq > next || s.senders == 0; };
            co_await detail::wait_until(state, std::move(ready));
        }
    }

    std::shared_ptr<detail::BroadcastCursor<T>> cursor_;
};

template <typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (!state_) return;
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_all(wakeups);
    }

    // Sends a value to every current receiver and returns how many there are; with
    // none the value is dropped and 0 returned.
    std::size_t send(T value) const {
        std::deque<T> evicted;
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return 0;
        state_->buffer.push_back(std::move(value));
        ++state_->next_seq;
        if (state_->buffer.size() > state_->capacity) {
            evicted.push_back(std::move(state_->buffer.front()));
            state_->buffer.pop_front();
            ++state_->first_seq;
        }
        state_->wake_all(wakeups);
        return state_->receivers;
    }

    // A receiver of every value sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->next_seq);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace oru::base

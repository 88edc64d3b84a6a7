#pragma once

// The two channels of data tracks. A bounded multi-producer queue: an offer never
// waits and hands the value back when the queue is full or closed, a send waits for
// room, one receiver takes values in order. And a fan-out of frames to any number of
// subscribers: the writer never waits, a full ring overwrites its oldest frame, and
// the writer can wait for the last subscriber to go.

#include "oru/base/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace oru::room::data_track {

enum class QueueFault { full, closed };

// "no available capacity" or "channel closed".
inline std::string_view queue_fault_text(QueueFault fault) {
    return fault == QueueFault::full ? "no available capacity" : "channel closed";
}

// A refused value, given back with the reason.
template <typename T, typename Fault = QueueFault>
struct Refused {
    Fault fault;
    T value;
};

namespace detail {

template <typename T>
struct QueueState final : base::detail::WaitState {
    explicit QueueState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}
    const std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class QueueReceiver;
template <typename T>
class WeakQueueSender;

template <typename T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) { attach(); }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() { release(); }

    // Queues the value when there is room; never waits.
    [[nodiscard]] std::expected<void, Refused<T>> try_send(T value) const {
        base::detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return std::unexpected(Refused<T>{QueueFault::closed, std::move(value)});
        if (state_->items.size() >= state_->capacity)
            return std::unexpected(Refused<T>{QueueFault::full, std::move(value)});
        state_->items.push_back(std::move(value));
        state_->wake_all(wakeups);
        return {};
    }

    // Waits for room, then queues; fails only when the receiver is gone.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, Refused<T>>> send(T value) const {
        auto state = state_;
        for (;;) {
            co_await base::detail::wait_until(
                state, [](const detail::QueueState<T>& s) { return !s.receiver_alive || s.items.size() < s.capacity; });
            base::detail::Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive) co_return std::unexpected(Refused<T>{QueueFault::closed, std::move(value)});
            if (state->items.size() >= state->capacity) continue;  // another sender took the place
            state->items.push_back(std::move(value));
            state->wake_all(wakeups);
            co_return std::expected<void, Refused<T>>{};
        }
    }

    // True while the receiver still takes values.
    [[nodiscard]] bool is_open() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

    WeakQueueSender<T> downgrade() const;

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    friend class WeakQueueSender<T>;

    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        base::detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_all(wakeups);
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A sender that does not keep the queue open: it can be turned into a sender while
// another sender still lives.
template <typename T>
class WeakQueueSender {
public:
    [[nodiscard]] std::optional<QueueSender<T>> upgrade() const {
        auto state = state_.lock();
        if (!state) return std::nullopt;
        {
            std::lock_guard lock(state->mutex);
            if (state->senders == 0 || !state->receiver_alive) return std::nullopt;
        }
        return QueueSender<T>(std::move(state));
    }

private:
    friend class QueueSender<T>;
    explicit WeakQueueSender(std::weak_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::weak_ptr<detail::QueueState<T>> state_;
};

template <typename T>
WeakQueueSender<T> QueueSender<T>::downgrade() const {
    return WeakQueueSender<T>(state_);
}

template <typename T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&& other) noexcept = default;
    QueueReceiver& operator=(QueueReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueReceiver() { close(); }

    // The next value; nothing once every sender is gone and the queue is empty.
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        co_await base::detail::wait_until(
            state, [](const detail::QueueState<T>& s) { return !s.items.empty() || s.senders == 0; });
        base::detail::Wakeups wakeups;
        std::lock_guard lock(state->mutex);
        if (state->items.empty()) co_return std::nullopt;
        T value = std::move(state->items.front());
        state->items.pop_front();
        state->wake_all(wakeups);  // a sender waiting for room
        co_return value;
    }

    [[nodiscard]] std::optional<T> try_receive() {
        base::detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->wake_all(wakeups);
        return value;
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // Completes once a value is queued or every sender is gone; takes nothing, so it
    // can be raced against other waits without losing a value.
    [[nodiscard]] boost::asio::awaitable<void> ready() const {
        co_await base::detail::wait_until(
            state_, [](const detail::QueueState<T>& s) { return !s.items.empty() || s.senders == 0; });
    }

    // True once every sender is gone and nothing is left.
    [[nodiscard]] bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.empty() && state_->senders == 0;
    }

    // Takes no more values: queued ones are dropped, senders see the queue closed,
    // and a sender waiting for room gives up.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        base::detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
        state_->wake_all(wakeups);
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// ---- Fan-out ------------------------------------------------------------------------

// The smallest power of two at or above `n` (1 for 0 and 1). Throws std::length_error
// when there is none in a size: doubling past the top would wrap to 0 and never end.
inline std::size_t next_power_of_two(std::size_t n) {
    constexpr std::size_t top = (std::numeric_limits<std::size_t>::max() >> 1) + 1;
    if (n > top) throw std::length_error("no power of two in a size is that large");
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

struct FanOutLag {
    std::uint64_t skipped = 0;  // frames overwritten before this subscriber read them
};

namespace detail {

template <typename T>
struct FanOutState final : base::detail::WaitState {
    explicit FanOutState(std::size_t capacity) : ring(capacity) {}
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // how many values were ever written
    std::size_t senders = 0;
    std::size_t receivers = 0;
};

template <typename T>
struct FanOutCursor {
    std::shared_ptr<FanOutState<T>> state;
    std::uint64_t next = 0;
};

}  // namespace detail

template <typename T>
class FanOutSender;

template <typename T>
class FanOutReceiver {
public:
    FanOutReceiver(const FanOutReceiver& other)
        : cursor_(other.cursor_ ? std::make_shared<detail::FanOutCursor<T>>(*other.cursor_) : nullptr) {
        attach();
    }
    FanOutReceiver(FanOutReceiver&& other) noexcept = default;
    FanOutReceiver& operator=(FanOutReceiver other) noexcept {
        std::swap(cursor_, other.cursor_);
        return *this;
    }
    ~FanOutReceiver() {
        if (!cursor_) return;
        base::detail::Wakeups wakeups;
        std::lock_guard lock(cursor_->state->mutex);
        if (--cursor_->state->receivers == 0) cursor_->state->wake_all(wakeups);  // a writer waiting for that
    }

    // The next frame; a lag (once) when frames were overwritten before this subscriber
    // read them; nothing at the end, after every sender is gone and the held frames are
    // read.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::expected<T, FanOutLag>>> receive() {
        auto cursor = cursor_;
        auto& state = cursor->state;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                const std::uint64_t capacity = state->ring.size();
                const std::uint64_t oldest = state->tail > capacity ? state->tail - capacity : 0;
                if (cursor->next < oldest) {
                    const auto skipped = oldest - cursor->next;
                    cursor->next = oldest;
                    co_return std::expected<T, FanOutLag>(std::unexpected(FanOutLag{skipped}));
                }
                if (cursor->next < state->tail) {
                    T value = *state->ring[static_cast<std::size_t>(cursor->next % capacity)];
                    ++cursor->next;
                    co_return std::expected<T, FanOutLag>(std::move(value));
                }
                if (state->senders == 0) co_return std::nullopt;
            }
            const std::uint64_t next = cursor->next;
            auto ready = [next](const detail::FanOutState<T>& s) { return s.tail > next || s.senders == 0; };
            co_await base::detail::wait_until(state, std::move(ready));
        }
    }

private:
    friend class FanOutSender<T>;
    FanOutReceiver(std::shared_ptr<detail::FanOutState<T>> state, std::uint64_t next)
        : cursor_(std::make_shared<detail::FanOutCursor<T>>(detail::FanOutCursor<T>{std::move(state), next})) {}
    void attach() {
        if (!cursor_) return;
        std::lock_guard lock(cursor_->state->mutex);
        ++cursor_->state->receivers;
    }
    std::shared_ptr<detail::FanOutCursor<T>> cursor_;
};

template <typename T>
class FanOutSender {
public:
    FanOutSender(const FanOutSender& other) : state_(other.state_) { attach(); }
    FanOutSender(FanOutSender&& other) noexcept = default;
    FanOutSender& operator=(FanOutSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~FanOutSender() {
        if (!state_) return;
        base::detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_all(wakeups);
    }

    // Writes the frame over the oldest slot; never waits. With no subscriber the frame
    // comes back.
    [[nodiscard]] std::expected<void, T> send(T value) const {
        std::optional<T> overwritten;
        base::detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return std::unexpected(std::move(value));
        auto& slot = state_->ring[static_cast<std::size_t>(state_->tail % state_->ring.size())];
        overwritten = std::move(slot);
        slot = std::move(value);
        ++state_->tail;
        state_->wake_all(wakeups);
        return {};
    }

    // A subscriber of the frames sent from now on.
    [[nodiscard]] FanOutReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return FanOutReceiver<T>(state_, state_->tail);
    }

    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }
    [[nodiscard]] std::size_t capacity() const { return state_->ring.size(); }

    // Completes once no subscriber is left.
    [[nodiscard]] boost::asio::awaitable<void> no_receivers() const {
        co_await base::detail::wait_until(state_, [](const detail::FanOutState<T>& s) { return s.receivers == 0; });
    }

private:
    template <typename U>
    friend std::pair<FanOutSender<U>, FanOutReceiver<U>> make_fan_out(std::size_t capacity);
    explicit FanOutSender(std::shared_ptr<detail::FanOutState<T>> state) : state_(std::move(state)) { attach(); }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<detail::FanOutState<T>> state_;
};

// A fan-out holding `capacity` rounded up to a power of two, with its first subscriber.
template <typename T>
std::pair<FanOutSender<T>, FanOutReceiver<T>> make_fan_out(std::size_t capacity) {
    auto state = std::make_shared<detail::FanOutState<T>>(next_power_of_two(capacity));
    FanOutSender<T> sender(state);
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace oru::room::data_track

/*
 * Carries values from writing threads to one reading thread through a state that both kinds of
 * handle share. make() creates that state with the first writer handle and the reader handle;
 * further writers are copies of the first, and each live one is counted. The reader is told of the
 * end only when the count is zero and the queue is empty, so values sent before the last writer
 * left still arrive. Dropping the reader empties the queue and makes later sends fail. One mutex
 * guards the queue, the count and the reader flag.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace oru::media_engine::audio {

// An unbounded channel with many writers and one reader that may wait with a bound.
// Sending never blocks; the reader learns when every writer is gone.
template <typename T>
class BlockingQueue {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<T> items;
        std::size_t writers = 0;
        bool reader_alive = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { add(); }
        Sender(const Sender& o) : state_(o.state_) { add(); }
        // A move hands over the source's place in the count, so nothing is added; the emptied
        // source releases nothing later.
        Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
        // Taking the argument by value serves both copy and move: after the swap, `o` leaves with
        // the old state and its destructor gives up that place.
        Sender& operator=(Sender o) noexcept {
            std::swap(state_, o.state_);
            return *this;
        }
        ~Sender() { release(); }

        // False means the value was dropped, because the handle is empty or the reader is gone.
        // True means only that it was queued, not that it will be read.
        bool send(T value) const {
            if (!state_) return false;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->reader_alive) return false;
                state_->items.push_back(std::move(value));
            }
            state_->cv.notify_one();
            return true;
        }
        explicit operator bool() const { return state_ != nullptr; }

    private:
        void add() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->writers;
        }
        void release() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                --state_->writers;
            }
            // Without this wake-up a reader waiting without limit would never notice that the last
            // writer had left.
            state_->cv.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    enum class Status { Value, Timeout, Closed };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            release();
            state_ = std::move(o.state_);
            return *this;
        }
        ~Receiver() { release(); }
        explicit operator bool() const { return state_ != nullptr; }

        // Waits at most `timeout` (none: without limit).
        Status receive(T& out, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
            // The handle must hold a queue; a default-made or moved-from one has no state to lock.
            std::unique_lock lock(state_->mutex);
            auto ready = [&] { return !state_->items.empty() || state_->writers == 0; };
            if (timeout) {
                if (!state_->cv.wait_for(lock, *timeout, ready)) return Status::Timeout;
            } else {
                state_->cv.wait(lock, ready);
            }
            // The wait ended with nothing queued, so the writer count must be zero.
            if (state_->items.empty()) return Status::Closed;
            out = std::move(state_->items.front());
            state_->items.pop_front();
            return Status::Value;
        }

        bool try_receive(T& out) {
            std::lock_guard lock(state_->mutex);
            // False covers both an empty and a closed queue; only receive tells them apart.
            if (state_->items.empty()) return false;
            out = std::move(state_->items.front());
            state_->items.pop_front();
            return true;
        }

    private:
        void release() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->reader_alive = false;
            // Writers may keep the state alive long after the reader, so unread values are freed
            // here.
            state_->items.clear();
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace oru::media_engine::audio

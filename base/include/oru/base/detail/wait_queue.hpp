#pragma once

// The waiting machinery shared by the async primitives: a suspended coroutine is
// kept as a type-erased completion handler in its primitive's queue, resumed on its
// own executor (never inline in the thread that wakes it), and removed from the
// queue when its cancellation slot fires.
//
// A parked coroutine keeps outstanding work on its executor, and its handler is
// owned by the primitive. So a primitive must not outlive the execution context of
// a coroutine parked in it: destroy primitives (or let their tasks finish) before
// the io_context or thread pool.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace oru::base::detail {

// A primitive's shared state that can drop one of its waiters when the waiter's
// operation is cancelled.
class WaitTarget {
public:
    virtual void cancel_waiter(std::uint64_t id) = 0;

protected:
    ~WaitTarget() = default;
};

// One suspended operation. It keeps outstanding work on its executor, so a
// context with coroutines parked here does not run out of work.
class Waiter {
public:
    template <typename Handler>
    explicit Waiter(Handler handler)
        : executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    Waiter(Waiter&&) noexcept = default;
    // Written out: Boost 1.81's any_completion_handler assigns a moved handler by
    // wrapping it as an lvalue, which wraps it again without end (a stack overflow
    // whenever a queue closes the gap a cancelled waiter left in its middle). Moving
    // it by construction and swap is sound.
    Waiter& operator=(Waiter&& other) noexcept {
        executor_ = std::move(other.executor_);
        decltype(handler_) incoming(std::move(other.handler_));
        handler_.swap(incoming);
        return *this;
    }

    // The slot through which the operation is cancelled. The type-erased handler
    // installs its own forwarding state in the original handler's slot, so a
    // cancellation handler goes here, after the handler has been wrapped.
    boost::asio::cancellation_slot cancellation_slot() const { return handler_.get_cancellation_slot(); }

    // Resumes the operation on its own executor. The cancellation slot is cleared
    // there too: slots are only touched from the executor that emits into them.
    void complete(boost::system::error_code ec) && {
        auto executor = std::move(executor_);
        boost::asio::post(executor, [handler = std::move(handler_), ec]() mutable {
            auto slot = handler.get_cancellation_slot();
            if (slot.is_connected()) slot.clear();
            std::move(handler)(ec);
        });
    }

private:
    boost::asio::any_io_executor executor_;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler_;
};

// Installed in a waiter's cancellation slot: asks the primitive to drop the waiter.
// It holds the primitive weakly, since the waiter itself is owned by the primitive.
class CancelWaiter {
public:
    CancelWaiter(std::weak_ptr<WaitTarget> target, std::uint64_t id) : target_(std::move(target)), id_(id) {}
    void operator()(boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto target = target_.lock()) target->cancel_waiter(id_);
    }

private:
    std::weak_ptr<WaitTarget> target_;
    std::uint64_t id_;
};

// Waiters in arrival order, each with a payload (what it asks for).
template <typename Payload = bool>
class WaitQueue {
public:
    struct Entry {
        std::uint64_t id;
        Payload payload;
        Waiter waiter;
    };

    template <typename Handler>
    void push(Handler handler, std::weak_ptr<WaitTarget> target, Payload payload = {}) {
        const std::uint64_t id = ++last_id_;
        Waiter waiter(std::move(handler));
        auto slot = waiter.cancellation_slot();
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(std::move(target), id);
        entries_.push_back(Entry{id, std::move(payload), std::move(waiter)});
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const Payload& front_payload() const { return entries_.front().payload; }

    Waiter pop_front() {
        Waiter waiter = std::move(entries_.front().waiter);
        entries_.pop_front();
        return waiter;
    }

    std::optional<Waiter> take(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id != id) continue;
            Waiter waiter = std::move(it->waiter);
            entries_.erase(it);
            return waiter;
        }
        return std::nullopt;
    }

    void take_all(std::vector<Waiter>& out) {
        for (auto& entry : entries_) out.push_back(std::move(entry.waiter));
        entries_.clear();
    }

private:
    std::deque<Entry> entries_;
    std::uint64_t last_id_ = 0;
};

// Waiters collected under a primitive's lock and resumed after it is released, so
// that no handler runs (or is destroyed) while the lock is held.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { flush(); }

    void add(Waiter waiter, boost::system::error_code ec = {}) { pending_.emplace_back(std::move(waiter), ec); }

    void flush() {
        if (pending_.empty()) return;  // most sends wake nobody
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& [waiter, ec] : pending) std::move(waiter).complete(ec);
    }

private:
    std::vector<std::pair<Waiter, boost::system::error_code>> pending_;
};

// State of a primitive whose waiters all wait for one condition: a mutex, the
// queue, and the cancellation that simply drops the waiter.
class WaitState : public WaitTarget {
public:
    void cancel_waiter(std::uint64_t id) override {
        std::optional<Waiter> cancelled;
        {
            std::lock_guard lock(mutex);
            cancelled = waiters.take(id);
        }
        if (cancelled) std::move(*cancelled).complete(boost::asio::error::operation_aborted);
    }

    // Under the lock: moves every waiter into `wakeups`.
    void wake_all(Wakeups& wakeups, boost::system::error_code ec = {}) {
        std::vector<Waiter> all;
        waiters.take_all(all);
        for (auto& waiter : all) wakeups.add(std::move(waiter), ec);
    }
    // Under the lock: moves the first waiter into `wakeups`.
    void wake_one(Wakeups& wakeups) {
        if (!waiters.empty()) wakeups.add(waiters.pop_front());
    }
    // Under the lock: moves every waiter into `wakeups` to be resumed with an abort.
    void abort_all(Wakeups& wakeups) { wake_all(wakeups, boost::asio::error::operation_aborted); }

    std::mutex mutex;
    WaitQueue<> waiters;

protected:
    ~WaitState() = default;
};

// Suspends the calling coroutine until `ready(state)` holds. The check runs under
// the state's lock at the start and the waiter is queued under the same lock, so a
// wake-up between the two cannot be missed. A cancelled wait throws
// operation_aborted like every other asio operation awaited in a coroutine.
template <typename State, typename Ready>
boost::asio::awaitable<void> wait_until(std::shared_ptr<State> state, Ready ready) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&state, &ready](auto handler) {
            std::unique_lock lock(state->mutex);
            if (ready(*state)) {
                lock.unlock();
                Waiter(std::move(handler)).complete({});
                return;
            }
            state->waiters.push(std::move(handler), std::weak_ptr<WaitTarget>(state));
        },
        boost::asio::use_awaitable);
}

}  // namespace oru::base::detail

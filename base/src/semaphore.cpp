/*
 * Hands out counted permits to coroutines, serving waiting requests from the head of the line. An
 * acquire either takes free permits at once or queues with its count; releases, added permits and
 * cancelled waits then run the grant step that serves the queue. The counts and the queue live in
 * a shared state under one mutex. Permits and pending acquires hold that state too, so it can
 * outlive the semaphore.
 */
#include "oru/base/semaphore.hpp"

#include <utility>

#include <boost/system/system_error.hpp>

#include "oru/base/detail/wait_queue.hpp"

namespace oru::base {

namespace detail {

struct SemaphoreState final : WaitTarget {
    explicit SemaphoreState(std::size_t permits) : permits(permits), total(permits) {}

    // Under the lock: hands free permits to the waiters at the head of the line
    // for as long as the first one's request fits.
    void grant(Wakeups& wakeups) {
        // Stops at the first request that does not fit, so a large one is not starved by small
        // ones behind it. With 3 free and requests for 2, 2 and 1, the first is granted, and the
        // last waits although 1 is still free.
        while (!waiters.empty() && waiters.front_payload() <= permits) {
            permits -= waiters.front_payload();
            wakeups.add(waiters.pop_front());
        }
    }

    void cancel_waiter(std::uint64_t id) override {
        Wakeups wakeups;
        std::lock_guard lock(mutex);
        auto cancelled = waiters.take(id);
        if (!cancelled) return;  // already granted: the permits are the waiter's
        wakeups.add(std::move(*cancelled), boost::asio::error::operation_aborted);
        // The head of the line may have been what held the others back.
        grant(wakeups);
    }

    void release(std::size_t count) {
        // Declared before the lock and so destroyed after it, when the mutex is free again.
        Wakeups wakeups;
        std::lock_guard lock(mutex);
        permits += count;
        grant(wakeups);
    }

    mutable std::mutex mutex;
    std::size_t permits;
    std::size_t total;               // free and handed out
    bool gone = false;               // the semaphore was destroyed
    WaitQueue<std::size_t> waiters;  // payload: permits asked for
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

// Gives back the permits held so far before taking over the other's. Without the self check, an
// assignment to itself would release its own permits.
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

// Does nothing the second time or on a moved-from permit, so an early release and the destructor
// do not return the count twice.
void SemaphorePermit::release() {
    if (state_ && count_ > 0) state_->release(count_);
    state_.reset();
    count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    // Set in the same locked step that empties the queue, so an acquire awaited later fails
    // instead of joining a line that nobody serves.
    state_->gone = true;
    std::vector<detail::Waiter> waiting;
    state_->waiters.take_all(waiting);
    for (auto& waiter : waiting) wakeups.add(std::move(waiter), boost::asio::error::operation_aborted);
}

namespace {

boost::asio::awaitable<SemaphorePermit> acquire_from(std::shared_ptr<detail::SemaphoreState> state, std::size_t count,
                                                     SemaphorePermit (*make)(std::shared_ptr<detail::SemaphoreState>,
                                                                             std::size_t)) {
    auto initiate = [&state, count](auto handler) {
        std::unique_lock lock(state->mutex);
        // More than the total could not be met even with every permit returned, and would block
        // the line meanwhile: with a total of 4, a request for 5 fails at once.
        if (state->gone || count > state->total) {
            lock.unlock();
            detail::Waiter(std::move(handler))
                .complete(state->gone ? boost::asio::error::operation_aborted : boost::asio::error::invalid_argument);
            return;
        }
        // Free permits are not enough: while others wait, a newcomer queues behind them.
        if (state->waiters.empty() && state->permits >= count) {
            state->permits -= count;
            lock.unlock();
            detail::Waiter(std::move(handler)).complete({});
            return;
        }
        state->waiters.push(std::move(handler), std::weak_ptr<detail::WaitTarget>(state), count);
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiate), boost::asio::use_awaitable);
    // Reached only when the wait ended without an error, since an error code is thrown at the
    // co_await. The count has been deducted by then, here or in grant, so nothing is checked
    // again.
    co_return make(std::move(state), count);
}

}  // namespace

SemaphorePermit Semaphore::make_permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) {
    return SemaphorePermit(std::move(state), count);
}

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t count) {
    return acquire_from(state_, count, &Semaphore::make_permit);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t count) {
    std::lock_guard lock(state_->mutex);
    // Refuses while anyone waits, even if enough permits are free.
    if (!state_->waiters.empty() || state_->permits < count) return std::nullopt;
    state_->permits -= count;
    return SemaphorePermit(state_, count);
}

void Semaphore::add_permits(std::size_t count) {
    {
        std::lock_guard lock(state_->mutex);
        // The total is raised before the permits become free, so the free count does not run ahead
        // of it. The block ends first because release locks the same non-recursive mutex.
        state_->total += count;
    }
    state_->release(count);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

}  // namespace oru::base

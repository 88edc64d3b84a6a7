/*
 * Builds a mutex and a reader-writer lock on one counting semaphore each. A mutex holder or a
 * reader asks for 1 permit, a writer for `max_readers`, and the guard handed back holds the
 * permit. The awaiting forms pass the acquisition to a static coroutine, while the `try_` forms
 * return nothing when no permit is granted at once.
 */
#include "oru/base/async_mutex.hpp"
#include "oru/base/async_rw_lock.hpp"

namespace oru::base {

// The guards are made in static coroutines from the semaphore's acquisition, which
// owns the semaphore's state: an awaited lock never refers to the lock object itself.
boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::guard(boost::asio::awaitable<SemaphorePermit> acquiring) {
    co_return Guard(co_await std::move(acquiring));
}

// Not a coroutine itself: `semaphore_` is reached during this call, not at the later await.
boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return guard(semaphore_.acquire(1)); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    auto permit = semaphore_.try_acquire(1);
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read_guard(
    boost::asio::awaitable<SemaphorePermit> acquiring) {
    co_return ReadGuard(co_await std::move(acquiring));
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write_guard(
    boost::asio::awaitable<SemaphorePermit> acquiring) {
    co_return WriteGuard(co_await std::move(acquiring));
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() { return read_guard(semaphore_.acquire(1)); }

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    // One request for the whole amount: gathered singly, two writers could each hold part and wait
    // for the rest.
    return write_guard(semaphore_.acquire(max_readers));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    auto permit = semaphore_.try_acquire(1);
    if (!permit) return std::nullopt;
    return ReadGuard(std::move(*permit));
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    auto permit = semaphore_.try_acquire(max_readers);
    if (!permit) return std::nullopt;
    return WriteGuard(std::move(*permit));
}

}  // namespace oru::base

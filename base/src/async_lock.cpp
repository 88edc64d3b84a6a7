#include "oru/base/async_mutex.hpp"
#include "oru/base/async_rw_lock.hpp"

namespace oru::base {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_return Guard(co_await semaphore_.acquire(1));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    auto permit = semaphore_.try_acquire(1);
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    co_return ReadGuard(co_await semaphore_.acquire(1));
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    co_return WriteGuard(co_await semaphore_.acquire(max_readers));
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

#pragma once

// A mutual-exclusion lock for coroutines: waiting suspends instead of blocking the
// thread, the lock may be held across co_await, and waiters get it in arrival order.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oru/base/semaphore.hpp"

namespace oru::base {

class AsyncMutex {
public:
    // Holds the lock; unlocks when destroyed.
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        // Unlocks now.
        void unlock() { permit_.release(); }

    private:
        friend class AsyncMutex;
        explicit Guard(SemaphorePermit permit) : permit_(std::move(permit)) {}
        SemaphorePermit permit_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    [[nodiscard]] boost::asio::awaitable<Guard> lock();
    [[nodiscard]] std::optional<Guard> try_lock();

private:
    static boost::asio::awaitable<Guard> guard(boost::asio::awaitable<SemaphorePermit> acquiring);

    Semaphore semaphore_{1};
};

}  // namespace oru::base

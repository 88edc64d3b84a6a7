#pragma once

// A read-write lock for coroutines: many readers or one writer, held across
// co_await if need be. Requests are served in arrival order, so a waiting writer
// is not starved by readers that come after it.

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oru/base/semaphore.hpp"

namespace oru::base {

class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&&) noexcept = default;
        ReadGuard& operator=(ReadGuard&&) noexcept = default;
        void unlock() { permit_.release(); }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
        SemaphorePermit permit_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&&) noexcept = default;
        WriteGuard& operator=(WriteGuard&&) noexcept = default;
        void unlock() { permit_.release(); }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
        SemaphorePermit permit_;
    };

    // A reader takes one of `max_readers` slots; a writer takes them all.
    static constexpr std::size_t max_readers = std::size_t{1} << 30;

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    [[nodiscard]] boost::asio::awaitable<ReadGuard> read();
    [[nodiscard]] boost::asio::awaitable<WriteGuard> write();
    [[nodiscard]] std::optional<ReadGuard> try_read();
    [[nodiscard]] std::optional<WriteGuard> try_write();

private:
    static boost::asio::awaitable<ReadGuard> read_guard(boost::asio::awaitable<SemaphorePermit> acquiring);
    static boost::asio::awaitable<WriteGuard> write_guard(boost::asio::awaitable<SemaphorePermit> acquiring);
    Semaphore semaphore_{max_readers};
};

}  // namespace oru::base

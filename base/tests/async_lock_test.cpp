/*
 * Exercises the two coroutine locks through the try calls, which answer at once, and through
 * awaited locking, which can park the caller. The parking tests hold a guard on the test thread,
 * start a coroutine that wants the lock, settle the context so that it reaches its wait, then drop
 * the guard and drive the future. The first test uses a thread pool instead, so tasks compete from
 * several threads.
 */
#include "oru/base/async_mutex.hpp"
#include "oru/base/async_rw_lock.hpp"

#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"

namespace {

using oru::base::AsyncMutex;
using oru::base::AsyncRwLock;
namespace asio = boost::asio;

TEST(AsyncMutex, ExcludesAcrossCoAwaitOnAThreadPool) {
    constexpr int tasks = 8;
    constexpr int rounds = 200;
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    int counter = 0;  // guarded by `mutex` only
    std::vector<std::future<void>> done;
    for (int t = 0; t < tasks; ++t) {
        // The lambda captures nothing and takes references as arguments, since the closure is gone
        // before the coroutine ends.
        done.push_back(asio::co_spawn(
            pool,
            [](AsyncMutex& m, int& counter) -> asio::awaitable<void> {
                for (int i = 0; i < rounds; ++i) {
                    auto guard = co_await m.lock();
                    // Read and write back are split by a suspension: two tasks inside together
                    // could both read 5 and both store 6, leaving the sum short of 8 * 200 = 1600.
                    const int read = counter;
                    // Another task would get in here if the lock did not hold.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    counter = read + 1;
                }
            }(mutex, counter),
            asio::use_future));
    }
    for (auto& d : done) oru::test::await_future(d);
    EXPECT_EQ(counter, tasks * rounds);
    pool.join();
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterUnlock) {
    AsyncMutex mutex;
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(mutex.try_lock());
    guard->unlock();
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ParkedLockerGetsTheLockWhenTheGuardGoes) {
    asio::io_context ioc;
    AsyncMutex mutex;
    auto guard = mutex.try_lock();
    auto locking = oru::test::start(ioc, [](AsyncMutex& m) -> asio::awaitable<bool> {
        auto g = co_await m.lock();
        co_return true;
    }(mutex));
    oru::test::settle(ioc);
    EXPECT_NE(locking.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // Destroying the guard must release the lock by itself, without a call to unlock().
    guard.reset();
    EXPECT_TRUE(oru::test::drive(ioc, locking));
}

TEST(AsyncRwLock, ReadersShareAndWritersExclude) {
    AsyncRwLock lock;
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(lock.try_write());
    r1.reset();
    EXPECT_FALSE(lock.try_write()) << "one reader is left";
    r2.reset();
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    w->unlock();
    EXPECT_TRUE(lock.try_read());
}

TEST(AsyncRwLock, WaitingWriterIsNotOvertakenByLaterReaders) {
    asio::io_context ioc;
    AsyncRwLock lock;
    std::vector<std::string> order;
    auto first_reader = lock.try_read();
    ASSERT_TRUE(first_reader);

    auto writer = oru::test::start(ioc, [](AsyncRwLock& l, std::vector<std::string>& order) -> asio::awaitable<void> {
        auto w = co_await l.write();
        order.push_back("writer");
        // Suspending with write access held gives the reader a chance to slip in between the two
        // entries if exclusion failed.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        order.push_back("writer done");
    }(lock, order));
    // Settling between the two starts fixes the arrival order: the writer is parked before the
    // reader asks.
    oru::test::settle(ioc);
    auto reader = oru::test::start(ioc, [](AsyncRwLock& l, std::vector<std::string>& order) -> asio::awaitable<void> {
        auto r = co_await l.read();
        order.push_back("reader");
    }(lock, order));
    oru::test::settle(ioc);
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(lock.try_read()) << "a writer is waiting";

    first_reader.reset();
    oru::test::drive(ioc, writer);
    oru::test::drive(ioc, reader);
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer done", "reader"}));
}

}  // namespace

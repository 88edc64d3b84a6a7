/*
 * Checks that a semaphore hands out permits in arrival order, never beyond its total, and gets
 * them back when a permit is released or destroyed. Waiters are coroutines that hold the permit in
 * a local, so finishing the body returns it. Single-context tests settle after starting a waiter
 * to fix its place in line, while the thread-pool tests leave the timing open and check the count
 * of available permits once all work has ended.
 */
#include "oru/base/semaphore.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "oru/base/task.hpp"

namespace {

using oru::base::Semaphore;
using oru::base::SemaphorePermit;
namespace asio = boost::asio;

// Polls without blocking and without running the context, so it reports the state as the last
// settle or drive left it.
template <typename T>
bool is_ready(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
    asio::io_context ioc;
    Semaphore semaphore(1);
    // Takes the only permit, so the five waiters below all have to queue.
    auto taken = semaphore.try_acquire();
    ASSERT_TRUE(taken);
    std::vector<int> order;
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 5; ++i) {
        waits.push_back(
            oru::test::start(ioc, [](Semaphore& s, std::vector<int>& order, int tag) -> asio::awaitable<void> {
                auto permit = co_await s.acquire();
                // The tag is written while the permit is held, so with a single permit the tags
                // follow the order of the grants.
                order.push_back(tag);
            }(semaphore, order, i)));
        oru::test::settle(ioc);
    }
    // One release serves all five: each waiter gives the permit back as its body ends, which lets
    // the next one in, and the last leaves it available.
    taken.reset();
    for (auto& w : waits) oru::test::drive(ioc, w);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, SmallRequestDoesNotOvertakeAWaitingLargeOneUntilThatIsCancelled) {
    asio::io_context ioc;
    Semaphore semaphore(3);
    // The request for 3 must wait with 2 free, while the later request for 1 would fit. That makes
    // any overtaking visible.
    auto taken = semaphore.try_acquire();  // two of three free
    ASSERT_TRUE(taken);
    asio::cancellation_signal cancel_large;
    auto large = asio::co_spawn(
        ioc, [](Semaphore& s) -> asio::awaitable<void> { auto p = co_await s.acquire(3); }(semaphore),
        asio::bind_cancellation_slot(cancel_large.slot(), asio::use_future));
    // Kept outside the coroutine so that the permit survives its end and can be inspected.
    std::optional<SemaphorePermit> held;
    auto small = oru::test::start(ioc, [](Semaphore& s, std::optional<SemaphorePermit>& held) -> asio::awaitable<void> {
        held.emplace(co_await s.acquire(1));
    }(semaphore, held));
    oru::test::settle(ioc);
    EXPECT_FALSE(is_ready(small)) << "an earlier waiter comes first";
    EXPECT_FALSE(semaphore.try_acquire(1)) << "try_acquire does not jump the line";
    // The waiting large request has set nothing aside, so both free permits still count as
    // available.
    EXPECT_EQ(semaphore.available(), 2u);

    // Removing the head of the line must itself let the small request through, as no permit is
    // released here: 2 free minus 1 leaves 1.
    cancel_large.emit(asio::cancellation_type::terminal);
    EXPECT_THROW(oru::test::drive(ioc, large), boost::system::system_error);
    oru::test::drive(ioc, small);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->count(), 1u);
    EXPECT_EQ(semaphore.available(), 1u) << "the cancelled request took nothing";
    held.reset();
    // The permit in taken is still held, so the count returns to 2, not 3.
    EXPECT_EQ(semaphore.available(), 2u);
}

TEST(Semaphore, CancelledWaiterLeavesAddedPermitsForOthers) {
    asio::io_context ioc;
    Semaphore semaphore(0);
    asio::cancellation_signal cancel;
    auto waiting = asio::co_spawn(
        ioc, [](Semaphore& s) -> asio::awaitable<void> { auto p = co_await s.acquire(); }(semaphore),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    oru::test::settle(ioc);
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_THROW(oru::test::drive(ioc, waiting), boost::system::system_error);
    // A cancelled waiter still in line would swallow this permit and leave the count at 0.
    semaphore.add_permits(1);
    EXPECT_EQ(semaphore.available(), 1u);
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(semaphore.available(), 0u);
    permit->release();
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, CancellationRacingAGrantNeitherStealsNorLeaksThePermit) {
    asio::thread_pool pool(4);
    for (int round = 0; round < 300; ++round) {
        // The coroutine refers to this round's semaphore, so the task has to be joined before the
        // round ends.
        Semaphore semaphore(0);
        auto task = oru::base::spawn(pool.get_executor(), [](Semaphore& s) -> asio::awaitable<void> {
            auto permit = co_await s.acquire();
        }(semaphore));
        // The grant and the cancellation come from separate threads, so either can reach the
        // waiter first or both can meet there.
        std::thread granter([&semaphore] { semaphore.add_permits(1); });
        std::thread canceller([&task] { task.cancel(); });
        granter.join();
        canceller.join();
        auto joined = asio::co_spawn(pool, task.join(), asio::use_future);
        // Waiting for the task's end matters before counting: a task that won the permit returns
        // it only when its body finishes.
        auto outcome = oru::test::await_future(joined);
        // Whether the task got the permit (and gave it back) or was cancelled
        // before, exactly the one permit remains.
        EXPECT_EQ(semaphore.available(), 1u) << "round " << round << (outcome ? " completed" : " cancelled");
    }
    pool.join();
}

TEST(Semaphore, NeverMorePermitHoldersThanPermitsAcrossThreads) {
    constexpr int tasks = 8;
    constexpr int rounds = 200;
    asio::thread_pool pool(4);
    Semaphore semaphore(3);
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::vector<std::future<void>> done;
    for (int t = 0; t < tasks; ++t) {
        done.push_back(asio::co_spawn(
            pool,
            [](Semaphore& s, std::atomic<int>& holders, std::atomic<int>& most) -> asio::awaitable<void> {
                for (int i = 0; i < rounds; ++i) {
                    auto permit = co_await s.acquire();
                    const int now = ++holders;
                    int seen = most.load();
                    // Raises the maximum without a lock. A failed exchange reloads seen, so with
                    // now at 3 and seen at 2, another task storing 3 first ends the loop.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                    // Suspends while holding the permit, giving other tasks a chance to run and
                    // overlap with this one.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    // Must come before the permit is destroyed at the end of the iteration.
                    // Otherwise the next holder could count itself while this one is still
                    // counted, and the maximum could reach 4 with 3 permits.
                    --holders;
                }
            }(semaphore, holders, most),
            asio::use_future));
    }
    // The coroutines refer to the semaphore and both counters, so all must finish before the
    // values are read or go out of scope.
    for (auto& d : done) oru::test::await_future(d);
    EXPECT_LE(most.load(), 3);
    // The lower bound only shows that holders were counted; the scheduling does not guarantee that
    // three ever overlap.
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(semaphore.available(), 3u);
    pool.join();
}

TEST(Semaphore, DestroyingTheSemaphoreAbortsWaitersButKeepsHandedOutPermits) {
    asio::io_context ioc;
    // On the heap so that the test can destroy it while a waiter and a permit still exist.
    auto semaphore = std::make_unique<Semaphore>(1);
    auto permit = semaphore->try_acquire();
    ASSERT_TRUE(permit);
    auto waiting =
        oru::test::start(ioc, [](Semaphore& s) -> asio::awaitable<void> { auto p = co_await s.acquire(); }(*semaphore));
    oru::test::settle(ioc);
    semaphore.reset();
    EXPECT_THROW(oru::test::drive(ioc, waiting), boost::system::system_error);
    permit->release();  // the permit outlives its semaphore safely
}

TEST(Semaphore, RequestForMoreThanAllPermitsIsRefusedAtOnce) {
    asio::io_context ioc;
    Semaphore semaphore(2);
    try {
        // Three exceeds the total of 2, so returning permits could never satisfy it; it has to
        // fail with invalid_argument instead of waiting.
        oru::test::run(ioc, [](Semaphore& s) -> asio::awaitable<void> { auto p = co_await s.acquire(3); }(semaphore));
        ADD_FAILURE() << "acquire(3) of 2 permits was not refused";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::invalid_argument);
    }
    // It did not join the line: a request that fits is served at once.
    std::optional<SemaphorePermit> permit;
    oru::test::run(ioc, [](Semaphore& s, std::optional<SemaphorePermit>& held) -> asio::awaitable<void> {
        held.emplace(co_await s.acquire(2));
    }(semaphore, permit));
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->count(), 2u);
    // Added permits raise the total: now three may be asked for, and wait.
    semaphore.add_permits(1);
    // The total is now 3 but 2 are held, so this waits with 1 free until the release below makes
    // up the 3.
    auto three = oru::test::start(ioc, [](Semaphore& s) -> asio::awaitable<std::size_t> {
        // The count is read from a temporary permit, which goes back to the semaphore as the
        // statement ends.
        co_return (co_await s.acquire(3)).count();
    }(semaphore));
    oru::test::settle(ioc);
    EXPECT_FALSE(is_ready(three));
    permit->release();
    EXPECT_EQ(oru::test::drive(ioc, three), 3u);
}

}  // namespace

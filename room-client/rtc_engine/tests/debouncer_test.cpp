/*
 * Drives a Debouncer through real timers on an io_context and checks when, and how often, its work
 * runs. Each test hands over work built by a Probe, which records the start time and count and
 * signals `started`. The work also owns a copy of the Probe's shared pointer, so once the test
 * resets its own copy, an expired weak pointer shows that the debounce task has let go of the
 * work, whether it ran or was dropped. Time checks are lower bounds on the delay, so a slow
 * machine does not fail them.
 */
#include "oru/room/rtc_engine/debouncer.hpp"

#include "oru/base/notify.hpp"

#include "../../../base/tests/async_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Suspends the calling coroutine on its own executor instead of blocking the thread, so the
// debounce task can go on meanwhile.
asio::awaitable<void> pause(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// What the work saw; the work holds `alive` so the test can tell when the debounce
// task has let go of it (run or dropped).
struct Probe {
    int runs = 0;
    Clock::time_point ran_at{};
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    base::Notify started;
    base::Notify release;
    bool hold = false;

    Debouncer::Work work() {
        // The closure keeps a raw `this`, so the Probe must outlive the task; `alive` is copied in
        // to be counted.
        return [this, alive = alive]() -> asio::awaitable<void> {
            // Counted on entry, before any hold, so `runs` tells starts rather than completions.
            ++runs;
            ran_at = Clock::now();
            started.notify_one();
            if (hold) co_await release.notified();
        };
    }
    // Bounded wait until the debounce task has ended.
    asio::awaitable<void> wait_gone(std::weak_ptr<int> weak) {
        // Running out of time is not reported here, so callers check `weak.expired()` themselves.
        auto deadline = Clock::now() + 10s;
        while (!weak.expired() && Clock::now() < deadline) co_await pause(5ms);
    }
};

TEST(Debouncer, NeverTriggeredRunsOnceAfterTheDelay) {
    asio::io_context io;
    Probe probe;
    oru::test::run(io, [&]() -> asio::awaitable<void> {
        std::weak_ptr<int> weak = probe.alive;
        auto made = Clock::now();
        auto debouncer = Debouncer::spawn(co_await asio::this_coro::executor, 150ms, probe.work());
        // Without this reset the Probe's own reference would keep `weak` from expiring, and
        // `wait_gone` would use up its 10 s.
        probe.alive.reset();
        co_await probe.started.notified();
        EXPECT_GE(probe.ran_at - made, 150ms);
        co_await probe.wait_gone(weak);
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(probe.runs, 1);
        // Ended: triggers fail and nothing runs again.
        EXPECT_FALSE(debouncer.trigger());
    }());
}

TEST(Debouncer, EachTriggerPushesTheStartBack) {
    asio::io_context io;
    Probe probe;
    oru::test::run(io, [&]() -> asio::awaitable<void> {
        std::weak_ptr<int> weak = probe.alive;
        auto debouncer = Debouncer::spawn(co_await asio::this_coro::executor, 500ms, probe.work());
        probe.alive.reset();
        Clock::time_point last;
        // Triggers come at roughly 100, 200 and 300 ms, so the start moves from 500 ms to about
        // 800 ms.
        for (int i = 0; i < 3; ++i) {
            co_await pause(100ms);
            // Read before the trigger, so the measured gap cannot come out shorter than the real
            // one.
            last = Clock::now();
            EXPECT_TRUE(debouncer.trigger());
        }
        EXPECT_EQ(probe.runs, 0);
        co_await probe.started.notified();
        EXPECT_GE(probe.ran_at - last, 500ms);
        co_await probe.wait_gone(weak);
        EXPECT_EQ(probe.runs, 1);
    }());
}

TEST(Debouncer, DroppingTheHandleBeforeTheStartCancelsTheWork) {
    asio::io_context io;
    Probe probe;
    oru::test::run(io, [&]() -> asio::awaitable<void> {
        std::weak_ptr<int> weak = probe.alive;
        {
            auto debouncer = Debouncer::spawn(co_await asio::this_coro::executor, 150ms, probe.work());
            probe.alive.reset();
            co_await pause(50ms);
        }
        co_await probe.wait_gone(weak);
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(probe.runs, 0);
    }());
}

// Once the work has started the debouncer takes no trigger: one taken then would never
// run (the work runs once), so the caller is told to make a new debouncer instead.
TEST(Debouncer, ARunningWorkRefusesTriggersAndFinishesOnce) {
    for (bool drop_during_run : {false, true}) {
        asio::io_context io;
        Probe probe;
        probe.hold = true;
        oru::test::run(io, [&]() -> asio::awaitable<void> {
            std::weak_ptr<int> weak = probe.alive;
            std::optional<Debouncer> debouncer =
                Debouncer::spawn(co_await asio::this_coro::executor, 20ms, probe.work());
            probe.alive.reset();
            co_await probe.started.notified();
            EXPECT_FALSE(debouncer->trigger()) << "a trigger while the work runs was taken and would be lost";
            // Covers the handle going away mid-run: unlike a drop before the start, the count must
            // still be one.
            if (drop_during_run) debouncer.reset();
            probe.release.notify_one();
            co_await probe.wait_gone(weak);
            EXPECT_TRUE(weak.expired());
            EXPECT_EQ(probe.runs, 1);
            if (debouncer) {
                EXPECT_FALSE(debouncer->trigger());
            }
        }());
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine

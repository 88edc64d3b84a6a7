#include "oru/base/loop_bound.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "oru/base/channel.hpp"

namespace {

namespace asio = boost::asio;
using oru::base::ChannelSender;
using oru::base::LoopBound;

// Set when the coroutine's frame goes.
struct FrameEnd {
    explicit FrameEnd(std::shared_ptr<std::atomic<bool>> e) : ended(std::move(e)) {}
    std::shared_ptr<std::atomic<bool>> ended;
    FrameEnd(FrameEnd&&) = default;
    ~FrameEnd() {
        if (ended) ended->store(true);
    }
};

// A sender bound to a loop delivers from another thread while the loop lives. Once the
// loop is destroyed with its receiver parked on the channel, the sender was let go
// while the loop could still destroy the receiver it woke, and a late send from
// another thread does nothing (under AddressSanitizer: touches nothing freed).
TEST(LoopBound, ASendAfterTheLoopEndedReachesNothing) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto received = std::make_shared<std::atomic<int>>(0);
    std::optional<asio::io_context> loop(std::in_place);
    auto [tx, rx] = oru::base::make_channel<int>();
    asio::co_spawn(
        *loop,
        [](auto rx, FrameEnd, std::shared_ptr<std::atomic<int>> received) -> asio::awaitable<void> {
            while (auto value = co_await rx.receive()) received->fetch_add(*value);
        }(std::move(rx), FrameEnd{ended}, received),
        asio::detached);
    const LoopBound<ChannelSender<int>> bound(loop->get_executor(), std::move(tx));
    const auto send_from_another_thread = [&bound](int value) {
        bool ran = false;
        std::thread([&] {
            ran = bound.with([&](const ChannelSender<int>& sender) { EXPECT_TRUE(sender.send(value)); });
        }).join();
        return ran;
    };

    loop->poll();  // the receiver parks on the channel
    EXPECT_TRUE(send_from_another_thread(5));
    while (received->load() != 5) loop->run_one();  // received; parked again
    EXPECT_EQ(received->load(), 5);
    EXPECT_FALSE(ended->load());

    loop.reset();
    EXPECT_TRUE(ended->load()) << "the receiver's frame outlived its loop";
    EXPECT_FALSE(send_from_another_thread(7));
    EXPECT_EQ(received->load(), 5);
}

// A value bound to a loop that has already ended is let go at once.
TEST(LoopBound, AValueBoundAfterTheLoopEndedIsLetGoAtOnce) {
    auto life = std::make_shared<int>(1);
    std::weak_ptr<int> watched = life;
    asio::io_context loop;
    auto executor = loop.get_executor();
    oru::base::LoopLife::of(executor)->end();  // as the loop's shutdown does
    const LoopBound<std::shared_ptr<int>> bound(executor, std::move(life));
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(bound.with([](const std::shared_ptr<int>&) { ADD_FAILURE() << "used after the end"; }));
}

// Threads that send and post through bound values without pause while their loop is
// destroyed: each use either runs whole before the loop's end (which waits for it) or
// not at all. A use that slipped past the end would touch the freed loop (which
// AddressSanitizer reports) or be seen running after it.
TEST(LoopBound, UsesRacingTheLoopsEndNeverRunPastIt) {
    using Strand = asio::strand<asio::io_context::executor_type>;
    for (int round = 0; round < 200; ++round) {
        std::optional<asio::io_context> loop(std::in_place);
        // The strand's service first: a context shuts its services down newest first, so the
        // bound values let go before the strands they post through are shut down.
        auto loop_strand = asio::make_strand(*loop);
        auto [tx, rx] = oru::base::make_channel<int>();
        asio::co_spawn(
            *loop,
            [](auto rx) -> asio::awaitable<void> {
                while (co_await rx.receive()) {}
            }(std::move(rx)),
            asio::detached);
        const LoopBound<ChannelSender<int>> sender(loop->get_executor(), std::move(tx));
        const LoopBound<Strand> strand(loop->get_executor(), std::move(loop_strand));
        std::atomic<bool> gone{false}, done{false};
        std::atomic<int> used{0}, late{0};
        const auto count = [&] {
            used.fetch_add(1);
            if (gone.load()) late.fetch_add(1);
        };
        // Between two uses the value's lock is free long enough for the loop's end to take it
        // (a yield is not, under a thread sanitizer: the end waited while the strand's queue
        // grew without bound), and each user stops after a bounded number of uses.
        const auto pause = [] { std::this_thread::sleep_for(std::chrono::microseconds(10)); };
        constexpr int most_uses = 20000;
        std::vector<std::thread> users;
        users.emplace_back([&] {
            for (int uses = 0; !done.load() && uses < most_uses; ++uses) {
                (void)sender.with([&](const ChannelSender<int>& s) {
                    (void)s.send(1);
                    count();
                });
                pause();
            }
        });
        for (int i = 0; i < 2; ++i)
            users.emplace_back([&] {
                for (int uses = 0; !done.load() && uses < most_uses; ++uses) {
                    (void)strand.with([&](const Strand& s) {
                        asio::post(s, [] {});
                        count();
                    });
                    pause();
                }
            });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (used.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        loop->run_for(std::chrono::microseconds(200 + 7 * (round % 50)));
        loop.reset();
        gone.store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // let the users try again
        done.store(true);
        for (auto& user : users) user.join();
        ASSERT_GE(used.load(), 3) << "round " << round << ": the values were hardly used while the loop lived";
        ASSERT_EQ(late.load(), 0) << "round " << round << ": a use ran after the loop was destroyed";
    }
}

}  // namespace

// A library thread that uses its bound value without pause, each use holding the value
// a while: the loop's end must not wait behind it for more than the use under way (and
// one that had already started towards the value). An unfair lock lets the busy thread
// take the value back again and again while the end waits, so the end could wait as
// long as the thread keeps calling.
TEST(LoopBound, ABusyUserDelaysTheLoopsEndByNoMoreThanAUse) {
    constexpr int rounds = 20;
    int worst_late_uses = 0;
    auto worst_end = std::chrono::steady_clock::duration::zero();
    for (int round = 0; round < rounds; ++round) {
        asio::io_context loop;
        const LoopBound<int> bound(loop.get_executor(), 0);
        std::atomic<bool> ending{false}, started{false};
        std::atomic<int> late{0};
        std::thread user([&] {
            // Stops on its own after a few seconds of uses, so that an end held up without
            // bound shows as a failure rather than a hang.
            const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < stop_at) {
                const bool ran = bound.with([&](int& value) {
                    const auto busy_until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
                    while (std::chrono::steady_clock::now() < busy_until) ++value;
                    started.store(true);
                    if (ending.load()) late.fetch_add(1);
                });
                if (!ran) return;
            }
        });
        while (!started.load()) std::this_thread::yield();
        const auto begun = std::chrono::steady_clock::now();
        ending.store(true);
        oru::base::LoopLife::of(loop.get_executor())->end();
        const auto took = std::chrono::steady_clock::now() - begun;
        user.join();
        EXPECT_FALSE(bound.with([](int&) {})) << "round " << round << ": the value was still there after the end";
        worst_late_uses = std::max(worst_late_uses, late.load());
        worst_end = std::max(worst_end, took);
    }
    RecordProperty("worst_uses_during_end", worst_late_uses);
    RecordProperty("worst_end_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(worst_end).count()));
    // Two uses at most in a quiet run: the one holding the value and one that passed the
    // check just before the end began. The bound leaves room for a thread descheduled
    // between the two, but not for the thousands an unfair lock lets through.
    EXPECT_LE(worst_late_uses, 50) << "the end waited behind the busy user";
}

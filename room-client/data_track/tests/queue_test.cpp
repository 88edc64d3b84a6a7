/*
 * Exercises the two channels that data tracks use between tasks. The bounded queue holds back its
 * senders: an offer to a full queue returns the value, and an awaited send waits for room. The
 * fan-out never waits for a reader; it overwrites the oldest entry and tells a slow reader how
 * many it missed. In both, what is already held can still be read after the last sender goes, and
 * then the receiver sees the end.
 */
#include "oru/room/data_track/queue.hpp"

#include "async_support.hpp"

#include <gtest/gtest.h>

namespace oru::room::data_track {
namespace {

namespace asio = boost::asio;

TEST(BoundedQueue, AnOfferBeyondCapacityComesBackAndASendWaitsForRoom) {
    asio::io_context ioc;
    auto [tx, rx] = make_queue<int>(16);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(tx.try_send(i));
    auto refused = tx.try_send(16);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, QueueFault::full);
    EXPECT_EQ(refused.error().value, 16);

    // A waiting send completes once the receiver takes one.
    auto waiting = test::start(ioc, [](QueueSender<int> tx) -> asio::awaitable<bool> {
        // The sender comes in as a parameter, so it lives in the coroutine's frame. A capture
        // would go with the temporary lambda at the end of the statement, while the send is still
        // waiting.
        auto op = tx.send(99);
        co_return (co_await std::move(op)).has_value();
    }(tx));
    test::settle(ioc);
    // Still 16, so the value 99 has not entered the queue yet.
    EXPECT_EQ(rx.size(), 16u);
    EXPECT_EQ(rx.try_receive(), std::optional<int>(0));
    EXPECT_TRUE(test::drive(ioc, waiting));
    EXPECT_EQ(rx.size(), 16u);

    // Closing the receiver frees a sender that waits, and refuses later offers.
    auto blocked = test::start(ioc, [](QueueSender<int> tx) -> asio::awaitable<bool> {
        auto op = tx.send(100);
        co_return (co_await std::move(op)).has_value();
    }(tx));
    test::settle(ioc);
    rx.close();
    EXPECT_FALSE(test::drive(ioc, blocked));
    EXPECT_EQ(tx.try_send(1).error().fault, QueueFault::closed);
}

TEST(BoundedQueue, TheReceiverSeesTheEndOnceEverySenderIsGone) {
    asio::io_context ioc;
    auto [tx, rx] = make_queue<int>(4);
    auto weak = tx.downgrade();
    ASSERT_TRUE(tx.try_send(7));
    // The upgraded sender is a temporary and is gone after this line, so it does not keep the
    // queue open below.
    EXPECT_TRUE(weak.upgrade());
    { auto gone = std::move(tx); }
    EXPECT_FALSE(weak.upgrade()) << "a weak sender must not revive a queue whose senders are gone";
    // No sender is left, but the 7 is unread, so the queue is not finished.
    EXPECT_FALSE(rx.finished());
    EXPECT_EQ(test::run(ioc, rx.receive()), std::optional<int>(7));
    EXPECT_TRUE(rx.finished());
    EXPECT_FALSE(test::run(ioc, rx.receive()).has_value());
}

TEST(FanOut, TheRingIsAPowerOfTwoAndASlowReaderLosesTheOldest) {
    EXPECT_EQ(next_power_of_two(0), 1u);
    EXPECT_EQ(next_power_of_two(1), 1u);
    EXPECT_EQ(next_power_of_two(5), 8u);
    EXPECT_EQ(next_power_of_two(8), 8u);
    constexpr std::size_t top = std::size_t{1} << 63;
    EXPECT_EQ(next_power_of_two(top - 1), top);
    EXPECT_EQ(next_power_of_two(top), top);
    // The next power would be 2^64, which does not fit, so this throws instead of wrapping to 0.
    EXPECT_THROW((void)next_power_of_two(top + 1), std::length_error);
    EXPECT_THROW((void)next_power_of_two(std::numeric_limits<std::size_t>::max()), std::length_error);

    asio::io_context ioc;
    // A requested 3 is rounded up to 4 slots.
    auto [tx, slow] = make_fan_out<int>(3);
    EXPECT_EQ(tx.capacity(), 4u);
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(tx.send(i));
    auto late = tx.subscribe();
    ASSERT_TRUE(tx.send(7));
    auto lag = test::run(ioc, slow.receive());
    // The outer optional is empty at the end of the stream; an error inside it reports a lag,
    // after which reading goes on with the oldest entry kept.
    ASSERT_TRUE(lag && !*lag);
    EXPECT_EQ(lag->error().skipped, 3u);  // 1, 2 and 3 were overwritten by 5, 6 and 7
    for (int want : {4, 5, 6, 7}) {
        auto got = test::run(ioc, slow.receive());
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, want);
    }
    // A subscriber that joined later sees only what came after it.
    auto first = test::run(ioc, late.receive());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, 7);
}

TEST(FanOut, TheWriterLearnsWhenTheLastSubscriberGoesAndSubscribersSeeTheEnd) {
    asio::io_context ioc;
    // Optionals let the test destroy each end at a chosen moment with reset().
    std::optional<FanOutSender<int>> tx;
    std::optional<FanOutReceiver<int>> a;
    {
        auto [sender, receiver] = make_fan_out<int>(2);
        tx.emplace(std::move(sender));
        a.emplace(std::move(receiver));
    }
    std::optional<FanOutReceiver<int>> b(tx->subscribe());
    auto waiting = test::start(ioc, tx->no_receivers());
    a.reset();
    test::settle(ioc);
    // One subscriber is left, so the wait must not have ended; a zero timeout only looks at the
    // state.
    EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    b.reset();
    test::drive(ioc, waiting);
    auto refused = tx->send(5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), 5);

    // Having lost its last subscriber does not close the sender: a new one can join and receive.
    auto c = tx->subscribe();
    ASSERT_TRUE(tx->send(6));
    tx.reset();
    auto held = test::run(ioc, c.receive());
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(**held, 6);
    EXPECT_FALSE(test::run(ioc, c.receive()).has_value());
}

}  // namespace
}  // namespace oru::room::data_track

/*
 * Checks a channel that keeps one current value, with each receiver tracking whether it has seen
 * it. Sends overwrite the value, changed() waits for an unseen one and marks it seen, and dropping
 * the sender ends the waits. Parked waits are set up with start and settle before the test sends
 * or drops.
 */
#include "oru/base/watch.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_support.hpp"

namespace {

using oru::base::make_watch;
using oru::base::WatchError;
using oru::base::WatchReceiver;
namespace asio = boost::asio;

asio::awaitable<std::expected<void, WatchError>> changed(WatchReceiver<int>& rx) { co_return co_await rx.changed(); }

TEST(Watch, ReceiverSeesOnlyTheLatestValue) {
    asio::io_context ioc;
    auto [tx, rx] = make_watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    // No receiver waits between these sends, so 1 and 2 are overwritten and a single changed()
    // covers all three.
    tx.send(1);
    tx.send(2);
    tx.send(3);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(oru::test::run(ioc, changed(rx)).has_value());
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(rx.has_changed()) << "changed() marks the value seen";
}

TEST(Watch, ChangedWaitsForASendFromAnotherThread) {
    asio::io_context ioc;
    auto [tx, rx] = make_watch<std::string>("a");
    auto waiting = oru::test::start(ioc, [](auto& rx) -> asio::awaitable<std::string> {
        auto result = co_await rx.changed();
        co_return result ? rx.borrow() : "closed";
    }(rx));
    oru::test::settle(ioc);
    // Makes sure the receiver is really parked, so that the send from the other thread has to wake
    // it.
    ASSERT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    std::thread sender([&tx] { tx.send("b"); });
    EXPECT_EQ(oru::test::drive(ioc, waiting), "b");
    sender.join();
}

TEST(Watch, EveryWaitingReceiverIsWoken) {
    asio::io_context ioc;
    auto [tx, rx] = make_watch<int>(0);
    std::vector<WatchReceiver<int>> receivers(3, rx);
    // Copies count as receivers: `rx` itself and the three in the vector.
    EXPECT_EQ(tx.receiver_count(), 4u);
    std::vector<std::future<std::expected<void, WatchError>>> waits;
    // Each wait holds a reference into `receivers`, so the vector must not grow while they are
    // pending.
    for (auto& r : receivers) waits.push_back(oru::test::start(ioc, changed(r)));
    oru::test::settle(ioc);
    tx.send(9);
    for (auto& w : waits) EXPECT_TRUE(oru::test::drive(ioc, w).has_value());
}

TEST(Watch, DroppedSenderEndsTheWaitButAnUnseenValueComesFirst) {
    asio::io_context ioc;
    auto [tx, rx] = make_watch<int>(0);
    tx.send(5);
    { auto dropped = std::move(tx); }
    // The unseen 5 is reported first; only the next wait, with nothing new left, gives `closed`.
    EXPECT_TRUE(oru::test::run(ioc, changed(rx)).has_value());
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_EQ(oru::test::run(ioc, changed(rx)), std::unexpected(WatchError::closed));
}

TEST(Watch, DroppedSenderWakesAParkedReceiver) {
    asio::io_context ioc;
    auto [tx, rx] = make_watch<int>(0);
    auto waiting = oru::test::start(ioc, changed(rx));
    oru::test::settle(ioc);
    { auto dropped = std::move(tx); }
    EXPECT_EQ(oru::test::drive(ioc, waiting), std::unexpected(WatchError::closed));
}

TEST(Watch, NewSubscriberHasSeenTheCurrentValue) {
    auto [tx, rx] = make_watch<int>(0);
    tx.send(1);
    // Starts with the 1 already seen, unlike `rx`, which was there before the send.
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), 1);
    EXPECT_FALSE(rx.has_changed());
    // Hands back the old value and, like a send, makes the new one unseen for receivers.
    EXPECT_EQ(tx.replace(2), 1);
    EXPECT_TRUE(late.has_changed());
}

}  // namespace

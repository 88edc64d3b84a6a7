/*
 * Passes one value, or the news that the other end is gone, between the two halves of a oneshot
 * channel. The receiving half is awaited in a coroutine on the test's context, while the sending
 * half is used or dropped on the test thread or on another one. Settling before the send or the
 * drop parks the receiver first; without it the outcome has to be kept until the receiver looks.
 */
#include "oru/base/oneshot.hpp"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async_support.hpp"

namespace {

using oru::base::make_oneshot;
using oru::base::OneshotError;
namespace asio = boost::asio;

// Holds the receiver by reference, so the caller keeps ownership and can receive again afterwards.
template <typename T>
asio::awaitable<std::expected<T, OneshotError>> receive(oru::base::OneshotReceiver<T>& rx) {
    co_return co_await rx.receive();
}

TEST(Oneshot, ValueSentFromAnotherThreadReachesAParkedReceiver) {
    asio::io_context ioc;
    auto [tx, rx] = make_oneshot<std::unique_ptr<std::string>>();
    auto receiving = oru::test::start(ioc, [](auto& rx) -> asio::awaitable<std::string> {
        auto value = co_await rx.receive();
        // The first star opens the expected, the second the unique_ptr inside it.
        co_return value ? **value : "error";
    }(rx));
    oru::test::settle(ioc);
    std::thread sender([tx = std::move(tx)]() mutable {
        // Sending consumes the sender, hence the move; the lambda is mutable so that its capture
        // can be moved from.
        EXPECT_TRUE(std::move(tx).send(std::make_unique<std::string>("reply")).has_value());
    });
    EXPECT_EQ(oru::test::drive(ioc, receiving), "reply");
    sender.join();
}

TEST(Oneshot, SenderDroppedWithoutSendingIsReported) {
    for (bool parked_first : {false, true}) {
        asio::io_context ioc;
        auto [tx, rx] = make_oneshot<int>();
        auto receiving = oru::test::start(ioc, receive(rx));
        if (parked_first) {
            oru::test::settle(ioc);
            ASSERT_NE(receiving.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        }
        { auto dropped = std::move(tx); }
        EXPECT_EQ(oru::test::drive(ioc, receiving), std::unexpected(OneshotError::sender_dropped))
            << "parked first: " << parked_first;
    }
}

TEST(Oneshot, SenderDroppedOnAnotherThreadWakesTheReceiver) {
    asio::io_context ioc;
    auto [tx, rx] = make_oneshot<int>();
    auto receiving = oru::test::start(ioc, receive(rx));
    oru::test::settle(ioc);
    // The local takes the sender out of the capture, so it is destroyed on this thread when the
    // lambda returns.
    std::thread dropper([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
    EXPECT_EQ(oru::test::drive(ioc, receiving), std::unexpected(OneshotError::sender_dropped));
    dropper.join();
}

TEST(Oneshot, ValueSentBeforeTheWaitIsKept) {
    asio::io_context ioc;
    auto [tx, rx] = make_oneshot<int>();
    ASSERT_TRUE(std::move(tx).send(42).has_value());
    // The send spent tx, so although tx is still in scope, the second receive reports
    // sender_dropped instead of waiting.
    EXPECT_EQ(oru::test::run(ioc, receive(rx)), 42);
    // The value is handed out once.
    EXPECT_EQ(oru::test::run(ioc, receive(rx)), std::unexpected(OneshotError::sender_dropped));
}

TEST(Oneshot, SendingToADroppedReceiverFails) {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // The failure comes back directly from send, so this test needs no context.
    EXPECT_EQ(std::move(tx).send(1), std::unexpected(OneshotError::receiver_dropped));
}

}  // namespace

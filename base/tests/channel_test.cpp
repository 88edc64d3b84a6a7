/*
 * Checks a queue channel with copyable senders and one receiver, from delivery across threads to
 * the ways it can end. The errors are kept apart: `closed` follows an explicit close on either
 * end, `disconnected` follows the loss of the other end, and `empty` is what try_receive answers
 * while a sender is alive. Tests that need a waiting receiver start the coroutine, settle the
 * io_context so that it parks, and then act on the channel.
 */
#include "oru/base/channel.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"

namespace {

using oru::base::ChannelError;
using oru::base::make_channel;
namespace asio = boost::asio;

TEST(Channel, ManySendersOnThreadsDeliverEverythingInPerSenderOrderThenDisconnect) {
    constexpr int producers = 6;
    constexpr int per_producer = 2000;
    asio::io_context ioc;
    auto [tx, rx] = make_channel<std::pair<int, int>>();

    // The receiver is a by-value parameter, so it moves into the coroutine frame and lives as long
    // as the coroutine. The lambda captures nothing because the closure itself is gone when this
    // statement ends.
    auto consumer = oru::test::start(ioc, [](auto rx) -> asio::awaitable<std::pair<int, ChannelError>> {
        // `next[p]` is the index expected next from producer p. Producers may interleave freely,
        // but a lost, repeated or reordered item of one producer breaks its own count.
        std::vector<int> next(producers, 0);
        int received = 0;
        for (;;) {
            auto item = co_await rx.receive();
            if (!item) co_return std::pair{received, item.error()};
            auto [producer, index] = *item;
            EXPECT_EQ(index, next[producer]) << "producer " << producer;
            next[producer] = index + 1;
            ++received;
        }
    }(std::move(rx)));

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread sends through its own copy. The consumer sees the disconnect only after the
        // last copy and the original `tx` are gone, so its final error also proves that nothing
        // was still to come.
        threads.emplace_back([sender = tx, p] {
            for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(sender.send({p, i}).has_value());
        });
    }
    { auto dropped = std::move(tx); }
    // The consumer runs on this thread while the producers send, and should count 6 * 2000 = 12000
    // items.
    auto [received, end] = oru::test::drive(ioc, consumer);
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, producers * per_producer);
    EXPECT_EQ(end, ChannelError::disconnected);
}

TEST(Channel, ReceiverParkedBeforeSendIsWokenFromAnotherThread) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<std::string>();
    auto receiving = oru::test::start(ioc, [](auto& rx) -> asio::awaitable<std::string> {
        auto item = co_await rx.receive();
        co_return item ? *item : "error";
    }(rx));
    // Without this the send could come before the receive has parked, and the test would only
    // cover reading a queued value. The zero wait below confirms that the receive is still
    // pending.
    oru::test::settle(ioc);
    ASSERT_NE(receiving.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    std::thread sender([&tx] { EXPECT_TRUE(tx.send("hello").has_value()); });
    EXPECT_EQ(oru::test::drive(ioc, receiving), "hello");
    sender.join();
}

TEST(Channel, ClosingDeliversWhatIsQueuedThenReportsClosed) {
    for (bool receiver_closes : {false, true}) {
        asio::io_context ioc;
        auto [tx, rx] = make_channel<int>();
        ASSERT_TRUE(tx.send(1).has_value());
        ASSERT_TRUE(tx.send(2).has_value());
        if (receiver_closes)
            rx.close();
        else
            tx.close();
        // The receiver still exists, so the refusal is `closed` and not `disconnected`, whichever
        // end did the closing.
        EXPECT_EQ(tx.send(3), std::unexpected(ChannelError::closed));
        EXPECT_TRUE(tx.is_closed());
        auto got = oru::test::run(ioc, [](auto& rx) -> asio::awaitable<std::vector<int>> {
            std::vector<int> seen;
            for (;;) {
                auto item = co_await rx.receive();
                if (!item) {
                    // The final error goes into the same vector, -1 for `closed` and -2 for
                    // another one, so a single comparison covers the queued values and how the
                    // channel ended.
                    seen.push_back(item.error() == ChannelError::closed ? -1 : -2);
                    co_return seen;
                }
                seen.push_back(*item);
            }
        }(rx));
        EXPECT_EQ(got, (std::vector<int>{1, 2, -1})) << "receiver closes: " << receiver_closes;
    }
}

TEST(Channel, ClosingWakesAParkedReceiver) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>();
    auto receiving = oru::test::start(ioc, [](auto& rx) -> asio::awaitable<ChannelError> {
        auto item = co_await rx.receive();
        // `empty` stands for a value that should not arrive; it differs from the expected
        // `closed`, so the test would fail.
        co_return item ? ChannelError::empty : item.error();
    }(rx));
    oru::test::settle(ioc);
    tx.close();
    EXPECT_EQ(oru::test::drive(ioc, receiving), ChannelError::closed);
}

TEST(Channel, DroppedReceiverFailsSends) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    // Losing the receiver counts as closed for is_closed, although no one called close; the error
    // from send tells the two apart.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1), std::unexpected(ChannelError::disconnected));
}

TEST(Channel, TryReceiveReportsEmptyThenValueThenDisconnected) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_receive(), std::unexpected(ChannelError::empty));
    ASSERT_TRUE(tx.send(7).has_value());
    EXPECT_EQ(rx.try_receive(), 7);
    // The second sender shows that `disconnected` depends on the last sender going, not on the one
    // that sent.
    auto copy = tx;
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.try_receive(), std::unexpected(ChannelError::empty)) << "one sender is still alive";
    { auto dropped = std::move(copy); }
    EXPECT_EQ(rx.try_receive(), std::unexpected(ChannelError::disconnected));
}

TEST(Channel, CancelledReceiveLosesNoValue) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>();
    asio::cancellation_signal cancel;
    // The slot ties the signal to the spawned coroutine. Terminal cancellation is the kind such a
    // coroutine reacts to by default, and it reaches the receive it is waiting in.
    auto receiving = asio::co_spawn(
        ioc, [](auto& rx) -> asio::awaitable<void> { co_await rx.receive(); }(rx),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    oru::test::settle(ioc);
    cancel.emit(asio::cancellation_type::terminal);
    // The cancelled wait ends by throwing, and use_future carries the exception to whoever reads
    // the future.
    EXPECT_THROW(oru::test::drive(ioc, receiving), boost::system::system_error);
    // Sent after the cancellation, this value must go to the next receive; a waiter left behind by
    // the cancelled one could swallow it.
    ASSERT_TRUE(tx.send(5).has_value());
    auto next = oru::test::run(ioc, [](auto& rx) -> asio::awaitable<std::expected<int, ChannelError>> {
        co_return co_await rx.receive();
    }(rx));
    EXPECT_EQ(next, 5);
}

}  // namespace

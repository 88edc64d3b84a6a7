/*
 * Runs the broadcast channel against a drain coroutine that turns a receiver's whole history into
 * one vector of longs, gaps included, so one assertion compares both values and order. Because
 * drain stops on an error other than lagging, a test that drains must first give up its sender,
 * which it does by moving it into a scope that ends at once. Two of the tests send first and drain
 * afterwards, so they read buffered values, while the last one runs senders and receivers on
 * separate threads.
 */
#include "oru/base/broadcast.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_support.hpp"

namespace {

using oru::base::BroadcastError;
using oru::base::BroadcastReceiver;
using oru::base::BroadcastSender;
namespace asio = boost::asio;

// Receives until the channel reports an error; lagging is recorded as -skipped.
asio::awaitable<std::vector<long>> drain(BroadcastReceiver<int>& rx) {
    std::vector<long> seen;
    for (;;) {
        auto item = co_await rx.receive();
        if (item) {
            seen.push_back(*item);
        } else if (item.error().kind == BroadcastError::Kind::lagged) {
            // Lagging does not end the loop, since the receiver can still read what was kept.
            // Values sent in these drained tests are never negative, so a negative entry can only
            // be a gap.
            seen.push_back(-static_cast<long>(item.error().skipped));
        } else {
            co_return seen;
        }
    }
}

TEST(Broadcast, EverySubscriberGetsEveryValueSentAfterItSubscribed) {
    asio::io_context ioc;
    BroadcastSender<int> tx(16);
    auto early = tx.subscribe();
    // The result counts the receivers subscribed at that moment: 1 here, 2 once `late` has joined.
    EXPECT_EQ(tx.send(1), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(tx.send(3), 2u);
    { auto dropped = std::move(tx); }
    EXPECT_EQ(oru::test::run(ioc, drain(early)), (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(oru::test::run(ioc, drain(late)), (std::vector<long>{2, 3}));
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedAndGoesOnFromTheOldestKept) {
    asio::io_context ioc;
    BroadcastSender<int> tx(2);
    auto rx = tx.subscribe();
    // With room for 2, sending 1 to 5 keeps 4 and 5. The receiver first learns of the 3 it lost,
    // recorded as -3.
    for (int i = 1; i <= 5; ++i) tx.send(i);
    { auto dropped = std::move(tx); }
    EXPECT_EQ(oru::test::run(ioc, drain(rx)), (std::vector<long>{-3, 4, 5}));
}

TEST(Broadcast, SendWithoutReceiversReportsNone) {
    BroadcastSender<int> tx(4);
    EXPECT_EQ(tx.send(1), 0u);
    auto rx = tx.subscribe();
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(2), 0u);
}

TEST(Broadcast, ParkedReceiversOnTheirOwnThreadsGetEveryValueFromSeveralSenders) {
    constexpr int senders = 3;
    constexpr int per_sender = 300;
    // Room for all 900 values means no receiver can lag however the threads are scheduled; a lag
    // would put a negative entry among the results.
    BroadcastSender<int> tx(senders * per_sender);
    std::vector<BroadcastReceiver<int>> receivers{tx.subscribe(), tx.subscribe()};
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::future<std::vector<long>>> results;
    std::vector<std::thread> runners;
    for (auto& rx : receivers) {
        contexts.push_back(std::make_unique<asio::io_context>());
        // drain holds a reference to `rx`, so `receivers` must neither grow nor go away while the
        // runners work.
        results.push_back(oru::test::start(*contexts.back(), drain(rx)));
        // The capture binds to the io_context itself, not to `contexts.back()`, which names
        // another one after the next push.
        runners.emplace_back([&ioc = *contexts.back()] { ioc.run(); });
    }
    std::vector<std::thread> sending;
    for (int s = 0; s < senders; ++s) {
        // Each thread owns a copy of the sender, so the channel closes when the last thread is
        // done and the original is dropped.
        sending.emplace_back([tx, s] {
            for (int i = 0; i < per_sender; ++i) tx.send(s * per_sender + i);
        });
    }
    { auto dropped = std::move(tx); }
    for (auto& t : sending) t.join();
    std::vector<long> first;
    for (std::size_t r = 0; r < results.size(); ++r) {
        auto seen = oru::test::await_future(results[r]);
        EXPECT_EQ(seen.size(), std::size_t{senders * per_sender});
        // How the senders interleave is not fixed, so the receivers are compared with each other
        // and not with a set sequence.
        if (r == 0) first = seen;
        EXPECT_EQ(seen, first) << "every receiver sees one order";
    }
    for (auto& t : runners) t.join();
}

}  // namespace

// Awaiting a primitive's operation after the object it came from was moved or is
// gone: the operation owns the shared state, so it neither reads freed memory nor
// hangs.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "oru/base/broadcast.hpp"
#include "oru/base/channel.hpp"
#include "oru/base/notify.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/semaphore.hpp"
#include "oru/base/watch.hpp"

namespace {

using namespace oru::base;
namespace asio = boost::asio;

// A zero wait only polls, so it cannot block the thread that also has to run the io_context.
bool is_ready(auto& future) { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST(Lifetime, ChannelReceiverMovedWhileItWaits) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<std::string>();
    auto receiving = oru::test::start(ioc, rx.receive());
    // Gets the receive to its waiting point, so that the move below happens under a parked wait
    // and not before it began.
    oru::test::settle(ioc);
    ASSERT_FALSE(is_ready(receiving));
    auto moved = std::move(rx);
    ASSERT_TRUE(tx.send("after the move").has_value());
    EXPECT_EQ(oru::test::drive(ioc, receiving), "after the move");
    // The moved-to receiver goes on where the wait left off.
    ASSERT_TRUE(tx.send("next").has_value());
    EXPECT_EQ(oru::test::run(ioc, moved.receive()), "next");
}

TEST(Lifetime, ChannelReceiveAwaitedAfterTheReceiverIsGone) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send(1).has_value());
    auto pending = std::optional(std::move(rx))->receive();  // the receiver ends here
    // The queued 1 is not handed out: the end of the receiver closes the channel for the pending
    // receive as well. The error is `closed` although the sender is still alive.
    EXPECT_EQ(oru::test::run(ioc, std::move(pending)), std::unexpected(ChannelError::closed));
}

TEST(Lifetime, OneshotReceiverMovedWhileItWaits) {
    asio::io_context ioc;
    auto [tx, rx] = make_oneshot<int>();
    auto receiving = oru::test::start(ioc, rx.receive());
    oru::test::settle(ioc);
    auto moved = std::move(rx);
    // Sending consumes the sender, hence the std::move. The value must reach the wait that was
    // started through the receiver's old object.
    ASSERT_TRUE(std::move(tx).send(9).has_value());
    EXPECT_EQ(oru::test::drive(ioc, receiving), 9);
}

TEST(Lifetime, OneshotReceiveAwaitedAfterTheReceiverIsGone) {
    asio::io_context ioc;
    auto [tx, rx] = make_oneshot<int>();
    // The temporary optional ends with this statement, taking the receiver with it while `pending`
    // stays.
    auto pending = std::optional(std::move(rx))->receive();
    // The sender already sees that no one will receive, and the pending receive below reports the
    // same cause from its side.
    EXPECT_FALSE(std::move(tx).send(1).has_value());
    EXPECT_EQ(oru::test::run(ioc, std::move(pending)), std::unexpected(OneshotError::receiver_dropped));
}

TEST(Lifetime, BroadcastReceiverMovedWhileItWaitsKeepsItsPlace) {
    asio::io_context ioc;
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    auto receiving = oru::test::start(ioc, rx.receive());
    oru::test::settle(ioc);
    auto moved = std::move(rx);
    // A result of 1 shows that the move neither lost the subscription nor added a second one.
    EXPECT_EQ(tx.send(1), 1u);
    // Both values are sent before the waiting receive resumes. It takes 1 and the moved receiver
    // then gets 2, so the two share one read position.
    EXPECT_EQ(tx.send(2), 1u);
    EXPECT_EQ(oru::test::drive(ioc, receiving), 1);
    EXPECT_EQ(oru::test::run(ioc, moved.receive()), 2);
}

TEST(Lifetime, BroadcastReceiveAwaitedAfterTheReceiverIsGone) {
    asio::io_context ioc;
    // The optional lets the test end the sender at a chosen point, after the receive was made and
    // before it is awaited.
    auto tx = std::make_optional<BroadcastSender<int>>(4);
    auto pending = std::optional(tx->subscribe())->receive();
    tx.reset();
    EXPECT_EQ(oru::test::run(ioc, std::move(pending)), std::unexpected(BroadcastError{BroadcastError::Kind::closed}));
}

TEST(Lifetime, WatchReceiverMovedWhileItWaitsKeepsWhatItSaw) {
    asio::io_context ioc;
    auto [tx, rx] = make_watch<int>(0);
    auto changing = oru::test::start(ioc, rx.changed());
    // The wait must begin while the value is still 0, so that the send below is the change it
    // reports.
    oru::test::settle(ioc);
    auto moved = std::move(rx);
    tx.send(1);
    EXPECT_TRUE(oru::test::drive(ioc, changing).has_value());
    EXPECT_FALSE(moved.has_changed()) << "the wait marked the value seen for the moved receiver";
    EXPECT_EQ(moved.borrow(), 1);
}

TEST(Lifetime, WatchChangeAwaitedAfterTheReceiverAndSenderAreGone) {
    asio::io_context ioc;
    // Sender and receiver sit in one pair, so a single reset ends both while `pending` is still
    // held.
    auto watch = std::make_optional(make_watch<int>(0));
    auto pending = watch->second.changed();
    watch.reset();
    EXPECT_EQ(oru::test::run(ioc, std::move(pending)), std::unexpected(WatchError::closed));
}

TEST(Lifetime, SemaphoreAcquireAwaitedAfterTheSemaphoreIsGone) {
    asio::io_context ioc;
    // One permit is free, so an acquire on the living semaphore would have succeeded; the failure
    // comes from the semaphore being gone.
    auto semaphore = std::make_unique<Semaphore>(1);
    auto pending = semaphore->acquire();
    semaphore.reset();
    // Keeps the permit inside a coroutine that returns nothing, so the runner has no permit to
    // pass on. The awaitable is taken by value and lives in the frame until it is awaited.
    auto awaiting = [](asio::awaitable<SemaphorePermit> acquiring) -> asio::awaitable<void> {
        auto permit = co_await std::move(acquiring);
    };
    EXPECT_THROW(oru::test::run(ioc, awaiting(std::move(pending))), boost::system::system_error);
}

TEST(Lifetime, NotifyWaitAwaitedAfterTheNotifyIsGone) {
    asio::io_context ioc;
    auto notify = std::make_unique<Notify>();
    // Notified before the wait is even made, yet the wait must still fail once the object is gone.
    notify->notify_one();
    auto pending = notify->notified();
    notify.reset();
    // A wait has no result that could carry an error, so the end of the object arrives as an
    // exception, unlike the channels above, which return theirs.
    EXPECT_THROW(oru::test::run(ioc, std::move(pending)), boost::system::system_error);
}

}  // namespace

/*
 * Runs coroutines that wait on a Notify and then append their tag to a shared vector, so the tags
 * record the order of the wakes. A test usually starts a wait, settles the context so that the
 * wait is parked, notifies, and drives the context until that wait's future is ready. Skipping the
 * settle leaves open whether the notification or the wait comes first, which the test with a
 * second thread relies on.
 */
#include "oru/base/notify.hpp"

#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "async_support.hpp"

namespace {

using oru::base::Notify;
namespace asio = boost::asio;

// Both references must outlive the coroutine. The tag is also the result, so a future tells which
// waiter completed.
asio::awaitable<int> wait_and_tag(Notify& notify, std::vector<int>& order, int tag) {
    co_await notify.notified();
    order.push_back(tag);
    co_return tag;
}

TEST(Notify, NotifyBeforeTheWaitIsKeptAsOnePermit) {
    asio::io_context ioc;
    Notify notify;
    std::vector<int> order;
    notify.notify_one();
    notify.notify_one();  // permits do not add up
    EXPECT_EQ(oru::test::run(ioc, wait_and_tag(notify, order, 1)), 1);
    auto second = oru::test::start(ioc, wait_and_tag(notify, order, 2));
    oru::test::settle(ioc);
    // The zero timeout polls without blocking, since this same thread has to run the context. The
    // first wait used up the permit, so this one needs the third notification.
    EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "only one permit was kept";
    notify.notify_one();
    EXPECT_EQ(oru::test::drive(ioc, second), 2);
}

TEST(Notify, NotifyOneWakesWaitersInArrivalOrder) {
    asio::io_context ioc;
    Notify notify;
    std::vector<int> order;
    std::vector<std::future<int>> waits;
    for (int i = 0; i < 3; ++i) {
        waits.push_back(oru::test::start(ioc, wait_and_tag(notify, order, i)));
        // Parking waiter i before the next one starts fixes the arrival order as 0, 1, 2.
        oru::test::settle(ioc);
    }
    for (int i = 0; i < 3; ++i) {
        notify.notify_one();
        EXPECT_EQ(oru::test::drive(ioc, waits[i]), i);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNoPermit) {
    asio::io_context ioc;
    Notify notify;
    std::vector<int> order;
    std::vector<std::future<int>> waits;
    for (int i = 0; i < 3; ++i) waits.push_back(oru::test::start(ioc, wait_and_tag(notify, order, i)));
    oru::test::settle(ioc);
    notify.notify_waiters();
    for (auto& w : waits) oru::test::drive(ioc, w);
    EXPECT_EQ(order.size(), 3u);
    // A permit stored by notify_waiters would let this wait through at once.
    auto later = oru::test::start(ioc, wait_and_tag(notify, order, 9));
    oru::test::settle(ioc);
    EXPECT_NE(later.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    notify.notify_one();
    EXPECT_EQ(oru::test::drive(ioc, later), 9);
}

TEST(Notify, NotifyFromAnotherThreadIsNeverLost) {
    // Whether the waiter parks before or after the notification, it completes.
    for (int round = 0; round < 200; ++round) {
        asio::io_context ioc;
        Notify notify;
        std::vector<int> order;
        auto waiting = oru::test::start(ioc, wait_and_tag(notify, order, round));
        // Nothing settles the wait first, so the notification may find no waiter and has to be
        // kept for it.
        std::thread notifier([&notify] { notify.notify_one(); });
        EXPECT_EQ(oru::test::drive(ioc, waiting), round);
        // The thread refers to notify, so it must end before the round's locals do.
        notifier.join();
    }
}

TEST(Notify, AWaiterCancelledBetweenOthersLeavesTheRestInOrder) {
    // Dropping a waiter from the middle of the queue moves those after it up a place.
    asio::io_context ioc;
    Notify notify;
    std::vector<int> order;
    std::vector<std::future<int>> waits;
    asio::cancellation_signal cancel_middle;
    for (int i = 0; i < 5; ++i) {
        if (i == 2)
            waits.push_back(asio::co_spawn(ioc, wait_and_tag(notify, order, i),
                                           asio::bind_cancellation_slot(cancel_middle.slot(), asio::use_future)));
        else
            waits.push_back(oru::test::start(ioc, wait_and_tag(notify, order, i)));
        oru::test::settle(ioc);
    }
    // Waiters 0 and 1 are queued ahead of the cancelled one, 3 and 4 behind it.
    cancel_middle.emit(asio::cancellation_type::terminal);
    // The exception leaves the coroutine at its co_await, so tag 2 is never appended.
    EXPECT_THROW(oru::test::drive(ioc, waits[2]), boost::system::system_error);
    for (int i : {0, 1, 3, 4}) {
        // Four notifications serve four waiters. If the cancelled one still held its place, the
        // third would be spent on it and waiter 3 would stay parked.
        notify.notify_one();
        EXPECT_EQ(oru::test::drive(ioc, waits[i]), i);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
}

}  // namespace

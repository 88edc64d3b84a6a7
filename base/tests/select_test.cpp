/*
 * Waits on one or two channels and a timer together, and checks which source ends each wait. The
 * result's index names the source, and the matching take call then yields the value or the
 * channel's error. Timers set to the far future or the far past make the timer's part predictable,
 * so apart from one short timeout no test depends on real time.
 */
#include "oru/base/select.hpp"

#include <string>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"

namespace {

using oru::base::ChannelError;
using oru::base::make_channel;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both channels get a value in the same handler while the receiver waits on both:
// every value of both arrives, each channel's in order.
TEST(Select, ValuesSentToBothChannelsAtOnceAreAllReceived) {
    constexpr int rounds = 1000;
    asio::io_context ioc;
    auto [frames_tx, frames] = make_channel<int>();
    auto [control_tx, control] = make_channel<int>();
    asio::steady_timer timer(ioc, asio::steady_timer::time_point::max());

    // The lambda takes references as parameters instead of capturing, because the closure is gone
    // before the coroutine finishes. The channels and the timer outlive it in the test body.
    auto consumer =
        oru::test::start(ioc, [](auto& frames, auto& control, auto& timer) -> asio::awaitable<std::pair<int, int>> {
            int got_frames = 0, got_control = 0;
            while (got_frames < rounds || got_control < rounds) {
                auto next = co_await oru::base::receive_first(frames, control, timer);
                if (next.index() == 0) {
                    // An ended channel gives an error here. Leaving the loop then returns short
                    // counts, which fail the checks at the end.
                    auto v = next.take_first();
                    if (!v) break;
                    // Round i sends the value i, so the count received so far is also the next
                    // value due. A lost, repeated or reordered value breaks the match.
                    EXPECT_EQ(*v, got_frames);
                    ++got_frames;
                } else if (next.index() == 1) {
                    auto v = next.take_second();
                    if (!v) break;
                    EXPECT_EQ(*v, got_control);
                    ++got_control;
                } else {
                    ADD_FAILURE() << "timed out with a timer that never expires";
                    break;
                }
            }
            co_return std::pair{got_frames, got_control};
        }(frames, control, timer));

    for (int i = 0; i < rounds; ++i) {
        oru::test::settle(ioc);  // the consumer waits on both channels
        // One handler makes both sends, so the consumer cannot run between them: the second value
        // arrives when the first has already ended the wait. The index is copied because the
        // handler runs later, after the loop has moved on.
        asio::post(ioc, [&, i] {
            EXPECT_TRUE(frames_tx.send(i).has_value());
            EXPECT_TRUE(control_tx.send(i).has_value());
        });
    }
    // The handler posted in the last round has not run yet; driving the context runs it too.
    auto [got_frames, got_control] = oru::test::drive(ioc, consumer);
    EXPECT_EQ(got_frames, rounds);
    EXPECT_EQ(got_control, rounds);
}

TEST(Select, FirstChannelWinsAndTheTimerOnlyWhenNothingIsQueued) {
    asio::io_context ioc;
    auto [a_tx, a] = make_channel<std::string>();
    auto [b_tx, b] = make_channel<int>();
    asio::steady_timer timer(ioc, asio::steady_timer::time_point::min());  // long past
    // The second channel is filled first, so taking from the first one shows that argument order
    // decides, not arrival.
    ASSERT_TRUE(b_tx.send(7).has_value());
    ASSERT_TRUE(a_tx.send("x").has_value());
    auto order = oru::test::run(ioc, [](auto& a, auto& b, auto& timer) -> asio::awaitable<std::string> {
        std::string out;
        for (int i = 0; i < 3; ++i) {
            // With all three sources ready, pass one takes "x", pass two takes 7, and pass three
            // finds both queues empty and reports the timer.
            auto next = co_await oru::base::receive_first(a, b, timer);
            if (next.index() == 0) out += "a:" + next.take_first().value() + " ";
            if (next.index() == 1) out += "b:" + std::to_string(next.take_second().value()) + " ";
            if (next.index() == 2) out += "timeout";
        }
        co_return out;
    }(a, b, timer));
    EXPECT_EQ(order, "a:x b:7 timeout");
}

TEST(Select, TimerEndsTheWaitAndAnEndedChannelIsReported) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>();
    asio::steady_timer timer(ioc, 20ms);
    // Nothing has been sent and the sender is still alive, so only the timer can end this wait.
    auto first = oru::test::run(ioc, [](auto& rx, auto& timer) -> asio::awaitable<bool> {
        auto next = co_await oru::base::receive_until(rx, timer);
        co_return next.index() == next.timed_out;
    }(rx, timer));
    EXPECT_TRUE(first);

    // The value is queued before the sender goes, so it must be delivered ahead of the
    // disconnection. It also shows that the receiver still works after a timed-out wait.
    ASSERT_TRUE(tx.send(1).has_value());
    { auto gone = std::move(tx); }
    // With the timer out of reach, both waits below end through the channel, which is what makes
    // take_first the right call on each result.
    timer.expires_at(asio::steady_timer::time_point::max());
    auto rest = oru::test::run(ioc, [](auto& rx, auto& timer) -> asio::awaitable<std::pair<int, ChannelError>> {
        auto one = co_await oru::base::receive_until(rx, timer);
        auto end = co_await oru::base::receive_until(rx, timer);
        co_return std::pair{one.take_first().value(), end.take_first().error()};
    }(rx, timer));
    EXPECT_EQ(rest.first, 1);
    EXPECT_EQ(rest.second, ChannelError::disconnected);
}

}  // namespace

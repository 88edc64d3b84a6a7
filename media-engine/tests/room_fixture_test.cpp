// The room fixture's wait for an event: its bound is one deadline, however many other
// events arrive on the way.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "oru/base/channel.hpp"
#include "room_fixture.hpp"

namespace {

namespace rr = oru::room::room;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RoomFixtureWait : public oru::media_engine::test::RoomFixture {};

// An event the wait skips arrives just before the deadline; after it nothing comes. The
// wait gives up at the deadline, not a whole bound after the skipped event.
TEST_F(RoomFixtureWait, AnEventSkippedJustBeforeTheDeadlineDoesNotExtendIt) {
    auto [tx, rx] = oru::base::make_channel<rr::RoomEvent>();
    const auto started = Clock::now();
    std::jthread sender([tx = tx] {
        std::this_thread::sleep_for(1500ms);
        (void)tx.send(rr::RoomEvent{rr::ev::Reconnecting{}});
    });
    auto got = next_of<rr::ev::Reconnected>(
        rx, [](const rr::ev::Reconnected&) { return true; }, 2s);
    const auto waited = Clock::now() - started;
    EXPECT_FALSE(got);
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 3s) << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                          << " ms";
}

// The event that matches is returned, past the ones that do not.
TEST_F(RoomFixtureWait, TheMatchingEventIsFoundPastOthers) {
    auto [tx, rx] = oru::base::make_channel<rr::RoomEvent>();
    ASSERT_TRUE(tx.send(rr::RoomEvent{rr::ev::Reconnecting{}}));
    ASSERT_TRUE(tx.send(rr::RoomEvent{rr::ev::Reconnected{}}));
    EXPECT_TRUE((next_of<rr::ev::Reconnected>(
        rx, [](const rr::ev::Reconnected&) { return true; }, 2s)));
}

}  // namespace

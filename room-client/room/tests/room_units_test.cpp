// The room's small rules: held tracks, reconcile, join attempts and its error texts.

#include "oru/room/room/room.hpp"

#include <gtest/gtest.h>

namespace oru::room::room {
namespace {

using namespace std::chrono_literals;
// The holding rules do not depend on the track: a number stands in for it.
using Held = BasicHeldTracks<int>;
using Clock = Held::Clock;

int no_track() { return 7; }

TEST(HeldTracks, ATrackWaitsForItsRecordUntilItsTimeIsUp) {
    Held held(10s, 4);
    auto t0 = Clock::time_point{} + 1h;
    held.hold("PA_a", "TR_1", no_track(), t0);
    // Another participant's or another sid's record does not take it.
    EXPECT_FALSE(held.take("PA_b", "TR_1", t0 + 1s));
    EXPECT_FALSE(held.take("PA_a", "TR_2", t0 + 1s));
    // The record arriving in time takes it, once.
    EXPECT_TRUE(held.take("PA_a", "TR_1", t0 + 10s));
    EXPECT_FALSE(held.take("PA_a", "TR_1", t0 + 10s));

    held.hold("PA_a", "TR_3", no_track(), t0);
    EXPECT_FALSE(held.take("PA_a", "TR_3", t0 + 10s + 1ms));
    EXPECT_EQ(held.size(), 0u);
}

TEST(HeldTracks, AreBoundedInNumberTheOldestGoingFirst) {
    Held held(10s, 3);
    auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < 5; ++i) held.hold("PA_a", "TR_" + std::to_string(i), no_track(), t0);
    EXPECT_EQ(held.size(), 3u);
    EXPECT_FALSE(held.take("PA_a", "TR_0", t0));
    EXPECT_FALSE(held.take("PA_a", "TR_1", t0));
    EXPECT_TRUE(held.take("PA_a", "TR_4", t0));

    Held none(10s, 0);
    none.hold("PA_a", "TR_0", no_track(), t0);
    EXPECT_EQ(none.size(), 0u);
}

TEST(Reconcile, RemovesOnlyTheParticipantsAFullListNoLongerNames) {
    const std::vector<std::string> known{"ann", "bob", "cy"};
    struct Case {
        std::set<std::string> seen;
        std::vector<std::string> absent;
    } cases[] = {
        // An empty list says nothing about who is there: nobody is removed.
        {{}, {}},
        {{"ann", "bob", "cy"}, {}},
        {{"bob", "me"}, {"ann", "cy"}},
        // Identities compare exactly.
        {{"ANN", "bob", "cy"}, {"ann"}},
    };
    for (const auto& c : cases) EXPECT_EQ(absent_identities(known, c.seen), c.absent);
}

TEST(JoinAttempts, AreOneMoreThanTheRetriesAndNeverWrap) {
    EXPECT_EQ(join_attempts(0), 1u);
    EXPECT_EQ(join_attempts(3), 4u);
    EXPECT_EQ(join_attempts(0xffffffffu), 0x100000000u);
}

TEST(RoomErrorText, ReadsAsTheCallerShowsIt) {
    struct Case {
        RoomError error;
        std::string text;
    } cases[] = {
        {RoomError{room_error::Engine{rtc_engine::EngineError::internal("track already published")}},
         "engine: internal error: track already published"},
        {RoomError{room_error::Request{proto::RequestResponseReason::NotAllowed, "denied"}},
         "request error: NotAllowed - denied"},
        {RoomError{room_error::TrackAlreadyPublished{}},
         "this track or a track of the same source is already published"},
        {RoomError{room_error::AlreadyClosed{}}, "already closed"},
        {RoomError{room_error::RoomFailure{"track not found"}}, "room failure: track not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace oru::room::room

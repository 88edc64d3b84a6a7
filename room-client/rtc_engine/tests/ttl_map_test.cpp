// The expiring map on a manual monotonic clock, and the reconnect back-off.

#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/ttl_map.hpp"

#include <gtest/gtest.h>

namespace oru::room::rtc_engine {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
    TtlMap::Clock::time_point now = TtlMap::Clock::time_point{} + 1h;
    TtlMap::Now fn() {
        return [this] { return now; };
    }
};

TEST(TtlMap, AnEntryLivesUntilExactlyItsExpiryAndRewritingMovesIt) {
    ManualClock clock;
    TtlMap map(30s, clock.fn());
    map.set("PA_a", 5);
    clock.now += 30s;
    EXPECT_EQ(map.get("PA_a"), 5u);  // expiring exactly now is still live
    map.set("PA_a", 6);              // a new write: 30 s from here
    clock.now += 29s;
    EXPECT_EQ(map.get("PA_a"), 6u);
    clock.now += 1s + 1ns;
    EXPECT_EQ(map.get("PA_a"), std::nullopt);
    EXPECT_EQ(map.size(), 0u);  // and it is gone
}

TEST(TtlMap, RemovingAndPurgingAtMostOncePerHalfLifetime) {
    ManualClock clock;
    TtlMap map(30s, clock.fn());
    map.set("gone", std::nullopt);  // a missing key is no error
    EXPECT_EQ(map.size(), 0u);
    map.set("old", 1);
    clock.now += 31s;  // "old" has expired, but nothing has looked at it yet
    map.set("x", 1);   // 31 s since the last purge: purges
    EXPECT_EQ(map.size(), 1u);
    map.set("old2", 2);
    clock.now += 31s;
    map.set("y", 1);  // purges "x" and "old2"
    EXPECT_EQ(map.size(), 1u);
    clock.now += 14s;
    map.set("z", 1);  // 14 s since the last purge: no walk, "y" is still live anyway
    EXPECT_EQ(map.live().size(), 2u);
}

TEST(TtlMap, AcceptsOnlyRisingSequencesPerSender) {
    DataPathState state;
    auto packet = [](std::string sid, std::uint32_t sequence) {
        proto::DataPacket p;
        p.participant_sid = std::move(sid);
        p.sequence = sequence;
        return p;
    };
    EXPECT_TRUE(session_accept_reliable_sequence(state, packet("PA_a", 1)));
    EXPECT_TRUE(session_accept_reliable_sequence(state, packet("PA_a", 2)));
    EXPECT_FALSE(session_accept_reliable_sequence(state, packet("PA_a", 2)));
    EXPECT_FALSE(session_accept_reliable_sequence(state, packet("PA_a", 1)));
    // Keyed on the sender's sid: another sender starts on its own.
    EXPECT_TRUE(session_accept_reliable_sequence(state, packet("PA_b", 1)));
}

// A full map keeps what it holds: known keys are rewritten, a new one is refused until
// an expired entry has been purged.
TEST(TtlMap, AFullMapRefusesNewKeysUntilAnEntryExpires) {
    ManualClock clock;
    TtlMap map(30s, clock.fn(), 2);
    EXPECT_TRUE(map.set("a", 1));
    clock.now += 20s;
    EXPECT_TRUE(map.set("b", 1));
    EXPECT_FALSE(map.set("c", 1));
    EXPECT_FALSE(map.get("c"));
    EXPECT_TRUE(map.set("b", 2));
    EXPECT_EQ(map.get("b"), 2u);
    // "a" expired and the next half-lifetime purge took it: room for a new key.
    clock.now += 16s;
    EXPECT_TRUE(map.set("c", 1));
    EXPECT_EQ(map.size(), 2u);
    EXPECT_FALSE(map.get("a"));
}

TEST(TtlMap, AFullMapMakesRoomFromExpiredEntriesBeforeTurningANewKeyAway) {
    ManualClock clock;
    TtlMap map(30s, clock.fn(), 2);
    EXPECT_TRUE(map.set("a", 1));
    clock.now += 14s;
    EXPECT_TRUE(map.set("b", 1));
    clock.now += 15s;
    EXPECT_TRUE(map.set("b", 2));  // the half-lifetime purge runs here and takes nothing
    // "a" expires a second later; the next regular purge would be 15 s away.
    clock.now += 2s;
    EXPECT_TRUE(map.set("c", 1));
    EXPECT_FALSE(map.get("a"));
    EXPECT_EQ(map.get("c"), 1u);
    // Full of live keys: turned away.
    EXPECT_FALSE(map.set("d", 1));
}

// Sids are the server's to choose: the map of last sequences does not grow past its
// bound, and a packet from a sender past it is still delivered.
TEST(TtlMap, ReliableSendersPastTheBoundAreDeliveredButNotTracked) {
    DataPathState state;
    proto::DataPacket p;
    p.sequence = 5;
    for (std::size_t i = 0; i < DataPathState::kMaxReliableSenders; ++i) {
        p.participant_sid = "PA_" + std::to_string(i);
        ASSERT_TRUE(session_accept_reliable_sequence(state, p));
    }
    p.participant_sid = "PA_new";
    EXPECT_TRUE(session_accept_reliable_sequence(state, p));
    EXPECT_TRUE(session_accept_reliable_sequence(state, p));
    EXPECT_EQ(state.last_sequences.size(), DataPathState::kMaxReliableSenders);
    // Senders already held keep their repeat check.
    p.participant_sid = "PA_0";
    EXPECT_FALSE(session_accept_reliable_sequence(state, p));
}

// Nor do the keys grow past a participant's sid: a longer one is delivered unchecked.
TEST(TtlMap, ASenderSidLongerThanAnyParticipantsIsDeliveredButNotKept) {
    DataPathState state;
    proto::DataPacket p;
    p.sequence = 5;
    p.participant_sid = "PA_" + std::string(kMaxParticipantNameBytes, 'x');
    EXPECT_TRUE(session_accept_reliable_sequence(state, p));
    EXPECT_TRUE(session_accept_reliable_sequence(state, p));
    EXPECT_EQ(state.last_sequences.size(), 0u);
    p.participant_sid.resize(kMaxParticipantNameBytes);
    EXPECT_TRUE(session_accept_reliable_sequence(state, p));
    EXPECT_FALSE(session_accept_reliable_sequence(state, p));
}

TEST(ReconnectBackoff, DoublesFrom300MsUpTo7sWithoutOverflow) {
    const std::pair<std::uint32_t, std::int64_t> cases[] = {{1, 300},  {2, 600},  {3, 1200},  {4, 2400},
                                                            {5, 4800}, {6, 7000}, {10, 7000}, {0xffffffffu, 7000}};
    for (auto [attempt, cap] : cases) {
        EXPECT_EQ(reconnect_backoff_cap(attempt).count(), cap) << attempt;
        EXPECT_LE(reconnect_backoff_delay(attempt).count(), cap) << attempt;
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine

// Voice join grants, direct and peer-to-peer grants, and voice channel statistics.

#include "oru/codec/voice/grants.hpp"

#include <cmath>

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

// Voice channel statistics are read from object and array forms, then a full room is written back
// and compared as text. Reading checks which members have defaults, and which names, nulls and
// number types are refused at the room, member and numbers level. Writing checks which absent
// values are left out and which become null.
TEST(VoiceRoomStats, ReadsMembersWithDefaultsAndStrictEnumerations) {
    const auto room = must_read<m::VoiceRoomStats>(R"({"members":[{"userId":"1","status":"none"}],"liveSecs":0})");
    ASSERT_EQ(room.members.size(), 1u);
    // The device was not in the input and defaults to desktop; the other absent members stay
    // unset.
    EXPECT_EQ(room.members[0], (m::MemberVoiceStats{m::Snowflake{1}, m::VoiceDevice::desktop, std::nullopt,
                                                    m::StatsFreshness::none, std::nullopt, std::nullopt}));
    // The positions are round trip, loss in, loss out, jitter and health. The integer 2 is
    // accepted for a float member.
    const auto numbers = must_read<m::VoiceStatsNumbers>(R"([null,2.5,2,7,"fair"])");
    EXPECT_EQ(numbers.rtt_ms, std::nullopt);
    EXPECT_FLOAT_EQ(numbers.loss_in_pct, 2.5f);
    // The array ["1"] has one element, yet the message says length 3: device and connectionId may
    // be absent, so reading first fails at status, which has index 3.
    expect_errors<m::MemberVoiceStats>({
        {R"(["1"])", "invalid length 3, expected struct MemberVoiceStats with 6 elements"},
        {R"({"userId":"1","status":"live","device":"phone"})",
         "unknown variant `phone`, expected `desktop` or `mobile`"},
        {R"({"userId":"1","status":"live","device":null})", "expected value"},
        {R"({"userId":"1","status":null})", "expected value"},
        {R"({"userId":"1","status":"Live"})", "unknown variant `Live`, expected one of `live`, `stale`, `none`"},
        {R"({"userId":"1","status":"live","stats":{"lossInPct":1,"lossOutPct":1,"jitterMs":1}})",
         "missing field `health`"},
        {"{}", "missing field `userId`"},
    });
    // Jitter is a whole number here, so 2.5 is refused. The empty object reports lossInPct rather
    // than rttMs, because the round trip may be left out of an object; the empty array still fails
    // at position 0.
    expect_errors<m::VoiceStatsNumbers>({
        {"[]", "invalid length 0, expected struct VoiceStatsNumbers with 5 elements"},
        {"[1,1,1,1]", "invalid length 4, expected struct VoiceStatsNumbers with 5 elements"},
        {R"({"lossInPct":1,"lossOutPct":1,"jitterMs":2.5,"health":"good"})",
         "invalid type: floating point `2.5`, expected u32"},
        {R"({"lossInPct":1,"lossOutPct":1,"jitterMs":2,"health":"bad"})",
         "unknown variant `bad`, expected one of `good`, `fair`, `poor`"},
        {"{}", "missing field `lossInPct`"},
    });
    expect_errors<m::VoiceRoomStats>({
        {R"({"members":null,"liveSecs":1})", "invalid type: null, expected a sequence"},
        {"{}", "missing field `members`"},
    });
}

TEST(VoiceRoomStats, WrittenBackForTheFrontEnd) {
    // The first member has no connection, age or numbers, and those keys are left out. The second
    // has all three, but its unset round trip is written as null inside stats.
    m::VoiceRoomStats room{
        {m::MemberVoiceStats{m::Snowflake{1}, m::VoiceDevice::desktop, std::nullopt, m::StatsFreshness::stale,
                             std::nullopt, std::nullopt},
         m::MemberVoiceStats{m::Snowflake{2}, m::VoiceDevice::mobile, m::Snowflake{3}, m::StatsFreshness::live, 40,
                             m::VoiceStatsNumbers{std::nullopt, 0.5f, 1.0f, 3, m::VoiceHealth::poor}}},
        12};
    EXPECT_EQ(
        round_trip(room),
        R"({"members":[{"userId":"1","device":"desktop","status":"stale"},)"
        R"({"userId":"2","device":"mobile","connectionId":"3","status":"live","ageMs":40,)"
        R"("stats":{"rttMs":null,"lossInPct":0.5,"lossOutPct":1.0,"jitterMs":3,"health":"poor"}}],"liveSecs":12})");
    // JSON has no NaN or infinity, so both losses are written as null.
    m::VoiceStatsNumbers nan{5, std::nanf(""), INFINITY, 1, m::VoiceHealth::good};
    EXPECT_EQ(json::to_text(nan), R"({"rttMs":5,"lossInPct":null,"lossOutPct":null,"jitterMs":1,"health":"good"})");
}

}  // namespace

// Front-end payloads, the shell's own records, the voice statistics event and the
// small request bodies: keys in their order, absent values as null or left out.

#include "oru/codec/common/limits.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/shell/payloads.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/codec/voice/stats.hpp"

#include <cmath>

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using m::Snowflake;

TEST(Entitlements, DirectVoiceLimitIsLeftOutWhenNone) {
    m::MyEntitlements e;
    e.tier = m::TierId::velmora;
    EXPECT_EQ(round_trip(e), R"({"tier":"velmora","tierUntil":null,"limits":{},"tiers":[],"community":{}})");
    e.direct_voice_max_members = 8;
    EXPECT_TRUE(round_trip(e).ends_with(R"("community":{},"directVoiceMaxMembers":8})"));
}

TEST(Entitlements, ReadingRules) {
    const auto e = must_read<m::MyEntitlements>(R"({"tier":"free","limits":{"no_such_limit":[1,{}]},"tiers":[]})");
    EXPECT_EQ(e.tier_until, std::nullopt);
    EXPECT_TRUE(e.community.empty());
    EXPECT_TRUE(e.limits.empty());
    EXPECT_EQ(must_read<m::MyEntitlements>(R"({"tier":"x","limits":{},"tiers":[],"directVoiceMaxMembers":0})")
                  .direct_voice_max_members,
              0u);
    EXPECT_EQ(must_read<m::MyEntitlements>(R"(["quorin",null,{},[]])").tier, m::TierId::quorin);
    expect_errors<m::MyEntitlements>({
        {R"({"tier":"free","limits":{}})", "missing field `tiers`"},
        {R"({"tiers":[]})", "missing field `tier`"},
        {R"({"tier":"free","limits":{},"tiers":[],"community":null})",
         "invalid type: null, expected an object of entitlement values"},
        {R"(["free"])", "invalid length 2, expected struct MyEntitlements with 6 elements"},
        {R"({"tier":"free","limits":{},"tiers":[{"limits":{}}]})", "missing field `id`"},
        {R"({"tier":"free","limits":{},"tiers":null})", "invalid type: null, expected a sequence"},
    });
}

}  // namespace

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
    // The two absent values differ in form: tierUntil is written as null, while
    // directVoiceMaxMembers has no key at all.
    EXPECT_EQ(round_trip(e), R"({"tier":"velmora","tierUntil":null,"limits":{},"tiers":[],"community":{}})");
    e.direct_voice_max_members = 8;
    EXPECT_TRUE(round_trip(e).ends_with(R"("community":{},"directVoiceMaxMembers":8})"));
}

TEST(Entitlements, ReadingRules) {
    // The value of no_such_limit fits none of the accepted forms, yet reading succeeds: an
    // unlisted limit is skipped by name before its value is judged.
    const auto e = must_read<m::MyEntitlements>(R"({"tier":"free","limits":{"no_such_limit":[1,{}]},"tiers":[]})");
    EXPECT_EQ(e.tier_until, std::nullopt);
    EXPECT_TRUE(e.community.empty());
    EXPECT_TRUE(e.limits.empty());
    // Zero is a limit of its own and must not be folded into none.
    EXPECT_EQ(must_read<m::MyEntitlements>(R"({"tier":"x","limits":{},"tiers":[],"directVoiceMaxMembers":0})")
                  .direct_voice_max_members,
              0u);
    // Four elements are enough in the array form, as community and the direct voice limit may be
    // missing from the end.
    EXPECT_EQ(must_read<m::MyEntitlements>(R"(["quorin",null,{},[]])").tier, m::TierId::quorin);
    // The single-element array fails at length 2, not 1: tierUntil in second place may be absent,
    // so the first element really missed is limits. A null is refused for community, although the
    // key itself may be left out.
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

// A limit's value is first taken in one of four forms by its JSON type alone, then
// judged by the limit's own rule.
TEST(Entitlements, LimitValuesByTheirForm) {
    // The two messages show which stage refused the value: the first means no form took it, the
    // second that a form did but the count's rule did not.
    const std::string raw = "error: data did not match any variant of untagged enum Raw";
    const std::string count = R"(error: expected a whole number or "unlimited")";
    struct Case {
        std::string value;
        std::string result;
    };
    // The largest count is 18446744073709551615, the top of the unsigned 64-bit range; one more
    // fits no form. 1e3 is refused as well, because its notation makes it a floating point number
    // although its value is whole.
    const Case cases[] = {
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {R"("unlimited")", R"("unlimited")"},
        {"-1", raw},
        {"1.5", raw},
        {"1e3", raw},
        {"18446744073709551616", raw},
        {"null", raw},
        {"{}", raw},
        {"[1]", raw},
        // The form reads; the count's rule refuses it.
        {"true", count},
        {R"("true")", count},
        {R"("")", count},
        {"[]", count},
        {R"(["a","b"])", count},
    };
    for (const auto& c : cases) {
        const std::string doc = R"({"id":"free","limits":{"max_members":)" + c.value + "}}";
        // A failed rewrite returns only its error text, so that is compared as it stands; a value
        // that reads is wrapped in the document again.
        const std::string want =
            c.result.starts_with("error: ") ? c.result : R"({"id":"free","limits":{"max_members":)" + c.result + "}}";
        for (const auto s : sources)
            EXPECT_EQ(rewrite<m::TierLimits>(doc, s), want) << source_name(s) << ": " << c.value;
    }
}

TEST(Entitlements, ReadFromEverySource) {
    // A tier name not in the list, like gold, reads as unknown and is written back so, which loses
    // the original name. The object form with one key and null, as in quorin, means the same as
    // the plain string and is rewritten as one.
    expect_rewrites<m::MyEntitlements>({
        {R"({"tier":"free","limits":{},"tiers":[]})",
         R"({"tier":"free","tierUntil":null,"limits":{},"tiers":[],"community":{}})"},
        {R"({"tier":"gold","limits":{},"tiers":[]})",
         R"({"tier":"unknown","tierUntil":null,"limits":{},"tiers":[],"community":{}})"},
        {R"({"tier":{"quorin":null},"limits":{},"tiers":[],"tierUntil":null,"directVoiceMaxMembers":null})",
         R"({"tier":"quorin","tierUntil":null,"limits":{},"tiers":[],"community":{}})"},
        {R"({"tier":"free","limits":{"nope":1,"max_bots":3},"tiers":[]})",
         R"({"tier":"free","tierUntil":null,"limits":{"max_bots":3},"tiers":[],"community":{}})"},
        {R"({"tier":"free","limits":{},"tiers":[],"community":null})",
         R"(error: invalid type: null, expected an object of entitlement values)"},
        {R"({"tier":"free","limits":{},"tiers":[{"id":"free"}]})", R"(error: missing field `limits`)"},
        {R"({"tier":"free","limits":{},"tiers":[["quorin",{}]]})",
         R"({"tier":"free","tierUntil":null,"limits":{},"tiers":[{"id":"quorin","limits":{}}],"community":{}})"},
        {R"([])", R"(error: invalid length 0, expected struct MyEntitlements with 6 elements)"},
    });
    // A value tree keeps one pair per key.
    expect_rewrites<m::MyEntitlements>(
        {{R"({"tier":"free","tier":"free","limits":{},"tiers":[]})", "error: duplicate field `tier`"}},
        {Source::text, Source::content});
}

}  // namespace

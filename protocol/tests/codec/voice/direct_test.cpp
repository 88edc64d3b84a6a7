// The data of the "p2pShare" and "directPair" client events: keys, their order and
// what is left out, as the page reads them.

#include "oru/codec/voice/direct.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using m::Snowflake;

// Share and pair values are written as event JSON and compared as whole strings, so key order and
// left-out keys are part of the check. Each row is checked twice, once through the event writer
// and once through the shared round_trip helper, which holds both paths to the same text. The last
// test goes the other way: it feeds JSON to expect_rewrites and expects either the rewritten text
// or an "error: " message.
TEST(P2pShareEventData, TheShareAndItsEnd) {
    // The initializers are positional: width, height, guild, channel, viewer limit, companion,
    // audio. The JSON uses another order, so distinct ids such as 100 and 200 would show a swap.
    const m::DirectShareState running{std::nullopt, 720, Snowflake{100}, Snowflake{200}, 4, true, false};
    const m::DirectShareState sized{1280, 720, Snowflake{1}, Snowflake{2}, 0, false, true};
    struct Case {
        m::DirectShareUpdate update;
        std::string json;
    };
    const Case cases[] = {
        // The place first, an unknown size as null.
        {{running, std::nullopt},
         R"({"share":{"guildId":"100","channelId":"200","companion":true,"audio":false,"width":null,)"
         R"("height":720,"maxViewers":4}})"},
        {{sized, std::nullopt},
         R"({"share":{"guildId":"1","channelId":"2","companion":false,"audio":true,"width":1280,"height":720,)"
         R"("maxViewers":0}})"},
        // The share is null once it ended; the reason only when one is given.
        {{std::nullopt, m::P2pEndReason::expired}, R"({"share":null,"ended":"expired"})"},
        {{std::nullopt, m::P2pEndReason::unreachable}, R"({"share":null,"ended":"unreachable"})"},
        {{std::nullopt, std::nullopt}, R"({"share":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oru::codec::write_p2p_share_event_data(c.update), c.json);
        EXPECT_EQ(round_trip(c.update), c.json);
    }
}

TEST(DirectPairEventData, EveryKeyThePageReadsAndTheCloseOnlyWhenSet) {
    struct Case {
        m::DirectPairStatus pair;
        std::string json;
    };
    // The pair id is 2^53 + 1, which a double cannot hold, and the peer id is the largest 64-bit
    // value. Both must come out digit for digit, which is why ids are written as strings.
    const Snowflake pair{9007199254740993}, guild{2}, channel{3}, peer{18446744073709551615ull};
    const Case cases[] = {
        {{pair, guild, channel, peer, true, m::DirectPairState::connecting, std::nullopt},
         R"({"pairId":"9007199254740993","guildId":"2","channelId":"3","peerId":"18446744073709551615",)"
         R"("weOffer":true,"state":"connecting"})"},
        {{pair, guild, channel, Snowflake{4}, false, m::DirectPairState::failed, std::nullopt},
         R"({"pairId":"9007199254740993","guildId":"2","channelId":"3","peerId":"4","weOffer":false,)"
         R"("state":"failed"})"},
        {{Snowflake{1}, guild, channel, Snowflake{4}, false, m::DirectPairState::connected,
          m::DirectCloseReason::pathChanged},
         R"({"pairId":"1","guildId":"2","channelId":"3","peerId":"4","weOffer":false,"state":"connected",)"
         R"("closed":"pathChanged"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oru::codec::write_direct_pair_event_data(c.pair), c.json);
        EXPECT_EQ(round_trip(c.pair), c.json);
    }
}

TEST(DirectPairEventData, ReadBackFromEverySource) {
    const std::string head = R"({"pairId":"1","guildId":"2","channelId":"3","peerId":"4","weOffer":true,)";
    // A null close reads as absent and is not written back. Unlisted names do not fail here:
    // "gone" becomes "unknown" and "vanished" becomes "other". A missing weOffer or a repeated
    // pairId is still an error.
    expect_rewrites<m::DirectPairStatus>(
        {
            {head + R"("state":"connected","closed":null})", head + R"("state":"connected"})"},
            {head + R"("state":"gone","closed":"vanished"})", head + R"("state":"unknown","closed":"other"})"},
            {R"({"pairId":"1","guildId":"2","channelId":"3","peerId":"4","state":"failed"})",
             "error: missing field `weOffer`"},
            {head + R"("state":"failed","pairId":"1"})", "error: duplicate field `pairId`"},
        },
        {Source::text, Source::content});
    // The share key must be present even when its value is null, since null is how an ended share
    // is told.
    expect_rewrites<m::DirectShareUpdate>({
        {R"({"ended":"full"})", "error: missing field `share`"},
        {R"({"share":null,"ended":"full"})", R"({"share":null,"ended":"full"})"},
    });
}

}  // namespace

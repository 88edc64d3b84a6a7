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

TEST(ShellPayloads, DeepLinksUpdateStatusAndIceCandidates) {
    EXPECT_EQ(round_trip(m::DeepLinkTarget{m::DeepLinkChannel{Snowflake{1}, Snowflake{2}, std::nullopt}}),
              R"({"kind":"channel","guildId":"1","channelId":"2","messageId":null})");
    EXPECT_EQ(round_trip(m::DeepLinkTarget{m::DeepLinkDm{Snowflake{3}, Snowflake{4}}}),
              R"({"kind":"dm","channelId":"3","messageId":"4"})");
    EXPECT_EQ(round_trip(m::DeepLinkTarget{m::DeepLinkFriendRequests{}}), R"({"kind":"friendRequests"})");
    EXPECT_EQ(message_of<m::DeepLinkTarget>(R"({"kind":"elsewhere"})"),
              "unknown variant `elsewhere`, expected one of `channel`, `dm`, `friendRequests`");

    EXPECT_EQ(json::to_text(m::UpdateStatus{"downloading", "1.2.0", 0.5f, std::nullopt, false}),
              R"({"state":"downloading","version":"1.2.0","progress":0.5,"restartIn":null,"startup":false})");
    EXPECT_EQ(json::to_text(m::UpdateStatus{"ready", std::nullopt, 1.0f, 10, true}),
              R"({"state":"ready","version":null,"progress":1.0,"restartIn":10,"startup":true})");
    EXPECT_EQ(json::to_text(m::UpdateStatus{"idle", std::nullopt, std::nanf(""), std::nullopt, false}),
              R"({"state":"idle","version":null,"progress":null,"restartIn":null,"startup":false})");
    EXPECT_EQ(round_trip(m::IceCandidateJson{"", 0, "candidate:1 1 udp 1 10.0.0.1 5000 typ host"}),
              R"({"sdpMid":"","sdpMLineIndex":0,"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"})");
}

TEST(ShellPayloads, NullableTimeWriter) {
    using Opt = std::optional<std::uint64_t>;
    const auto write = [](Opt v) { return json::to_text<Opt, json::OptionalOf<oru::codec::Rfc3339Ms, std::uint64_t>>(v); };
    EXPECT_EQ(write(std::nullopt), "null");
    EXPECT_EQ(write(1767225600250), R"("2026-01-01T00:00:00.250Z")");
    EXPECT_EQ(write(1767225600000), R"("2026-01-01T00:00:00Z")");
}

}  // namespace

// Front-end payloads, the shell's own records, the voice statistics event and the
// small request bodies: keys in their order, absent values as null or left out.

#include "oru/codec/common/limits.hpp"
#include "oru/codec/common/requests.hpp"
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

// The comparisons are on exact text, so a changed key order fails here as surely as a wrong value.
// Ids go out as quoted decimals.
TEST(RequestBodies, OptionalKeysAreLeftOutNeverNull) {
    EXPECT_EQ(json::to_text(m::OpenDmBody{{Snowflake{1}, Snowflake{2}}, std::nullopt}),
              R"({"recipientIds":["1","2"]})");
    EXPECT_EQ(json::to_text(m::TransferBody{Snowflake{8}, "pw"}), R"({"userId":"8","password":"pw"})");
    EXPECT_EQ(json::to_text(m::UsernamePasswordBody{"neo", "pw"}), R"({"username":"neo","password":"pw"})");
    // debug_text has to hide the password that to_text sends for the two bodies above, so the
    // check is for its absence, whatever stands in its place.
    EXPECT_EQ(json::debug_text(m::PasswordBody{"hunter2"}).find("hunter2"), std::string::npos);
    EXPECT_EQ(json::to_text(m::TranslateRequest{"de", std::nullopt}), R"({"lang":"de"})");
    EXPECT_EQ(json::to_text(m::TranslateRequest{"de", Snowflake{123}}), R"({"lang":"de","attachmentId":"123"})");
    EXPECT_EQ(json::to_text(m::TranslationSettingsPatch{}), "{}");
    EXPECT_EQ(json::to_text(m::TranslationSettingsPatch{std::nullopt, true}), R"({"auto":true})");
    // An empty list that is set differs from no list: nullopt drops the key, while an empty vector
    // writes `[]`.
    EXPECT_EQ(json::to_text(m::TranslationSettingsPatch{std::vector<std::string>{}, std::nullopt}),
              R"({"languages":[]})");
    EXPECT_EQ(json::to_text(m::SetPlanRequest{m::PlanId::internal}), R"({"plan":"internal"})");
    // The two self flags are written even when false. The two later flags appear just when true,
    // so a default request has two keys and not four.
    EXPECT_EQ(json::to_text(m::VoiceJoinRequest{}), R"({"selfMute":false,"selfDeaf":false})");
    EXPECT_EQ(json::to_text(m::VoiceJoinRequest{false, false, true, true}),
              R"({"selfMute":false,"selfDeaf":false,"replaceOtherDevice":true,"direct":true})");
    EXPECT_EQ(json::to_text(m::VoiceMoveRequest{Snowflake{5}, std::nullopt}), R"({"channelId":"5"})");
    // A set optional holding false is still written: whether the optional is set, not the value in
    // it, decides if the key appears.
    EXPECT_EQ(json::to_text(m::VoiceModerationRequest{false, std::nullopt}), R"({"serverMute":false})");
    EXPECT_EQ(json::to_text(m::VoiceModerationRequest{}), "{}");
    EXPECT_EQ(json::to_text(m::VoiceStatePatch{}), "{}");
    EXPECT_EQ(json::to_text(m::VoiceStatePatch{.self_mute = true}), R"({"selfMute":true})");
    EXPECT_EQ(
        json::to_text(m::VoiceStatePatch{false, true, std::vector{Snowflake{7}, Snowflake{8}}, false, Snowflake{9}}),
        R"({"selfMute":false,"selfDeaf":true,"watching":["7","8"],"away":false,"connectionId":"9"})");
    // `audio` is written in both states, but `replace` is left out when false, as this case shows
    // beside the full form below.
    EXPECT_EQ(json::to_text(m::P2pShareRequest{true, std::nullopt, std::nullopt, false, std::nullopt}),
              R"({"audio":true})");
    EXPECT_EQ(json::to_text(m::P2pShareRequest{false, 1920, 1080, true, Snowflake{4}}),
              R"({"audio":false,"width":1920,"height":1080,"replace":true,"connectionId":"4"})");
    EXPECT_EQ(json::to_text(m::P2pWatchRequest{Snowflake{6}}), R"({"userId":"6"})");
    EXPECT_EQ(json::to_text(m::TranslationConsent{"v3"}), R"({"version":"v3"})");
}

}  // namespace

// The shared records described by the codec's tables, read from each source and
// written back, with their special readers: lenient tags, adjacently tagged overwrite
// targets, internally tagged components, untagged text and a patch request.

#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/voice/voice.hpp"
#include "oru/json/document.hpp"

#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = oru::json;
namespace m = oru::model;

using namespace codec_test;

constexpr const char* guild_head = R"({"id":"1","name":"g","ownerId":"2","plan":"pro")";

TEST(VoiceState, StreamIsLenient) {
    for (const auto s : sources) {
        const auto v = read_from<m::VoiceState>(
            s, R"({"guildId":"1","userId":"2","channelId":null,"stream":"screen","device":"mobile"})");
        ASSERT_TRUE(v.has_value()) << v.error().text();
        EXPECT_FALSE(v->stream.has_value());
        EXPECT_EQ(v->device, m::VoiceDevice::mobile);
        EXPECT_EQ(message_of<m::VoiceState>(s, R"({"guildId":"1","userId":"2","channelId":null,"device":"tv"})"),
                  "unknown variant `tv`, expected `desktop` or `mobile`");
    }
}

// Optional members of a voice state and a stream are left out, flags written only when
// true; nulls only where the member itself may be null (channel, moderator).
TEST(VoiceState, WrittenWithOptionalMembersLeftOut) {
    const std::string head = R"({"guildId":"1","userId":"2")";
    expect_rewrites<m::VoiceState>({
        {head + "}", head + R"(,"channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,)"
                            R"("serverDeaf":false,"streaming":false,"watching":[],"away":false,"movedBy":null,)"
                            R"("device":"desktop","camera":false})"},
        {head + R"(,"stream":{"mode":"p2p","audio":true,"companion":false},"connectionId":"7","cameraSource":"phone",)"
                R"("streamingSince":5,"channelId":"3","movedBy":"6","device":{"mobile":null},"Device":"x"})",
         head + R"(,"channelId":"3","selfMute":false,"selfDeaf":false,"serverMute":false,"serverDeaf":false,)"
                R"("streaming":false,"streamingSince":5,"watching":[],"away":false,"movedBy":"6","connectionId":"7",)"
                R"("device":"mobile","camera":false,"cameraSource":"phone","stream":{"mode":"p2p","audio":true}})"},
        {head + R"(,"cameraSource":null,"streamingSince":null,"connectionId":null,"stream":null})",
         head + R"(,"channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,)"
                R"("serverDeaf":false,"streaming":false,"watching":[],"away":false,"movedBy":null,)"
                R"("device":"desktop","camera":false})"},
        {head + R"(,"cameraSource":"tablet"})", "error: unknown variant `tablet`, expected `phone` or `desktop`"},
        {head + R"(,"watching":null})", "error: invalid type: null, expected a sequence"},
    });
    expect_rewrites<m::StreamInfo>({
        {R"({"mode":"weird","width":1280,"height":720,"since":9,"companion":true})",
         R"({"mode":"unknown","companion":true,"width":1280,"height":720,"since":9})"},
        {R"({"mode":{"p2p":null}})", R"({"mode":"p2p"})"},
        {R"({"companion":true})", "error: missing field `mode`"},
    });
    // A name object holds exactly one name (the text reader words its refusal differently).
    for (const auto s : sources) {
        EXPECT_TRUE(rewrite<m::StreamInfo>(R"({"mode":{"p2p":null,"server":null}})", s).starts_with("error: "))
            << source_name(s);
    }
}

}  // namespace

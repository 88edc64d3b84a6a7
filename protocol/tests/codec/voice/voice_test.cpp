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
        const auto v = read_from<m::VoiceState>(s, R"({"guildId":"1","userId":"2","channelId":null,"stream":"screen","device":"mobile"})");
        ASSERT_TRUE(v.has_value()) << v.error().text();
        EXPECT_FALSE(v->stream.has_value());
        EXPECT_EQ(v->device, m::VoiceDevice::mobile);
        EXPECT_EQ(message_of<m::VoiceState>(s, R"({"guildId":"1","userId":"2","channelId":null,"device":"tv"})"),
                  "unknown variant `tv`, expected `desktop` or `mobile`");
    }
}

}  // namespace

// The shared records as the REST replies and the front-end writers use them: users,
// guilds and channels written for the front end, tag styles, lenient tags, members
// with their users and per-channel permissions.

#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/voice/voice.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using m::Snowflake;

TEST(GuildWriter, LeftOutKeysAndTheCatchAllWrittenBack) {
    auto g = must_read<m::Guild>(R"({"id":"1","name":"g","ownerId":"2","plan":"pro","access":"secret"})");
    EXPECT_EQ(json::to_text(g), R"({"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,)"
                                R"("access":"unknown"})");
    g.member_tags = false;
    g.category = m::GuildCategory::unknown;
    EXPECT_TRUE(json::to_text(g).ends_with(R"("access":"unknown","category":"unknown","memberTags":false})"));
    EXPECT_EQ(message_of<m::Guild>(R"({"id":"1","name":"g","ownerId":"2","plan":"Pro"})"),
              "unknown variant `Pro`, expected one of `free`, `standard`, `pro`, `community`, `internal`");
}

TEST(ChannelWriter, AlignmentVoiceAndOverwrites) {
    auto c = must_read<m::Channel>(R"({"id":"1","guildId":"2","kind":"text","name":"c","position":0,"nameAlign":"x"})");
    EXPECT_EQ(c.name_align, m::ChannelNameAlign::left);
    EXPECT_EQ(json::to_text(c), R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":0,)"
                                R"("topic":null,"voice":null,"permissionOverwrites":[]})");
    c.name_align = m::ChannelNameAlign::center;
    c.voice = m::VoiceSettings{std::nullopt, m::AudioProfile::voice, 64, false, std::nullopt};
    EXPECT_TRUE(
        json::to_text(c).ends_with(R"("voice":{"maxUsers":null,"audioProfile":"voice","maxBitrateKbps":64,)"
                                   R"("forcePushToTalk":false},"permissionOverwrites":[],"nameAlign":"center"})"));
}

TEST(TagStyles, DefaultStyleGradientAndEmojiForms) {
    EXPECT_EQ(json::to_text(m::default_tag_style()),
              R"({"shape":"pill","font":"sans","background":5195493,"textColor":16777215})");
    m::TagStyle s = m::default_tag_style();
    s.gradient = m::TagGradient{0xff0000, 90};
    s.emoji = m::EmojiRef{m::CustomEmojiRef{Snowflake{5}, "cat"}};
    EXPECT_EQ(json::to_text(s), R"({"shape":"pill","font":"sans","background":5195493,"gradient":{"to":16711680,)"
                                R"("angle":90},"textColor":16777215,"emoji":{"id":"5","name":"cat"}})");
    EXPECT_TRUE(json::to_value(s).to_text().starts_with(R"({"background":)"));
}

TEST(TagReaders, LeniencyIsPerKey) {
    constexpr Source tree = Source::value;
    EXPECT_EQ(must_read<m::GuildTag>(R"({"text":"abc"})", tree).style, m::default_tag_style());
    const auto shaped = must_read<m::TagStyle>(R"({"shape":3,"font":"Mono","background":1,"textColor":2,)"
                                               R"("gradient":{"to":255}})",
                                               tree);
    EXPECT_EQ(shaped.shape, m::TagShape::pill);
    EXPECT_EQ(shaped.font, m::TagFont::sans);
    EXPECT_EQ(shaped.gradient, std::nullopt);
    EXPECT_EQ(
        must_read<m::TagStyle>(R"({"background":1,"textColor":2,"gradient":{"to":255,"angle":90}})", tree).gradient,
        (m::TagGradient{255, 90}));
    const auto five = must_read<m::TagStyle>("[0,0,1,null,2]", tree);
    EXPECT_EQ(five.emoji, std::nullopt);
    expect_errors<m::TagStyle>({{"[0,0,1]", "invalid length 4, expected struct TagStyle with 6 elements"},
                                {R"({"background":1})", "missing field `textColor`"}},
                               tree);
    const auto worn = must_read<m::WornTag>(R"({"guildId":"7","text":"x"})", tree);
    EXPECT_EQ(worn.guild_name, "");
    EXPECT_EQ(worn.guild_icon, std::nullopt);
    EXPECT_EQ(json::to_text(worn).find("guildIcon"), std::string::npos);
    EXPECT_EQ(message_of<m::StreamInfo>(R"({"mode":"p2p","audio":null})", tree),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(must_read<m::StreamInfo>(R"({"mode":"p2p"})", tree),
              (m::StreamInfo{m::StreamMode::p2p, false, false, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(GuildMember, ArrayPairAndChannelPermissions) {
    const std::string member = R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":5})";
    const std::string user = R"({"id":"1","username":"u"})";
    EXPECT_EQ(must_read<m::GuildMember>("[" + member + "," + user + "]"),
              must_read<m::GuildMember>(R"({"user":)" + user + R"(,"member":)" + member + "}"));
    EXPECT_EQ(message_of<m::GuildMember>("[" + user + "," + member + "]"), "missing field `userId`");
    EXPECT_EQ(message_of<m::GuildMember>("{}"), "missing field `member`");
    expect_errors<m::ChannelPermissions>({
        {R"({"permissions":"1"})", "missing field `channelId`"},
        {R"({"channelId":"1","permissions":8})",
         "invalid type: integer `8`, expected an unsigned 64-bit integer as a decimal string"},
    });
}

}  // namespace

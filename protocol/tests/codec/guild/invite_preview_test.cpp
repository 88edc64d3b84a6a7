// The smaller REST replies: translations, bots, GIF lists, invite previews, bans,
// interaction answers and the replies that are whole lists.

#include "oru/codec/guild/bots.hpp"
#include "oru/codec/guild/invite_preview.hpp"
#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/message/translation.hpp"
#include "oru/codec/moderation/admin.hpp"
#include "oru/codec/moderation/bans.hpp"
#include "oru/codec/moderation/reports.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using m::Snowflake;

TEST(InvitePreview, DefaultsAndTheArrayFormsFifthElement) {
    const auto p =
        must_read<m::InvitePreview>(R"({"code":"abc","guildId":"1","guildName":"G","memberCount":3,"icon":"x"})");
    EXPECT_EQ(p, (m::InvitePreview{"abc", Snowflake{1}, "G", 3, std::nullopt, m::GuildAccess::inviteOnly, std::nullopt,
                                   std::nullopt}));
    EXPECT_EQ(must_read<m::InvitePreview>(R"(["abc","1","G",3,null])"), p);
    const auto odd = must_read<m::InvitePreview>(
        R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"access":"secret","category":{"arts":null}})");
    EXPECT_EQ(odd.access, m::GuildAccess::unknown);
    EXPECT_EQ(odd.category, m::GuildCategory::unknown);
    expect_errors<m::InvitePreview>({
        {R"(["abc","1","G",3])", "invalid length 4, expected struct InvitePreview with 8 elements"},
        {R"({"code":"c","guildId":1})",
         "invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"code":"c","guildId":"1","guildName":"G"})", "missing field `memberCount`"},
        {R"({"guildId":"1"})", "missing field `code`"},
        {R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"access":null})", "expected value"},
        {R"({"code":"c","code":"c"})", "duplicate field `code`"},
    });
    EXPECT_EQ(
        must_read<m::InvitePreview>(R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"category":null})")
            .category,
        std::nullopt);
}

// The replies the guild commands hand to the front end: absent values are null or left
// out key by key, never both.
TEST(GuildReplies, WrittenWithTheirPresenceRules) {
    expect_rewrites<m::InvitePreview>({
        {R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"access":"public"})",
         R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"expiresAt":null,"access":"public"})"},
        {R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"access":"request","description":"d","category":"music","expiresAt":9})",
         R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"expiresAt":9,"access":"request","description":"d","category":"music"})"},
    });
    expect_rewrites<m::Invite>({
        {R"({"code":"c","guildId":"1","uses":0,"createdAt":2,"Uses":5,"codeX":1})",
         R"({"code":"c","guildId":"1","channelId":null,"inviterId":null,"maxUses":null,"uses":0,"expiresAt":null,"createdAt":2})"},
    });
    const std::string bot = R"({"user":{"id":"1","username":"b"},"guildId":"2","createdAt":3})";
    const std::string bot_out =
        R"({"user":{"id":"1","username":"b","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false},)"
        R"("guildId":"2","creatorId":null,"createdAt":3})";
    expect_rewrites<m::GuildBots>({
        {R"({"bots":[]})", R"({"bots":[],"maxBots":null})"},
        {R"({"bots":[)" + bot + R"(],"maxBots":5})", R"({"bots":[)" + bot_out + R"(],"maxBots":5})"},
    });
    expect_rewrites<m::InteractionResponse>({
        {R"({"id":"1","kind":"weird"})", R"({"id":"1","kind":"unknown"})"},
        {R"({"id":"1","kind":{"deferred":null}})", R"({"id":"1","kind":"deferred"})"},
        {R"({"id":"1","kind":{"deferred":1}})", "error: invalid type: integer `1`, expected unit"},
    });
}

}  // namespace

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

TEST(Bots, ArrayFormsNeedEveryElementButObjectsMayLeaveOptionalsOut) {
    // creatorId is left out on purpose: the object form reads it as empty, while the array form
    // below has to supply its slot.
    const std::string bot = R"({"user":)" + user + R"(,"guildId":"1","createdAt":2})";
    const auto bots = must_read<m::GuildBots>(R"({"bots":[)" + bot + "]}");
    ASSERT_EQ(bots.bots.size(), 1u);
    EXPECT_EQ(bots.bots[0].creator_id, std::nullopt);
    EXPECT_EQ(bots.max_bots, std::nullopt);
    // An id of "0" is a real value and must stay distinct from an absent creator.
    EXPECT_EQ(must_read<m::Bot>(R"({"user":)" + user + R"(,"guildId":"1","creatorId":"0","createdAt":2})").creator_id,
              Snowflake{0});
    // In "[[]]" the inner array fills the bots slot, so one element is present and the second is
    // reported missing. In the next case a valid first bot does not save the list: one incomplete
    // bot fails the whole reply.
    expect_errors<m::GuildBots>({
        {"[[]]", "invalid length 1, expected struct GuildBots with 2 elements"},
        {R"({"bots":[)" + bot + R"(,{"user":)" + user + R"(,"guildId":"1"}]})", "missing field `createdAt`"},
        {R"({"bots":null})", "invalid type: null, expected a sequence"},
    });
    // The two elements given are user and guildId, so reading stops at creatorId, index 2. Ids
    // must be quoted decimal strings; a bare 5 is refused.
    expect_errors<m::Bot>({
        {"[" + user + R"(,"1"])", "invalid length 2, expected struct Bot with 4 elements"},
        {R"({"user":)" + user + R"(,"guildId":5,"createdAt":2})",
         "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
    });
    expect_errors<m::BotToken>({
        {R"({"bot":)" + bot + "}", "missing field `token`"},
        {R"({"bot":null,"token":"t"})", "invalid type: null, expected struct Bot"},
    });
    const auto token = must_read<m::BotToken>(R"({"bot":)" + bot + R"(,"token":"bot-secret"})");
    // The token must be readable from its field, yet must not appear anywhere in the debug text.
    EXPECT_EQ(token.token, "bot-secret");
    EXPECT_EQ(json::debug_text(token).find("bot-secret"), std::string::npos);
}

}  // namespace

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

TEST(GuildBan, ListReplyAndOptionalKeys) {
    // The first ban leaves reason and bannedBy out and the second gives them as null; both forms
    // read as absent.
    const auto bans = must_read<std::vector<m::GuildBan>>(R"([{"user":)" + user +
                                                          R"(,"createdAt":3},)"
                                                          R"({"user":)" +
                                                          user + R"(,"reason":null,"bannedBy":null,"createdAt":4}])");
    // Stops the test on a wrong count, before the elements are indexed.
    ASSERT_EQ(bans.size(), 2u);
    EXPECT_EQ(bans[0].reason, std::nullopt);
    EXPECT_EQ(bans[1].banned_by, std::nullopt);
    EXPECT_EQ(must_read<std::vector<m::GuildBan>>("[]"), std::vector<m::GuildBan>{});
    // With a user and a reason given, bannedBy at index 2 falls back to its default and createdAt
    // at index 3 is the first required element lacking, hence length 3. An empty array fails at
    // the user, index 0. Text after a complete list is an error too.
    expect_errors<std::vector<m::GuildBan>>({
        {"{}", "invalid type: map, expected a sequence"},
        {"[[" + user + R"(,"spam"]])", "invalid length 3, expected struct GuildBan with 4 elements"},
        {"[[]]", "invalid length 0, expected struct GuildBan with 4 elements"},
        {R"([{"user":)" + user + R"(,"createdAt":-1}])", "invalid value: integer `-1`, expected u64"},
        {R"([{"user":)" + user + R"(,"createdAt":"1"}])", "invalid type: string \"1\", expected u64"},
        {"[] x", "trailing characters"},
    });
    // The other list replies share the same list reader rules: an object is refused and an empty
    // array gives an empty vector.
    EXPECT_EQ(message_of<std::vector<m::AdminUser>>("{}"), "invalid type: map, expected a sequence");
    EXPECT_EQ(must_read<std::vector<m::AdminGuild>>("[]"), std::vector<m::AdminGuild>{});
    EXPECT_EQ(must_read<std::vector<m::GuildReport>>("[]"), std::vector<m::GuildReport>{});
}

}  // namespace

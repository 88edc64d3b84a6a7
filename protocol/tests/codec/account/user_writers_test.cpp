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

m::User plain_user() {
    m::User u;
    u.id = Snowflake{18446744073709551615ull};
    u.username = "ada";
    return u;
}

TEST(UserWriter, OptionalKeysFollowTheirRules) {
    m::User u = plain_user();
    EXPECT_EQ(json::to_text(u), R"({"id":"18446744073709551615","username":"ada","displayName":null,"avatar":null,)"
                                R"("banner":null,"bio":null,"bot":false})");
    u.tier = m::TierId::velmora;
    u.badges = {m::BadgeId::founder};
    u.deleted = true;
    EXPECT_TRUE(json::to_text(u).ends_with(R"("bot":false,"deleted":true,"tier":"velmora","badges":["founder"]})"));
    EXPECT_EQ(json::to_value(u).to_text(),
              R"({"avatar":null,"badges":["founder"],"banner":null,"bio":null,"bot":false,"deleted":true,)"
              R"("displayName":null,"id":"18446744073709551615","tier":"velmora","username":"ada"})");
    // A key in other capitals is an unlisted key.
    EXPECT_EQ(message_of<m::User>(R"({"Id":"1","username":"a","email":"x@y"})"), "missing field `id`");
}

}  // namespace

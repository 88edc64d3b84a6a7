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

TEST(ReadState, EverySourceReadsAndRefusesAlike) {
    for (const auto s : sources) {
        // Only channelId is given: the two optional fields come back as nullopt and the two counts
        // as 0.
        const auto one = read_from<m::ReadState>(s, R"({"channelId":"12"})");
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(*one, (m::ReadState{m::Snowflake{12}, std::nullopt, std::nullopt, 0, 0}));
        // The array form fills the fields by position, and the four left off the end take the same
        // defaults as absent keys.
        EXPECT_EQ(read_from<m::ReadState>(s, R"(["12"])"), one);
        EXPECT_EQ(message_of<m::ReadState>(s, "[]"), "invalid length 0, expected struct ReadState with 5 elements");
        EXPECT_EQ(message_of<m::ReadState>(s, "{}"), "missing field `channelId`");
        // An id is accepted only as a string, so a bare 5 is refused even where the field itself
        // may be absent.
        EXPECT_EQ(message_of<m::ReadState>(s, R"({"channelId":"1","lastReadMessageId":5})"),
                  "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string");
    }
    // Six elements for five fields fail in every source, but each words it differently: the text
    // reader stops at the unexpected sixth element, while the other two report the length. The
    // expectations therefore cannot share the loop above.
    EXPECT_EQ(message_of<m::ReadState>(Source::text, R"(["1",null,null,0,0,0])"), "trailing characters");
    EXPECT_EQ(message_of<m::ReadState>(Source::value, R"(["1",null,null,0,0,0])"),
              "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(message_of<m::ReadState>(Source::content, R"(["1",null,null,0,0,0])"),
              "invalid length 6, expected 5 elements in sequence");
}

constexpr const char* guild_head = R"({"id":"1","name":"g","ownerId":"2","plan":"pro")";

TEST(User, WriterLeavesOutFalseFlagsFreeTierAndEmptyBadges) {
    m::User u;
    u.id = m::Snowflake{7};
    u.username = "u";
    // Unset texts are still written as null and bot as false; only deleted, tier and badges vanish
    // at their defaults.
    EXPECT_EQ(json::to_text(u),
              R"({"id":"7","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})");
    u.deleted = true;
    // An unknown tier is not the default one, so it is written by name, and the comparison after
    // reading back shows that it survives.
    u.tier = m::TierId::unknown;
    u.badges = {m::BadgeId::founder};
    EXPECT_EQ(
        json::to_text(u),
        R"({"id":"7","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false,"deleted":true,"tier":"unknown","badges":["founder"]})");
    EXPECT_EQ(json::from_text<m::User>(json::to_text(u)), u);
    EXPECT_EQ(json::debug_text(m::Snowflake{42}), "Snowflake(42)");
}

TEST(UpdateMeRequest, AbsentNullAndValueAreThreeStates) {
    using R = oru::codec::UpdateMeRequest;
    for (const auto s : sources) {
        const auto none = read_from<R>(s, "{}");
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->bio.is_unchanged());
        const auto cleared = read_from<R>(s, R"({"bio":null,"tagGuildId":null,"displayName":"d"})");
        ASSERT_TRUE(cleared.has_value());
        EXPECT_TRUE(cleared->bio.is_cleared());
        EXPECT_TRUE(cleared->tag_guild_id.is_cleared());
        EXPECT_EQ(cleared->display_name.value(), "d");
        // clearAvatar is a plain boolean without a cleared state, so null is an error here.
        EXPECT_EQ(message_of<R>(s, R"({"clearAvatar":null})"), "invalid type: null, expected a boolean");
        // Keys come out in the record's order, not the document's: displayName precedes bio
        // although bio was read first. A cleared field is written as null, an unchanged one not at
        // all.
        EXPECT_EQ(json::to_text(*cleared), R"({"displayName":"d","bio":null,"tagGuildId":null})");
        EXPECT_EQ(json::to_text(*none), "{}");
    }
}

}  // namespace

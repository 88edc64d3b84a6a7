/*
 * Checks that a copied record shares nothing with its source and that equality looks at content,
 * then pins the values a default-constructed record starts with.
 */
#include "oru/model/model.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;

TEST(Records, BoxedMembersCopyDeeplyAndCompareByValue) {
    Message m;
    m.id = Snowflake{7};
    User author;
    author.username = "ada";
    author.tag = WornTag{Snowflake{1}, "g", std::nullopt, "TAG", default_tag_style()};
    m.author = author;

    Message copy = m;
    ASSERT_TRUE(copy.author.has_value());
    // Different addresses but equal records: the author is a separate object, and comparison
    // follows the pointer instead of comparing it.
    EXPECT_NE(copy.author.get(), m.author.get());
    EXPECT_EQ(copy, m);

    copy.author->tag->text = "OTHER";
    EXPECT_EQ(m.author->tag->text, "TAG");
    EXPECT_NE(copy, m);

    // Presence counts in the comparison too: a missing author differs from a present one, and two
    // missing authors are equal.
    copy.author.reset();
    EXPECT_NE(copy, m);
    m.author = std::nullopt;
    EXPECT_EQ(copy, m);
}

TEST(Records, DefaultsFollowTheWireDefaults) {
    const Guild g;
    EXPECT_TRUE(g.member_tags);
    EXPECT_EQ(g.access, GuildAccess::inviteOnly);
    const Channel c;
    EXPECT_EQ(c.name_align, ChannelNameAlign::left);
    const VoiceState v;
    EXPECT_EQ(v.device, VoiceDevice::desktop);
    const NotificationSettings s;
    EXPECT_TRUE(s.global.desktop && s.global.types.reaction && s.global.quiet_phone_on_desktop);
}

}  // namespace

/*
 * Checks how names and raw values from the wire become model values, and how a file name is
 * cleaned. The conversions take text and return an enumerator, an empty optional or new text, so
 * the tests compare plain results and share no state. Unknown names split the lookups in two: some
 * fall back to a default enumerator, others answer std::nullopt and leave the choice to the
 * caller.
 */
#include "oru/model/common/enums.hpp"
#include "oru/model/common/media_names.hpp"
#include "oru/model/common/tags.hpp"

#include <gtest/gtest.h>

namespace {

using oru::wire::enum_from_wire;
using oru::wire::wire_name;

using namespace oru::model;

TEST(TagNames, ExactNamesOtherwiseTheFirstValue) {
    EXPECT_EQ(tag_shape_from_name("hexagon"), TagShape::hexagon);
    EXPECT_EQ(tag_shape_from_name("rounded"), TagShape::rounded);
    // Matching is case-sensitive, so "Hexagon" ends up at pill just as an empty name does.
    EXPECT_EQ(tag_shape_from_name("Hexagon"), TagShape::pill);
    EXPECT_EQ(tag_shape_from_name(""), TagShape::pill);
    EXPECT_EQ(tag_font_from_name("pixel"), TagFont::pixel);
    EXPECT_EQ(tag_font_from_name("rounded"), TagFont::rounded);
    EXPECT_EQ(tag_font_from_name("comic"), TagFont::sans);
}

TEST(TagStyle, Default) {
    const TagStyle s = default_tag_style();
    EXPECT_EQ(s.shape, TagShape::pill);
    EXPECT_EQ(s.font, TagFont::sans);
    EXPECT_EQ(s.background, 0x4f46e5u);
    EXPECT_EQ(s.text_color, 0xffffffu);
    EXPECT_FALSE(s.gradient.has_value());
    EXPECT_FALSE(s.emoji.has_value());
}

TEST(RawEmoji, ConvertsBothWays) {
    // The id decides the kind: with one, the emoji is custom and the text is its name; without
    // one, the text is the Unicode emoji itself.
    EXPECT_EQ(emoji_ref_from_raw(RawEmoji{Snowflake{5}, "cat"}), (EmojiRef{CustomEmojiRef{Snowflake{5}, "cat"}}));
    EXPECT_EQ(emoji_ref_from_raw(RawEmoji{std::nullopt, "🐱"}), (EmojiRef{UnicodeEmoji{"🐱"}}));
    EXPECT_EQ(raw_emoji_from_ref(UnicodeEmoji{"🐱"}), (RawEmoji{std::nullopt, "🐱"}));
}

TEST(EnumNames, CatchAllsAndRefusals) {
    EXPECT_EQ(enum_from_wire<ChannelNameAlign>("middle"), ChannelNameAlign::left);
    EXPECT_EQ(enum_from_wire<NotificationLevel>("loud"), NotificationLevel::inherit);
    EXPECT_EQ(enum_from_wire<GuildAccess>("public"), GuildAccess::public_);
    EXPECT_EQ(wire_name(RelationshipKind::friend_), "friend");
    EXPECT_EQ(enum_from_wire<ChannelKind>("forum"), ChannelKind::unknown);
    // Locale and PresenceStatus have no catch-all, so an unknown name gives std::nullopt instead
    // of an enumerator.
    EXPECT_EQ(enum_from_wire<Locale>("pt"), std::nullopt);
    EXPECT_EQ(enum_from_wire<PresenceStatus>("away"), std::nullopt);
    EXPECT_EQ(enum_from_wire<SoundEvent>("nudge"), SoundEvent::unknown);
    EXPECT_EQ(wire_name(StreamResolution::r1440p), "1440p");
}

TEST(MediaNames, KindsAndHashes) {
    EXPECT_EQ(media_kind_from_name("avatars"), MediaKind::avatars);
    EXPECT_EQ(media_kind_from_name("member-banners"), MediaKind::memberBanners);
    EXPECT_EQ(media_kind_from_name("Avatars"), std::nullopt);
    EXPECT_TRUE(is_lower_hex16("0123456789abcdef"));
    EXPECT_FALSE(is_lower_hex16("0123456789ABCDEF"));
    EXPECT_FALSE(is_lower_hex16("0123456789abcde"));
    EXPECT_FALSE(is_lower_hex16("0123456789abcdefa"));
    EXPECT_FALSE(is_lower_hex16("0123456789abcdeg"));
}

TEST(SanitizeFileName, DropsInvisiblesAndReplacesReserved) {
    EXPECT_EQ(sanitize_file_name("report.pdf"), "report.pdf");
    EXPECT_EQ(sanitize_file_name("a:b*c?d\"e<f>g|h"), "a_b_c_d_e_f_g_h");
    // Control characters become one underscore per character, not per byte: U+0085 takes two bytes
    // in UTF-8 but yields a single "_".
    EXPECT_EQ(sanitize_file_name("tab\there\x7f\u0085"), "tab_here__");
    EXPECT_EQ(sanitize_file_name("in\u200Bvis\u202Eible\uFEFF\U0001D173.txt"), "invisible.txt");
    // Slashes and backslashes pass through unchanged, so the result may still hold path
    // separators.
    EXPECT_EQ(sanitize_file_name("dir/file\\x"), "dir/file\\x");
    EXPECT_EQ(sanitize_file_name("çay.txt"), "çay.txt");
}

}  // namespace

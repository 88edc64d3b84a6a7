#pragma once

// Emoji references and the tags that guilds define and users wear.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

// A guild's own emoji, named by its id.
struct CustomEmojiRef {
    Snowflake id;
    std::string name;

    friend bool operator==(const CustomEmojiRef&, const CustomEmojiRef&) = default;
};

// A Unicode emoji; `name` is the emoji text itself.
struct UnicodeEmoji {
    std::string name;

    friend bool operator==(const UnicodeEmoji&, const UnicodeEmoji&) = default;
};

// An emoji of a reaction or a tag: a custom emoji or a Unicode emoji.
using EmojiRef = std::variant<CustomEmojiRef, UnicodeEmoji>;
using ReactionEmoji = EmojiRef;

// The wire form of an emoji reference: {"id": decimal string or null, "name": text}.
struct RawEmoji {
    std::optional<Snowflake> id;
    std::string name;

    friend bool operator==(const RawEmoji&, const RawEmoji&) = default;
};

// With an id a custom emoji, without one a Unicode emoji whose text is the name.
[[nodiscard]] EmojiRef emoji_ref_from_raw(RawEmoji raw);
[[nodiscard]] RawEmoji raw_emoji_from_ref(const EmojiRef& emoji);

struct TagGradient {
    std::uint32_t to = 0;     // colour 0xRRGGBB the gradient ends in
    std::uint16_t angle = 0;  // degrees

    friend bool operator==(const TagGradient&, const TagGradient&) = default;
};

struct TagStyle {
    TagShape shape = TagShape::pill;
    TagFont font = TagFont::sans;
    std::uint32_t background = 0x4F46E5;
    std::optional<TagGradient> gradient;
    std::uint32_t text_color = 0xFFFFFF;
    std::optional<EmojiRef> emoji;

    friend bool operator==(const TagStyle&, const TagStyle&) = default;
};

// The style of a tag that carries none: pill, sans, background 0x4F46E5, no gradient,
// text colour 0xFFFFFF, no emoji.
[[nodiscard]] TagStyle default_tag_style();

// Exact, case-sensitive; any other name (the empty one included) gives pill / sans.
[[nodiscard]] TagShape tag_shape_from_name(std::string_view name);
[[nodiscard]] TagFont tag_font_from_name(std::string_view name);

// The tag a guild defines (on a guild or a member).
struct GuildTag {
    std::string text;
    TagStyle style;

    friend bool operator==(const GuildTag&, const GuildTag&) = default;
};

// The tag a user wears, with the guild it comes from.
struct WornTag {
    Snowflake guild_id;
    std::string guild_name;
    std::optional<std::string> guild_icon;
    std::string text;
    TagStyle style;

    friend bool operator==(const WornTag&, const WornTag&) = default;
};

}  // namespace oru::model

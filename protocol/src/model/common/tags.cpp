#include "oru/model/common/tags.hpp"

#include <utility>

namespace oru::model {

using oru::wire::enum_from_wire_exact;

EmojiRef emoji_ref_from_raw(RawEmoji raw) {
    if (raw.id) return CustomEmojiRef{*raw.id, std::move(raw.name)};
    return UnicodeEmoji{std::move(raw.name)};
}

RawEmoji raw_emoji_from_ref(const EmojiRef& emoji) {
    if (const auto* custom = std::get_if<CustomEmojiRef>(&emoji)) return RawEmoji{custom->id, custom->name};
    return RawEmoji{std::nullopt, std::get<UnicodeEmoji>(emoji).name};
}

TagStyle default_tag_style() { return TagStyle{}; }

TagShape tag_shape_from_name(std::string_view name) {
    return enum_from_wire_exact<TagShape>(name).value_or(TagShape::pill);
}

TagFont tag_font_from_name(std::string_view name) {
    return enum_from_wire_exact<TagFont>(name).value_or(TagFont::sans);
}

}  // namespace oru::model

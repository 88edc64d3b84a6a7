/*
 * Converts reaction emoji between text, path key and EmojiRef, and keeps a message's list of
 * reactions current. apply_reaction finds the entry to change with same_reaction_emoji, so adding
 * an emoji that is already listed raises its count and makes no second entry.
 */
#include "oru/model/message/reactions.hpp"

#include <algorithm>
#include <limits>

#include "oru/base/percent_encoding.hpp"
#include "oru/model/common/ids.hpp"

namespace oru::model {

std::optional<EmojiRef> parse_reaction_emoji(std::string_view text) {
    if (text.empty() || text.size() > 128) return std::nullopt;
    // The last colon separates name and id, so "a:b:12" gives the name "a:b" and the id 12.
    // Without a colon the whole text is taken as a Unicode emoji.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return UnicodeEmoji{std::string(text)};
    const auto id = decimal_u64_from_str(text.substr(colon + 1));
    if (!id) return std::nullopt;
    return CustomEmojiRef{Snowflake{*id}, std::string(text.substr(0, colon))};
}

std::string reaction_emoji_key(const EmojiRef& emoji) {
    if (const auto* custom = std::get_if<CustomEmojiRef>(&emoji)) {
        return base::encode_path_segment(custom->name + ":" + fmt_snowflake(custom->id));
    }
    return base::encode_path_segment(std::get<UnicodeEmoji>(emoji).name);
}

std::string reaction_emoji_text(const EmojiRef& emoji) {
    if (const auto* custom = std::get_if<CustomEmojiRef>(&emoji)) return ":" + custom->name + ":";
    return std::get<UnicodeEmoji>(emoji).name;
}

bool same_reaction_emoji(const EmojiRef& a, const EmojiRef& b) {
    const auto* ca = std::get_if<CustomEmojiRef>(&a);
    const auto* cb = std::get_if<CustomEmojiRef>(&b);
    // Custom emoji match by id alone, so a changed name does not matter, and a custom emoji never
    // equals a Unicode one.
    if (ca || cb) return ca && cb && ca->id == cb->id;
    return std::get<UnicodeEmoji>(a).name == std::get<UnicodeEmoji>(b).name;
}

void apply_reaction(std::vector<Reaction>& reactions, const EmojiRef& emoji, bool add, bool me) {
    const auto it =
        std::ranges::find_if(reactions, [&](const Reaction& r) { return same_reaction_emoji(r.emoji, emoji); });
    if (add) {
        if (it == reactions.end()) {
            reactions.push_back(Reaction{emoji, 1, me});
            return;
        }
        // The user's own reaction counts once, even if the same add is applied twice.
        if (me && it->me) return;
        if (me) it->me = true;
        if (it->count < std::numeric_limits<std::uint32_t>::max()) ++it->count;
        return;
    }
    if (it == reactions.end()) return;
    // Mirrors the add: removing an own reaction that is not recorded must not lower the count of
    // the others.
    if (me && !it->me) return;
    if (me) it->me = false;
    // The entry goes with its last reaction, and a count of 0 never reaches the decrement, where
    // it would wrap around.
    if (it->count <= 1) {
        reactions.erase(it);
        return;
    }
    --it->count;
}

}  // namespace oru::model

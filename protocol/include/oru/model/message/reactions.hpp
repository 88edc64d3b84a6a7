#pragma once

// Reaction emojis as the user types them and as REST paths carry them, and the
// reaction summaries of a message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/model/common/tags.hpp"
#include "oru/model/message/message.hpp"

namespace oru::model {

// The emoji of a reaction request: 1 to 128 bytes. With a colon, the part after the
// last colon is the id of a custom emoji (decimal digits, one optional leading "+")
// and the part before it its name, taken as it is; without one, a Unicode emoji.
[[nodiscard]] std::optional<EmojiRef> parse_reaction_emoji(std::string_view text);

// The path segment of a reaction emoji: "name:id" for a custom emoji, the text for a
// Unicode emoji, every byte outside A-Z a-z 0-9 - . _ ~ written as "%XX".
[[nodiscard]] std::string reaction_emoji_key(const EmojiRef& emoji);

// A Unicode emoji's text; a custom emoji's name between colons.
[[nodiscard]] std::string reaction_emoji_text(const EmojiRef& emoji);

// Whether two emojis name the same reaction: custom emojis by id alone, Unicode
// emojis by their exact text.
[[nodiscard]] bool same_reaction_emoji(const EmojiRef& a, const EmojiRef& b);

// Adds or takes back one reaction of `emoji`; `me` tells whether the reacting user is
// the signed-in user. Counts stop at 0 and 4294967295; an entry whose count was 1 or
// less is removed on take-back, the others keep their order.
void apply_reaction(std::vector<Reaction>& reactions, const EmojiRef& emoji, bool add, bool me);

}  // namespace oru::model

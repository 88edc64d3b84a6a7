// Reaction summaries as gateway events change them.

#include "oru/client_core/gateway/reactions.hpp"

#include "oru/model/message/reactions.hpp"
#include "event_payload.hpp"

#include <algorithm>
#include <limits>

namespace oru::client_core::gateway {

namespace m = oru::model;
using K = m::EventKind;

// Erases each reaction that same_reaction_emoji matches and keeps the others in order. It reports
// nothing itself, so a caller that must know compares the sizes.
void remove_emoji_reactions(std::vector<m::Reaction>& reactions, const m::EmojiRef& emoji) {
    std::erase_if(reactions, [&](const m::Reaction& r) { return m::same_reaction_emoji(r.emoji, emoji); });
}

// Changes the indexed list in place. A message the index does not hold gives nullopt and is not
// added.
std::optional<ReactionsChange> apply_reaction_change(ReactionIndex& index, m::Snowflake message_id,
                                                     const m::EmojiRef& emoji, bool add, bool me) {
    auto it = index.find(message_id);
    if (it == index.end()) return std::nullopt;
    auto& list = it->second.first;
    // The copy is what shows a change without effect: equal lists afterwards give nullopt, so no
    // change is reported.
    const auto before = list;
    m::apply_reaction(list, emoji, add, me);
    if (list == before) return std::nullopt;
    return ReactionsChange{it->second.second, message_id, list};
}

// Gives a change only when a list really differs. With `me` empty, no reaction counts as the
// user's own.
std::optional<ReactionsChange> apply_reaction_event(ReactionIndex& index, const m::Event& event,
                                                    std::optional<m::Snowflake> me) {
    switch (m::event_kind(event)) {
        // Dropping the entry reports no change; later reaction events for that message find
        // nothing and end the same way.
        case K::messageDelete: index.erase(payload<K::messageDelete>(event).id); return std::nullopt;
        case K::messageReactionAdd:
        case K::messageReactionRemove: {
            const bool add = m::event_kind(event) == K::messageReactionAdd;
            const auto& r = add ? payload<K::messageReactionAdd>(event) : payload<K::messageReactionRemove>(event);
            return apply_reaction_change(index, r.message_id, r.emoji, add, me && *me == r.user_id);
        }
        case K::messageReactionRemoveAll: {
            auto it = index.find(payload<K::messageReactionRemoveAll>(event).message_id);
            // A list already empty has nothing to clear.
            if (it == index.end() || it->second.first.empty()) return std::nullopt;
            it->second.first.clear();
            return ReactionsChange{it->second.second, it->first, {}};
        }
        case K::messageReactionRemoveEmoji: {
            const auto& r = payload<K::messageReactionRemoveEmoji>(event);
            auto it = index.find(r.message_id);
            if (it == index.end()) return std::nullopt;
            const auto size = it->second.first.size();
            remove_emoji_reactions(it->second.first, r.emoji);
            // Removal can only shorten the list, so an equal size proves that nothing matched: 3
            // before and 3 after gives nullopt, 3 and 2 a change.
            if (it->second.first.size() == size) return std::nullopt;
            return ReactionsChange{it->second.second, it->first, it->second.first};
        }
        default: return std::nullopt;
    }
}

}  // namespace oru::client_core::gateway

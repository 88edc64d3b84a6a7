#pragma once

// The gateway's changes to the store's reaction summaries (message id → reactions and
// channel). Each runs under the caller's store lock and returns
// what changed, for the caller to announce after the lock is released.

#include <optional>
#include <utility>
#include <vector>

#include "oru/client_core/events.hpp"
#include "oru/client_core/store.hpp"

namespace oru::client_core::gateway {

using ReactionIndex = decltype(Store::reaction_details);

void remove_emoji_reactions(std::vector<model::Reaction>& reactions, const model::EmojiRef& emoji);

std::optional<ReactionsChange> apply_reaction_change(ReactionIndex& index, model::Snowflake message_id,
                                                     const model::EmojiRef& emoji, bool add, bool me);
std::optional<ReactionsChange> apply_reaction_event(ReactionIndex& index, const model::Event& event,
                                                    std::optional<model::Snowflake> me);

}  // namespace oru::client_core::gateway

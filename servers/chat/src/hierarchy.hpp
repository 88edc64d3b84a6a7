#pragma once

// Who may act on whom in a guild. A member's rank is the highest position among their
// roles (the everyone role, at 0, counts for everyone); the owner outranks everybody.
// Nobody hands out, edits, moves or deletes a role at or above their own rank, and
// nobody acts on a member at or above it. The owner is never acted on.

#include "oru/model/account/user.hpp"
#include "oru/model/guild/guild.hpp"

#include <optional>
#include <span>

namespace oru::chat {

struct GuildView;

// The member's rank; the owner's is above every role.
[[nodiscard]] std::int64_t member_rank(const model::Guild& guild, std::span<const model::Role> roles,
                                       const model::Member& member);

// The actor may act on the target member (kick, ban, edit their roles or profile).
// Acting on oneself is left to each route.
[[nodiscard]] bool outranks(const model::Guild& guild, std::span<const model::Role> roles, const model::Member& actor,
                            const model::Member& target);

// The actor may hand out, edit, move or delete a role at this position.
[[nodiscard]] bool may_manage_role_at(const model::Guild& guild, std::span<const model::Role> roles,
                                      const model::Member& actor, std::int64_t position);

// The same rules on a guild view, as a 403 reply when they refuse.
void require_outranks(const GuildView& view, const model::Member& target);
void require_role_below(const GuildView& view, std::int64_t position);

}  // namespace oru::chat

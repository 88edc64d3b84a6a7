/*
 * Derives a member's rank from the roles they hold and decides by comparing ranks. Both checks go
 * through member_rank, and the two require_ functions turn a refusal into a thrown 403 ReplyError,
 * so a caller simply carries on when allowed. Comparisons are strict: equal ranks refuse.
 */
#include "hierarchy.hpp"

#include "store.hpp"

#include <algorithm>
#include <limits>

namespace oru::chat {

std::int64_t member_rank(const model::Guild& guild, std::span<const model::Role> roles, const model::Member& member) {
    if (member.user_id == guild.owner_id) return std::numeric_limits<std::int64_t>::max();
    // A member holding none of the listed roles stays at 0; one holding roles at positions 3 and 7
    // ranks 7.
    std::int64_t top = 0;
    for (const auto& r : roles)
        if (std::find(member.role_ids.begin(), member.role_ids.end(), r.id) != member.role_ids.end())
            top = std::max<std::int64_t>(top, r.position);
    return top;
}

bool outranks(const model::Guild& guild, std::span<const model::Role> roles, const model::Member& actor,
              const model::Member& target) {
    if (target.user_id == guild.owner_id) return false;
    return member_rank(guild, roles, actor) > member_rank(guild, roles, target);
}

bool may_manage_role_at(const model::Guild& guild, std::span<const model::Role> roles, const model::Member& actor,
                        std::int64_t position) {
    return member_rank(guild, roles, actor) > position;
}

void require_outranks(const GuildView& view, const model::Member& target) {
    if (!outranks(view.guild, view.roles, view.member, target)) throw ReplyError{forbidden()};
}

void require_role_below(const GuildView& view, std::int64_t position) {
    if (!may_manage_role_at(view.guild, view.roles, view.member, position)) throw ReplyError{forbidden()};
}

}  // namespace oru::chat

/*
 * Works out what a member may do, first across the guild and then in one channel. The lookup made
 * from the guild and its roles feeds base_permissions, and member_channel_permissions adjusts that
 * result by the channel's overwrites. Later layers win over earlier ones: the guild-wide role,
 * then the member's other roles together, then the member alone.
 */
#include "oru/model/guild/permission_rules.hpp"

#include <algorithm>

namespace oru::model {

namespace {

// Deny is cleared before allow is set, so a bit in both ends up granted: perms 0b011, allow 0b100
// and deny 0b110 give 0b101.
Permissions apply(Permissions perms, Permissions allow, Permissions deny) { return (perms & ~deny) | allow; }

bool holds_everything(const RoleLookup& lookup, const Member& member, Permissions base) {
    return member.user_id == lookup.owner_id || base.has(Permission::ADMINISTRATOR);
}

}  // namespace

RoleLookup build_role_lookup(const Guild& guild, std::span<const Role> roles) {
    RoleLookup lookup{guild.id, guild.owner_id, {}};
    lookup.roles.reserve(roles.size());
    for (const Role& role : roles) lookup.roles.insert_or_assign(role.id, role.permissions);
    return lookup;
}

Permissions base_permissions(const RoleLookup& lookup, const Member& member) {
    if (member.user_id == lookup.owner_id) return Permissions::all();
    Permissions perms;
    // The role whose id equals the guild id counts for every member, whether or not role_ids lists
    // it.
    if (const auto it = lookup.roles.find(lookup.guild_id); it != lookup.roles.end()) perms |= it->second;
    for (const Snowflake role_id : member.role_ids) {
        if (const auto it = lookup.roles.find(role_id); it != lookup.roles.end()) perms |= it->second;
    }
    if (perms.has(Permission::ADMINISTRATOR)) return Permissions::all();
    return perms;
}

Permissions member_channel_permissions(const RoleLookup& lookup, const Member& member, const Channel& channel) {
    Permissions perms = base_permissions(lookup, member);
    if (holds_everything(lookup, member, perms)) return Permissions::all();

    const auto& overwrites = channel.permission_overwrites;
    for (const auto& o : overwrites) {
        const auto* role = std::get_if<RoleTarget>(&o.target);
        if (role && role->id == lookup.guild_id) perms = apply(perms, o.allow, o.deny);
    }

    // The allows and denies of the member's roles are gathered first and applied once, so the
    // order of overwrites does not matter and one role's allow beats another role's deny.
    Permissions role_allow;
    Permissions role_deny;
    for (const auto& o : overwrites) {
        const auto* role = std::get_if<RoleTarget>(&o.target);
        if (!role || role->id == lookup.guild_id) continue;
        if (std::ranges::find(member.role_ids, role->id) == member.role_ids.end()) continue;
        role_allow |= o.allow;
        role_deny |= o.deny;
    }
    perms = apply(perms, role_allow, role_deny);

    for (const auto& o : overwrites) {
        const auto* target = std::get_if<MemberTarget>(&o.target);
        if (target && target->id == member.user_id) perms = apply(perms, o.allow, o.deny);
    }

    // Without VIEW_CHANNEL the other bits are dropped too, even those granted above.
    if (!perms.has(Permission::VIEW_CHANNEL)) return Permissions{};
    return perms;
}

}  // namespace oru::model

#pragma once

// How a member's permissions follow from a guild's roles and a channel's overwrites.

#include <span>
#include <unordered_map>

#include "oru/model/account/user.hpp"
#include "oru/model/common/permissions.hpp"
#include "oru/model/guild/guild.hpp"

namespace oru::model {

// A guild's roles by id, with the guild's id (also the id of its everyone role) and
// its owner.
struct RoleLookup {
    Snowflake guild_id;
    Snowflake owner_id;
    std::unordered_map<Snowflake, Permissions> roles;
};

[[nodiscard]] RoleLookup build_role_lookup(const Guild& guild, std::span<const Role> roles);

// Guild-level permissions: the owner holds every flag; anyone else the everyone role
// OR-ed with their own roles, and every flag when that includes ADMINISTRATOR.
[[nodiscard]] Permissions base_permissions(const RoleLookup& lookup, const Member& member);

// Permissions in a channel: the owner and administrators hold every flag; otherwise
// the guild-level set with the channel's overwrites applied in three steps (the
// everyone role's, the member's roles' taken together, the member's own), each
// clearing its denied bits and then setting its allowed ones. Without VIEW_CHANNEL the
// result is empty.
[[nodiscard]] Permissions member_channel_permissions(const RoleLookup& lookup, const Member& member,
                                                     const Channel& channel);

}  // namespace oru::model

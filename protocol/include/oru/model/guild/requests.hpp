#pragma once

// Request bodies of the role, guild and channel calls (the others are in
// rest_requests.hpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/wire/guild.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/patch.hpp"
#include "oru/model/common/permissions.hpp"
#include "oru/model/common/requests.hpp"
#include "oru/model/guild/guild.hpp"

namespace oru::model {

// Only the properties that are set are written.
struct UpdateRoleRequest {
    std::optional<std::string> name;
    std::optional<Permissions> permissions;
    std::optional<std::uint32_t> color;
    std::optional<bool> hoist;
    std::optional<bool> mentionable;
    std::optional<std::int32_t> position;

    friend bool operator==(const UpdateRoleRequest&, const UpdateRoleRequest&) = default;
};

// Setting the signed-in user's nickname in a guild; none removes it.
struct SetGuildNickRequest {
    std::optional<std::string> nick;

    friend bool operator==(const SetGuildNickRequest&, const SetGuildNickRequest&) = default;
};

// The guild edit: only the properties that are set are written; description,
// category and locale can also be cleared.
struct UpdateGuildRequest {
    std::optional<std::string> name;
    std::optional<GuildAccess> access;
    Patch<std::string> description;
    Patch<GuildCategory> category;
    Patch<Locale> locale;
    std::optional<bool> member_tags;

    friend bool operator==(const UpdateGuildRequest&, const UpdateGuildRequest&) = default;
};

// The channel edit: a property that is not set stays as it is; the parent and the
// topic can also be cleared.
struct UpdateChannelRequest {
    std::optional<std::string> name;
    Patch<Snowflake> parent_id;
    std::optional<std::int32_t> position;
    Patch<std::string> topic;
    std::optional<VoiceSettings> voice;
    std::optional<std::vector<PermissionOverwrite>> permission_overwrites;
    std::optional<ChannelNameAlign> name_align;

    friend bool operator==(const UpdateChannelRequest&, const UpdateChannelRequest&) = default;
};

// {"name"}: creating a guild or a webhook (the same body as renaming an emoji).
using NameRequest = NameBody;

// {"reason"}: banning a member, and deciding on a join request.
struct ReasonRequest {
    std::optional<std::string> reason;

    friend bool operator==(const ReasonRequest&, const ReasonRequest&) = default;
};

}  // namespace oru::model

// Records the front end passes as command arguments, sent on to the service as
// request bodies: new roles and channels, the new order of roles and channels, new
// invites and bots, and the tray's attention counts.

namespace oru::model {

// One element of the new order of a guild's channels. The parent is not given (key
// absent), no parent (null) or a category.
struct ChannelPositionUpdate {
    Snowflake id;
    std::int32_t position = 0;
    Patch<Snowflake> parent_id;
    bool lock_permissions = false;

    friend bool operator==(const ChannelPositionUpdate&, const ChannelPositionUpdate&) = default;
};

struct CreateRoleRequest {
    std::string name;
    std::optional<Permissions> permissions;
    std::optional<std::uint32_t> color;
    std::optional<bool> hoist;
    std::optional<bool> mentionable;

    friend bool operator==(const CreateRoleRequest&, const CreateRoleRequest&) = default;
};

struct RolePositionUpdate {
    Snowflake id;
    std::int32_t position = 0;

    friend bool operator==(const RolePositionUpdate&, const RolePositionUpdate&) = default;
};

struct CreateChannelRequest {
    ChannelKind kind = ChannelKind::text;
    std::string name;
    std::optional<Snowflake> parent_id;
    std::optional<std::int32_t> position;
    std::optional<std::string> topic;
    std::optional<VoiceSettings> voice;
    std::optional<std::vector<PermissionOverwrite>> permission_overwrites;
    std::optional<ChannelNameAlign> name_align;

    friend bool operator==(const CreateChannelRequest&, const CreateChannelRequest&) = default;
};

// The counts the tray shows.
struct Attention {
    std::uint32_t mentions = 0;
    std::uint32_t dms = 0;
    std::uint32_t requests = 0;
    std::uint32_t unread = 0;

    friend bool operator==(const Attention&, const Attention&) = default;
};

// A new invite's limits; none is no limit (and no channel: the guild's default).
struct CreateInviteRequest {
    std::optional<std::uint32_t> max_uses;
    std::optional<std::uint64_t> max_age_secs;
    std::optional<Snowflake> channel_id;

    friend bool operator==(const CreateInviteRequest&, const CreateInviteRequest&) = default;
};

struct CreateBotRequest {
    std::string name;

    friend bool operator==(const CreateBotRequest&, const CreateBotRequest&) = default;
};

}  // namespace oru::model

#pragma once

// Request bodies of the role, guild and channel calls (the others are in
// rest_requests.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/enums.hpp"
#include "oru/model/guild.hpp"
#include "oru/model/ids.hpp"
#include "oru/model/permissions.hpp"
#include "oru/model/rec_patch.hpp"
#include "oru/model/rest_request_bodies.hpp"
#include "oru/model/rest_requests.hpp"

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
    PatchField<std::string> description;
    PatchField<GuildCategory> category;
    PatchField<Locale> locale;
    std::optional<bool> member_tags;

    friend bool operator==(const UpdateGuildRequest&, const UpdateGuildRequest&) = default;
};

// The channel edit: a property that is not set stays as it is; the parent and the
// topic can also be cleared.
struct UpdateChannelRequest {
    std::optional<std::string> name;
    PatchField<Snowflake> parent_id;
    std::optional<std::int32_t> position;
    PatchField<std::string> topic;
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

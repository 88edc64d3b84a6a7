#pragma once

// Records the front end passes as command arguments, sent on to the service as
// request bodies: new roles and channels, the new order of roles, the GIF and poll of
// a message being sent, audit-log queries and the tray's attention counts. (The new
// order of channels, whose parent has three states, is the codec's
// ChannelPositionUpdate.)

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/model/enum_info.hpp"
#include "oru/model/enums.hpp"
#include "oru/model/guild.hpp"
#include "oru/model/ids.hpp"
#include "oru/model/permissions.hpp"

namespace oru::model {

enum class AuditGroup : std::uint8_t {
    members, voice, channels, roles, messages, community, unknown
};

struct SendGif {
    std::string provider;
    std::string id;
    std::optional<std::string> query;  // the search text that found it

    friend bool operator==(const SendGif&, const SendGif&) = default;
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

struct CreatePollAnswer {
    std::string text;
    std::optional<std::string> emoji;

    friend bool operator==(const CreatePollAnswer&, const CreatePollAnswer&) = default;
};

struct CreatePoll {
    std::string question;
    std::vector<CreatePollAnswer> answers;
    bool allow_multiselect = false;
    std::uint32_t duration_hours = 24;

    friend bool operator==(const CreatePoll&, const CreatePoll&) = default;
};

struct AuditLogQuery {
    std::optional<std::uint32_t> limit;
    std::optional<std::string> before;  // kept as text
    std::optional<Snowflake> user;
    std::optional<AuditGroup> group;

    friend bool operator==(const AuditLogQuery&, const AuditLogQuery&) = default;
};

// The counts the tray shows.
struct Attention {
    std::uint32_t mentions = 0;
    std::uint32_t dms = 0;
    std::uint32_t requests = 0;
    std::uint32_t unread = 0;

    friend bool operator==(const Attention&, const Attention&) = default;
};

}  // namespace oru::model

template <>
struct oru::model::EnumInfo<oru::model::AuditGroup> {
    static constexpr std::string_view name = "AuditGroup";
    static constexpr std::array<std::string_view, 7> wire = {
        "members", "voice", "channels", "roles", "messages", "community", "unknown"};
    static constexpr std::optional<std::size_t> catch_all = 6;
};

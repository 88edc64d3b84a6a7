#pragma once

// Guilds, channels, permission overwrites, custom emojis, invites, webhooks and the
// per-guild snapshot.

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oru/model/account/user.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/limits.hpp"
#include "oru/model/common/permissions.hpp"
#include "oru/model/common/tags.hpp"
#include "oru/model/voice/voice.hpp"

namespace oru::model {

struct Guild {
    Snowflake id;
    std::string name;
    Snowflake owner_id;
    PlanId plan = PlanId::free;
    std::optional<std::string> icon;
    std::optional<std::string> banner;
    GuildAccess access = GuildAccess::inviteOnly;
    std::optional<std::string> description;
    std::optional<GuildCategory> category;
    std::optional<Locale> locale;
    std::optional<LimitsDocument> limits;
    std::optional<GuildTag> tag;
    bool member_tags = true;

    friend bool operator==(const Guild&, const Guild&) = default;
};

// The voice settings of a voice channel.
struct VoiceSettings {
    std::optional<std::uint32_t> max_users;
    AudioProfile audio_profile = AudioProfile::voice;
    std::uint32_t max_bitrate_kbps = 0;
    bool force_push_to_talk = false;
    std::optional<VoicePath> path;

    friend bool operator==(const VoiceSettings&, const VoiceSettings&) = default;
};

// Whom an overwrite applies to: a role, or a member (by user id).
struct RoleTarget {
    Snowflake id;
    friend bool operator==(const RoleTarget&, const RoleTarget&) = default;
};
struct MemberTarget {
    Snowflake id;
    friend bool operator==(const MemberTarget&, const MemberTarget&) = default;
};
using OverwriteTarget = std::variant<RoleTarget, MemberTarget>;

// The "type" names of the two targets, in variant order.
inline constexpr std::array<std::string_view, 2> overwrite_target_names = {"role", "member"};

struct PermissionOverwrite {
    OverwriteTarget target;
    Permissions allow;
    Permissions deny;

    friend bool operator==(const PermissionOverwrite&, const PermissionOverwrite&) = default;
};

struct Channel {
    Snowflake id;
    Snowflake guild_id;
    ChannelKind kind = ChannelKind::text;
    std::string name;
    std::optional<Snowflake> parent_id;
    std::int32_t position = 0;
    std::optional<std::string> topic;
    std::optional<VoiceSettings> voice;
    std::vector<PermissionOverwrite> permission_overwrites;
    ChannelNameAlign name_align = ChannelNameAlign::left;

    friend bool operator==(const Channel&, const Channel&) = default;
};

// A guild's own emoji.
struct CustomEmoji {
    Snowflake id;
    Snowflake guild_id;
    std::string name;
    bool animated = false;
    std::optional<Snowflake> creator_id;

    friend bool operator==(const CustomEmoji&, const CustomEmoji&) = default;
};

struct Invite {
    std::string code;
    Snowflake guild_id;
    std::optional<Snowflake> channel_id;
    std::optional<Snowflake> inviter_id;
    std::optional<std::uint32_t> max_uses;
    std::uint32_t uses = 0;
    std::optional<std::uint64_t> expires_at;  // Unix milliseconds
    std::uint64_t created_at = 0;             // Unix milliseconds

    friend bool operator==(const Invite&, const Invite&) = default;
};

// The signed-in user's effective permissions in one channel.
struct ChannelPermissions {
    Snowflake channel_id;
    Permissions permissions;

    friend bool operator==(const ChannelPermissions&, const ChannelPermissions&) = default;
};

// A guild's members in the server's order. Each member sits in a node of its own:
// one leaving a guild of tens of thousands moves no other member, and a member
// found once stays where it is while others come and go.
using MemberList = std::list<GuildMember>;

// One guild with everything the user sees of it.
struct GuildSnapshot {
    Guild guild;
    std::vector<Channel> channels;
    std::vector<Role> roles;
    MemberList members;
    std::vector<VoiceState> voice_states;
    Permissions permissions;
    std::vector<ChannelPermissions> channel_permissions;
    std::vector<PresenceUpdate> presences;
    std::uint64_t presence_version = 0;
    std::vector<ReadState> read_states;
    std::uint32_t open_reports = 0;
    std::uint32_t pending_join_requests = 0;
    std::vector<CustomEmoji> emojis;

    friend bool operator==(const GuildSnapshot&, const GuildSnapshot&) = default;
};

}  // namespace oru::model

// Record tables of users, members, roles, presence, relationships, direct-message
// channels and read states.

#include "oru/codec/account/user.hpp"

#include "oru/codec/guild/guild.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// bot is written even when false, while deleted and hdMedia appear only when true. A plain free
// user without badges or tag therefore has seven members: id, username, displayName, avatar,
// banner, bio and bot.
template <>
struct json::RecordTable<m::User> {
    static constexpr std::string_view name = "User";
    // tier is left out when it equals free and restored by or_default() on reading, so the default
    // of that field has to stay free. If it changed, free users would read back with another tier.
    static constexpr auto fields = json::fields(
        field("id", &m::User::id), field("username", &m::User::username), field("displayName", &m::User::display_name),
        field("avatar", &m::User::avatar), field("banner", &m::User::banner), field("bio", &m::User::bio),
        field("bot", &m::User::bot).or_default(), field("deleted", &m::User::deleted).or_default().skip_if_false(),
        field("hdMedia", &m::User::hd_media).or_default().skip_if_false(),
        field("tier", &m::User::tier).or_default().skip_if_equal(m::TierId::free),
        field("badges", &m::User::badges).or_default().skip_if_empty(),
        field("tag", &m::User::tag).leniently().default_none().skip_if_none());
};

// All eight fields are required, with no default to hide a gap: a role without, say, position is
// an error and not a role at some assumed place.
template <>
struct json::RecordTable<m::Role> {
    static constexpr std::string_view name = "Role";
    static constexpr auto fields =
        json::fields(field("id", &m::Role::id), field("guildId", &m::Role::guild_id), field("name", &m::Role::name),
                     field("color", &m::Role::color), field("position", &m::Role::position),
                     field("permissions", &m::Role::permissions), field("hoist", &m::Role::hoist),
                     field("mentionable", &m::Role::mentionable));
};

// A missing roleIds reads as the default, yet the member is written even when empty. avatar,
// banner and tag are left out when none; nick has no such rule and stays in the output.
template <>
struct json::RecordTable<m::Member> {
    static constexpr std::string_view name = "Member";
    // joinedAt is converted by the UnixMs codec, not by the one its type would select, so dropping
    // with<> would change its form on the wire.
    static constexpr auto fields =
        json::fields(field("userId", &m::Member::user_id), field("guildId", &m::Member::guild_id),
                     field("nick", &m::Member::nick), field("roleIds", &m::Member::role_ids).or_default(),
                     field("joinedAt", &m::Member::joined_at).with<oru::codec::UnixMs>(),
                     field("avatar", &m::Member::avatar).default_none().skip_if_none(),
                     field("banner", &m::Member::banner).default_none().skip_if_none(),
                     field("tag", &m::Member::tag).leniently().default_none().skip_if_none());
};

// Nested, not merged: the output is {"member": {...}, "user": {...}}, which keeps the avatar,
// banner and tag of the member apart from those of the user.
template <>
struct json::RecordTable<m::GuildMember> {
    static constexpr std::string_view name = "GuildMember";
    static constexpr auto fields =
        json::fields(field("member", &m::GuildMember::member), field("user", &m::GuildMember::user));
};

// platform is required; form may be missing and is then none.
template <>
struct json::RecordTable<m::Device> {
    static constexpr std::string_view name = "Device";
    static constexpr auto fields = json::fields(field("platform", &m::Device::platform),
                                                field("form", &m::Device::form).default_none().skip_if_none());
};

// version is written even at its default, but platforms and devices are left out when empty. After
// reading, a missing list and an empty one look the same.
template <>
struct json::RecordTable<m::PresenceUpdate> {
    static constexpr std::string_view name = "PresenceUpdate";
    static constexpr auto fields =
        json::fields(field("userId", &m::PresenceUpdate::user_id), field("status", &m::PresenceUpdate::status),
                     field("version", &m::PresenceUpdate::version).or_default(),
                     field("platforms", &m::PresenceUpdate::platforms).or_default().skip_if_empty(),
                     field("devices", &m::PresenceUpdate::devices).or_default().skip_if_empty());
};

// presence is left out when none, so a reader can tell "no presence given" from a presence with
// some status.
template <>
struct json::RecordTable<m::Relationship> {
    static constexpr std::string_view name = "Relationship";
    static constexpr auto fields =
        json::fields(field("user", &m::Relationship::user), field("kind", &m::Relationship::kind),
                     field("since", &m::Relationship::since),
                     field("presence", &m::Relationship::presence).default_none().skip_if_none());
};

// ownerId, name and lastMessageId have no default, so they are part of each channel object, unlike
// lastMessageId in ReadState below, which may be missing.
template <>
struct json::RecordTable<m::DmChannel> {
    static constexpr std::string_view name = "DmChannel";
    static constexpr auto fields =
        json::fields(field("id", &m::DmChannel::id), field("recipients", &m::DmChannel::recipients),
                     field("ownerId", &m::DmChannel::owner_id), field("name", &m::DmChannel::name),
                     field("lastMessageId", &m::DmChannel::last_message_id));
};

// channelId alone is enough to read a state: both message ids become none and both counts take
// their default. A write still puts out all five members, as nothing here is skipped.
template <>
struct json::RecordTable<m::ReadState> {
    static constexpr std::string_view name = "ReadState";
    static constexpr auto fields =
        json::fields(field("channelId", &m::ReadState::channel_id),
                     field("lastReadMessageId", &m::ReadState::last_read_message_id).default_none(),
                     field("lastMessageId", &m::ReadState::last_message_id).default_none(),
                     field("unreadCount", &m::ReadState::unread_count).or_default(),
                     field("mentionCount", &m::ReadState::mention_count).or_default());
};

ORU_JSON_DEFINE_RECORD(oru::model::User)
ORU_JSON_DEFINE_RECORD(oru::model::Role)
ORU_JSON_DEFINE_RECORD(oru::model::Member)
ORU_JSON_DEFINE_RECORD(oru::model::GuildMember)
ORU_JSON_DEFINE_RECORD(oru::model::Device)
ORU_JSON_DEFINE_RECORD(oru::model::PresenceUpdate)
ORU_JSON_DEFINE_RECORD(oru::model::Relationship)
ORU_JSON_DEFINE_RECORD(oru::model::DmChannel)
ORU_JSON_DEFINE_RECORD(oru::model::ReadState)

// Record tables of the role, guild and channel request bodies.

#include "oru/codec/guild/requests.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Describes the JSON bodies that create and change roles, guilds, channels, invites and bots,
// together with the arguments of commands. In the update bodies a key that defaults to none and is
// skipped when none means "leave this alone", so only what changes is sent. The create bodies
// require the essential keys and mostly write a none openly. The types are named in two
// ORU_JSON_DEFINE_RECORD groups, each below the tables it needs; the invite and bot bodies belong
// to the second.
template <>
struct json::RecordTable<m::UpdateRoleRequest> {
    using R = m::UpdateRoleRequest;
    static constexpr std::string_view name = "UpdateRoleRequest";
    // All six keys are optional in both directions: {"hoist":true} sets hoist, leaves the other
    // five none, and is written back as the same single key.
    static constexpr auto fields = json::fields(field("name", &R::name).default_none().skip_if_none(),
                                                field("permissions", &R::permissions).default_none().skip_if_none(),
                                                field("color", &R::color).default_none().skip_if_none(),
                                                field("hoist", &R::hoist).default_none().skip_if_none(),
                                                field("mentionable", &R::mentionable).default_none().skip_if_none(),
                                                field("position", &R::position).default_none().skip_if_none());
};

// A none is not skipped, so clearing the nick is visible in the body as a null instead of an empty
// object.
template <>
struct json::RecordTable<m::SetGuildNickRequest> {
    static constexpr std::string_view name = "SetGuildNickRequest";
    static constexpr auto fields = json::fields(field("nick", &m::SetGuildNickRequest::nick).default_none());
};

// Description, category and locale have no rule in this table, unlike their neighbours, so what a
// missing key or a null means for them is left to the types of those members. Adding default_none
// or skip_if_none to them would change how a cleared value is told from an untouched one.
template <>
struct json::RecordTable<m::UpdateGuildRequest> {
    using R = m::UpdateGuildRequest;
    static constexpr std::string_view name = "UpdateGuildRequest";
    static constexpr auto fields =
        json::fields(field("name", &R::name).default_none().skip_if_none(),
                     field("access", &R::access).default_none().skip_if_none(), field("description", &R::description),
                     field("category", &R::category), field("locale", &R::locale),
                     field("memberTags", &R::member_tags).default_none().skip_if_none());
};

// The same split as in UpdateGuildRequest: parentId and topic leave missing and null to their own
// types, while the other keys are simply absent when nothing changes.
template <>
struct json::RecordTable<m::UpdateChannelRequest> {
    using R = m::UpdateChannelRequest;
    static constexpr std::string_view name = "UpdateChannelRequest";
    static constexpr auto fields =
        json::fields(field("name", &R::name).default_none().skip_if_none(), field("parentId", &R::parent_id),
                     field("position", &R::position).default_none().skip_if_none(), field("topic", &R::topic),
                     field("voice", &R::voice).default_none().skip_if_none(),
                     field("permissionOverwrites", &R::permission_overwrites).default_none().skip_if_none(),
                     field("nameAlign", &R::name_align).default_none().skip_if_none());
};

// No reason gives an empty object, and an empty object is accepted.
template <>
struct json::RecordTable<m::ReasonRequest> {
    static constexpr std::string_view name = "ReasonRequest";
    static constexpr auto fields =
        json::fields(field("reason", &m::ReasonRequest::reason).default_none().skip_if_none());
};

// An empty object is a valid request with all three settings none. On writing, each none stays in
// the body.
template <>
struct json::RecordTable<m::CreateInviteRequest> {
    using R = m::CreateInviteRequest;
    static constexpr std::string_view name = "CreateInviteRequest";
    static constexpr auto fields = json::fields(field("maxUses", &R::max_uses).default_none(),
                                                field("maxAgeSecs", &R::max_age_secs).default_none(),
                                                field("channelId", &R::channel_id).default_none());
};

template <>
struct json::RecordTable<m::CreateBotRequest> {
    static constexpr std::string_view name = "CreateBotRequest";
    static constexpr auto fields = json::fields(field("name", &m::CreateBotRequest::name));
};

ORU_JSON_DEFINE_RECORD(oru::model::UpdateRoleRequest)
ORU_JSON_DEFINE_RECORD(oru::model::SetGuildNickRequest)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateGuildRequest)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateChannelRequest)
ORU_JSON_DEFINE_RECORD(oru::model::ReasonRequest)

// Record tables of the command arguments. Every optional key but a voice setting's
// user limit may also be left off the end of the array form.

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Only the name is required. Every other key may be missing, but is written even when none, in
// contrast to UpdateRoleRequest.
template <>
struct json::RecordTable<m::CreateRoleRequest> {
    using R = m::CreateRoleRequest;
    static constexpr std::string_view name = "CreateRoleRequest";
    static constexpr auto fields =
        json::fields(field("name", &R::name), field("permissions", &R::permissions).default_none(),
                     field("color", &R::color).default_none(), field("hoist", &R::hoist).default_none(),
                     field("mentionable", &R::mentionable).default_none());
};

template <>
struct json::RecordTable<m::RolePositionUpdate> {
    using R = m::RolePositionUpdate;
    static constexpr std::string_view name = "RolePositionUpdate";
    static constexpr auto fields = json::fields(field("id", &R::id), field("position", &R::position));
};

// In the array form the list may stop before parentId, so an id and a position are enough there.
// In the object form parentId gets no default from this table. lockPermissions is left out when
// false and reads back as the default.
template <>
struct json::RecordTable<oru::model::ChannelPositionUpdate> {
    using R = oru::model::ChannelPositionUpdate;
    static constexpr std::string_view name = "ChannelPositionUpdate";
    static constexpr auto fields = json::fields(
        field("id", &R::id), field("position", &R::position), field("parentId", &R::parent_id).array_may_end_before(),
        field("lockPermissions", &R::lock_permissions).or_default().skip_if_false());
};

// Kind and name are required. Of the optional keys nameAlign alone disappears when none; the
// others are written regardless, so the output always has the seven keys before it.
template <>
struct json::RecordTable<m::CreateChannelRequest> {
    using R = m::CreateChannelRequest;
    static constexpr std::string_view name = "CreateChannelRequest";
    static constexpr auto fields =
        json::fields(field("kind", &R::kind), field("name", &R::name), field("parentId", &R::parent_id).default_none(),
                     field("position", &R::position).default_none(), field("topic", &R::topic).default_none(),
                     field("voice", &R::voice).default_none(),
                     field("permissionOverwrites", &R::permission_overwrites).default_none(),
                     field("nameAlign", &R::name_align).default_none().skip_if_none());
};

// Each counter falls back by itself, so a partial object is accepted, while the written form
// always has all four keys.
template <>
struct json::RecordTable<m::Attention> {
    using R = m::Attention;
    static constexpr std::string_view name = "Attention";
    static constexpr auto fields =
        json::fields(field("mentions", &R::mentions).or_default(), field("dms", &R::dms).or_default(),
                     field("requests", &R::requests).or_default(), field("unread", &R::unread).or_default());
};

// Placed after the second group of tables, and after those of the invite and bot bodies above, for
// the same declaration-order reason as the first group.
ORU_JSON_DEFINE_RECORD(oru::model::CreateRoleRequest)
ORU_JSON_DEFINE_RECORD(oru::model::RolePositionUpdate)
ORU_JSON_DEFINE_RECORD(oru::model::ChannelPositionUpdate)
ORU_JSON_DEFINE_RECORD(oru::model::CreateChannelRequest)
ORU_JSON_DEFINE_RECORD(oru::model::Attention)
ORU_JSON_DEFINE_RECORD(oru::model::CreateInviteRequest)
ORU_JSON_DEFINE_RECORD(oru::model::CreateBotRequest)

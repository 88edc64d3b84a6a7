// Record tables of the role, guild, channel and report request bodies.

#include "oru/codec/rec_requests.hpp"

#include "oru/codec/rec_support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::UpdateRoleRequest> {
    using R = m::UpdateRoleRequest;
    static constexpr std::string_view name = "UpdateRoleRequest";
    static constexpr auto fields = json::fields(
        field("name", &R::name).default_none().skip_if_none(),
        field("permissions", &R::permissions).default_none().skip_if_none(),
        field("color", &R::color).default_none().skip_if_none(),
        field("hoist", &R::hoist).default_none().skip_if_none(),
        field("mentionable", &R::mentionable).default_none().skip_if_none(),
        field("position", &R::position).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::SetGuildNickRequest> {
    static constexpr std::string_view name = "SetGuildNickRequest";
    static constexpr auto fields = json::fields(field("nick", &m::SetGuildNickRequest::nick).default_none());
};

template <>
struct json::RecordTable<m::UpdateGuildRequest> {
    using R = m::UpdateGuildRequest;
    static constexpr std::string_view name = "UpdateGuildRequest";
    static constexpr auto fields = json::fields(
        field("name", &R::name).default_none().skip_if_none(),
        field("access", &R::access).default_none().skip_if_none(),
        field("description", &R::description),
        field("category", &R::category),
        field("locale", &R::locale),
        field("memberTags", &R::member_tags).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::UpdateChannelRequest> {
    using R = m::UpdateChannelRequest;
    static constexpr std::string_view name = "UpdateChannelRequest";
    static constexpr auto fields = json::fields(
        field("name", &R::name).default_none().skip_if_none(),
        field("parentId", &R::parent_id),
        field("position", &R::position).default_none().skip_if_none(),
        field("topic", &R::topic),
        field("voice", &R::voice).default_none().skip_if_none(),
        field("permissionOverwrites", &R::permission_overwrites).default_none().skip_if_none(),
        field("nameAlign", &R::name_align).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::ReasonRequest> {
    static constexpr std::string_view name = "ReasonRequest";
    static constexpr auto fields = json::fields(field("reason", &m::ReasonRequest::reason).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::CreateReportRequest> {
    using R = m::CreateReportRequest;
    static constexpr std::string_view name = "CreateReportRequest";
    static constexpr auto fields = json::fields(field("target", &R::target), field("reason", &R::reason),
                                                field("details", &R::details).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::UpdateReportRequest> {
    static constexpr std::string_view name = "UpdateReportRequest";
    static constexpr auto fields = json::fields(field("status", &m::UpdateReportRequest::status));
};

ORU_JSON_DEFINE_RECORD(oru::model::UpdateRoleRequest)
ORU_JSON_DEFINE_RECORD(oru::model::SetGuildNickRequest)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateGuildRequest)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateChannelRequest)
ORU_JSON_DEFINE_RECORD(oru::model::ReasonRequest)
ORU_JSON_DEFINE_RECORD(oru::model::CreateReportRequest)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateReportRequest)

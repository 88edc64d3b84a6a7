// Record tables of the report replies, and the readers and writers of the two
// records tagged by "kind".

#include "oru/codec/moderation/reports.hpp"

#include "oru/codec/common/field_lookups.hpp"
#include "oru/codec/common/field_names.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/tagged.hpp"

#include <array>

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::ReportTargetMessage> {
    using R = m::ReportTargetMessage;
    static constexpr std::string_view name = "variant ReportTarget::Message";
    static constexpr auto fields = json::fields(field("channelId", &R::channel_id), field("messageId", &R::message_id));
};

template <>
struct json::RecordTable<m::ReportTargetUser> {
    static constexpr std::string_view name = "variant ReportTarget::User";
    static constexpr auto fields = json::fields(field("userId", &m::ReportTargetUser::user_id));
};

template <>
struct json::RecordTable<m::ReportTargetGuild> {
    static constexpr std::string_view name = "variant ReportTarget::Guild";
    static constexpr auto fields = json::fields(field("guildId", &m::ReportTargetGuild::guild_id));
};

template <>
struct json::RecordTable<m::ReportedAttachment> {
    using R = m::ReportedAttachment;
    static constexpr std::string_view name = "ReportedAttachment";
    static constexpr auto fields = json::fields(field("id", &R::id), field("filename", &R::filename),
                                                field("contentType", &R::content_type), field("size", &R::size));
};

template <>
struct json::RecordTable<m::ReportSnapshotMessage> {
    using R = m::ReportSnapshotMessage;
    static constexpr std::string_view name = "variant ReportSnapshot::Message";
    static constexpr auto fields = json::fields(
        field("messageId", &R::message_id), field("content", &R::content), field("authorId", &R::author_id),
        field("authorUsername", &R::author_username),
        field("authorDisplayName", &R::author_display_name).default_none().skip_if_none(),
        field("attachments", &R::attachments).or_default().skip_if_empty(), field("createdAt", &R::created_at),
        field("editedAt", &R::edited_at).default_none().skip_if_none(), field("channelId", &R::channel_id),
        field("channelName", &R::channel_name).default_none().skip_if_none(),
        field("guildId", &R::guild_id).default_none().skip_if_none(),
        field("guildName", &R::guild_name).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::ReportSnapshotUser> {
    using R = m::ReportSnapshotUser;
    static constexpr std::string_view name = "variant ReportSnapshot::User";
    static constexpr auto fields = json::fields(field("userId", &R::user_id), field("username", &R::username),
                                                field("displayName", &R::display_name).default_none().skip_if_none(),
                                                field("bio", &R::bio).default_none().skip_if_none(),
                                                field("avatar", &R::avatar).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::ReportSnapshotGuild> {
    using R = m::ReportSnapshotGuild;
    static constexpr std::string_view name = "variant ReportSnapshot::Guild";
    static constexpr auto fields = json::fields(field("guildId", &R::guild_id), field("name", &R::name),
                                                field("icon", &R::icon).default_none().skip_if_none(),
                                                field("ownerId", &R::owner_id), field("memberCount", &R::member_count));
};

template <>
struct json::RecordTable<m::ReportCreated> {
    static constexpr std::string_view name = "ReportCreated";
    static constexpr auto fields = json::fields(field("id", &m::ReportCreated::id));
};

template <>
struct json::RecordTable<m::GuildReport> {
    using R = m::GuildReport;
    static constexpr std::string_view name = "GuildReport";
    static constexpr auto fields =
        json::fields(field("id", &R::id), field("target", &R::target), field("reason", &R::reason),
                     field("details", &R::details).default_none().skip_if_none(), field("snapshot", &R::snapshot),
                     field("status", &R::status), field("createdAt", &R::created_at),
                     field("resolvedAt", &R::resolved_at).default_none().skip_if_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::ReportTargetMessage)
ORU_JSON_DEFINE_RECORD(oru::model::ReportTargetUser)
ORU_JSON_DEFINE_RECORD(oru::model::ReportTargetGuild)
ORU_JSON_DEFINE_RECORD(oru::model::ReportedAttachment)
ORU_JSON_DEFINE_RECORD(oru::model::ReportSnapshotMessage)
ORU_JSON_DEFINE_RECORD(oru::model::ReportSnapshotUser)
ORU_JSON_DEFINE_RECORD(oru::model::ReportSnapshotGuild)
ORU_JSON_DEFINE_RECORD(oru::model::ReportCreated)
ORU_JSON_DEFINE_RECORD(oru::model::GuildReport)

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

ORU_JSON_DEFINE_RECORD(oru::model::CreateReportRequest)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateReportRequest)

namespace {

constexpr std::array<std::string_view, 4> kind_names = {"message", "user", "guild", "unknown"};
constexpr json::TagSpec target_tag{"kind", "internally tagged enum ReportTarget",
                                   json::NameTable{kind_names.data(), kind_names.size(), 3}, "ReportTarget::"};
constexpr json::TagSpec snapshot_tag{"kind", "internally tagged enum ReportSnapshot",
                                     json::NameTable{kind_names.data(), kind_names.size(), 3}, "ReportSnapshot::"};

}  // namespace

ORU_JSON_DEFINE_INTERNALLY_TAGGED(oru::model::ReportTarget, target_tag)
ORU_JSON_DEFINE_INTERNALLY_TAGGED(oru::model::ReportSnapshot, snapshot_tag)

std::size_t oru::codec::report_message_snapshot_field_from_name(std::string_view key) {
    return field_position_from_name<m::ReportSnapshotMessage>(key);
}
std::size_t oru::codec::report_user_snapshot_field_from_name(std::string_view key) {
    return field_position_from_name<m::ReportSnapshotUser>(key);
}
std::size_t oru::codec::report_guild_snapshot_field_from_name(std::string_view key) {
    return field_position_from_name<m::ReportSnapshotGuild>(key);
}

// Record tables of the audit log.

#include "oru/codec/moderation/audit_log.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::AuditTarget> {
    static constexpr std::string_view name = "AuditTarget";
    static constexpr auto fields = json::fields(field("kind", &m::AuditTarget::kind),
                                                field("id", &m::AuditTarget::id).default_none().skip_if_none(),
                                                field("name", &m::AuditTarget::name).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::AuditChange> {
    static constexpr std::string_view name = "AuditChange";
    static constexpr auto fields = json::fields(
        field("key", &m::AuditChange::key), field("target", &m::AuditChange::target).default_none().skip_if_none(),
        field("old", &m::AuditChange::old_value).default_none().skip_if_none().debug_as("old"),
        field("new", &m::AuditChange::new_value).default_none().skip_if_none().debug_as("new"));
};

template <>
struct json::RecordTable<m::AuditLogEntry> {
    using R = m::AuditLogEntry;
    static constexpr std::string_view name = "AuditLogEntry";
    static constexpr auto fields =
        json::fields(field("id", &R::id), field("at", &R::at), field("action", &R::action), field("group", &R::group),
                     field("actorId", &R::actor_id).default_none().skip_if_none(),
                     field("actorBot", &R::actor_bot).or_default().skip_if_false(),
                     field("targets", &R::targets).or_default(), field("changes", &R::changes).or_default(),
                     field("options", &R::options).with<oru::codec::JsonObjectMap>().or_default(),
                     field("reason", &R::reason).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::AuditLogPage> {
    using R = m::AuditLogPage;
    static constexpr std::string_view name = "AuditLogPage";
    static constexpr auto fields = json::fields(field("entries", &R::entries), field("users", &R::users).or_default(),
                                                field("hasMore", &R::has_more).or_default(),
                                                field("days", &R::days).or_default(m::default_audit_log_days));
};

ORU_JSON_DEFINE_RECORD(oru::model::AuditTarget)
ORU_JSON_DEFINE_RECORD(oru::model::AuditChange)
ORU_JSON_DEFINE_RECORD(oru::model::AuditLogEntry)
ORU_JSON_DEFINE_RECORD(oru::model::AuditLogPage)

template <>
struct json::RecordTable<m::AuditLogQuery> {
    using R = m::AuditLogQuery;
    static constexpr std::string_view name = "AuditLogQuery";
    static constexpr auto fields =
        json::fields(field("limit", &R::limit).default_none(), field("before", &R::before).default_none(),
                     field("user", &R::user).default_none(), field("group", &R::group).default_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::AuditLogQuery)

#pragma once

// A guild's audit log: pages of entries, each naming who did what to which targets
// and which properties changed.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/model/account/user.hpp"
#include "oru/wire/moderation.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/wire/guild.hpp"  // AuditGroup

namespace oru::model {

// One JSON value of any shape, held as its compact text with object keys in ascending
// byte order. Audit data is carried to the front end as the service sent it and is
// never interpreted here.
struct JsonText {
    std::string text;

    friend bool operator==(const JsonText&, const JsonText&) = default;
};

struct AuditTarget {
    AuditTargetKind kind = AuditTargetKind::unknown;
    std::optional<Snowflake> id;
    std::optional<std::string> name;

    friend bool operator==(const AuditTarget&, const AuditTarget&) = default;
};

// One changed property; `old_value` and `new_value` are the JSON values before and
// after (a JSON null reads as none).
struct AuditChange {
    std::string key;
    std::optional<AuditTarget> target;
    std::optional<JsonText> old_value;
    std::optional<JsonText> new_value;

    friend bool operator==(const AuditChange&, const AuditChange&) = default;
};

struct AuditLogEntry {
    std::string id;        // opaque; the query's "before" takes it to ask for older entries
    std::uint64_t at = 0;  // Unix milliseconds
    std::string action;    // "area.verb", carried unchanged
    AuditGroup group = AuditGroup::unknown;
    std::optional<Snowflake> actor_id;  // none when the service itself acted
    bool actor_bot = false;
    std::vector<AuditTarget> targets;
    std::vector<AuditChange> changes;
    std::map<std::string, JsonText> options;  // ascending byte order of the keys
    std::optional<std::string> reason;

    friend bool operator==(const AuditLogEntry&, const AuditLogEntry&) = default;
};

// The number of days of history the service keeps when a page does not say.
inline constexpr std::uint32_t default_audit_log_days = 90;

struct AuditLogPage {
    std::vector<AuditLogEntry> entries;
    std::vector<User> users;  // the users the entries name
    bool has_more = false;
    std::uint32_t days = default_audit_log_days;

    friend bool operator==(const AuditLogPage&, const AuditLogPage&) = default;
};

// A page request of the audit log (the front end's argument).
struct AuditLogQuery {
    std::optional<std::uint32_t> limit;
    std::optional<std::string> before;  // kept as text
    std::optional<Snowflake> user;
    std::optional<AuditGroup> group;

    friend bool operator==(const AuditLogQuery&, const AuditLogQuery&) = default;
};

}  // namespace oru::model

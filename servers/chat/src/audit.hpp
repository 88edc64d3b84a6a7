#pragma once

// The guild audit log: every moderation and settings route records what it did, by
// whom, to what; moderators read it back newest first.

#include "app.hpp"

#include "oru/model/moderation/audit_log.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oru::chat {

struct AuditRecord {
    std::string action;  // "area.verb"
    model::AuditGroup group = model::AuditGroup::unknown;
    std::vector<model::AuditTarget> targets;
    std::vector<model::AuditChange> changes;
    std::optional<std::string> reason;
    std::map<std::string, model::JsonText> options;  // details beside the targets, values as JSON text
};

// A target of the given kind; the user a "user" target names is what the log's user
// filter finds besides the actor.
model::AuditTarget audit_target(model::AuditTargetKind kind, model::Snowflake id,
                                std::optional<std::string> name = std::nullopt);
// A change of one property, the values given as JSON text (none: absent).
model::AuditChange audit_change(std::string key, std::optional<std::string> old_json,
                                std::optional<std::string> new_json);

// Records one entry in the guild's log.
void write_audit(App& app, model::Snowflake guild, std::optional<model::Snowflake> actor, AuditRecord record);
// One action on one target, with no changes listed.
void audit_action(App& app, model::Snowflake guild, model::Snowflake actor, std::string action, model::AuditGroup group,
                  model::AuditTarget target, std::optional<std::string> reason = std::nullopt);

void add_audit_routes(Router& r);

}  // namespace oru::chat

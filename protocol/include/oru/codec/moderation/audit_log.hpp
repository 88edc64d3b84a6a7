#pragma once

// A guild's audit log: pages of entries with their targets and changes. The values of
// a change and of an entry's options are carried as the service sent them.

#include "oru/codec/account/user.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/moderation/audit_log.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::AuditTarget)
ORU_JSON_DECLARE_RECORD(oru::model::AuditChange)
ORU_JSON_DECLARE_RECORD(oru::model::AuditLogEntry)
ORU_JSON_DECLARE_RECORD(oru::model::AuditLogPage)
ORU_JSON_DECLARE_RECORD(oru::model::AuditLogQuery)

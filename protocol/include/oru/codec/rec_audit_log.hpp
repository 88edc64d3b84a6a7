#pragma once

// A guild's audit log: pages of entries with their targets and changes. The values of
// a change and of an entry's options are carried as the service sent them.

#include "oru/codec/support.hpp"
#include "oru/codec/user.hpp"
#include "oru/json/record.hpp"
#include "oru/model/rec_audit_log.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::AuditTarget)
ORU_JSON_DECLARE_RECORD(oru::model::AuditChange)
ORU_JSON_DECLARE_RECORD(oru::model::AuditLogEntry)
ORU_JSON_DECLARE_RECORD(oru::model::AuditLogPage)

#pragma once

// Request bodies of the role, guild and channel calls, and of filing and settling a
// report. Edits write only what they change; a property that can be cleared is
// written as null to clear it.

#include "oru/codec/guild.hpp"
#include "oru/codec/rec_support.hpp"
#include "oru/codec/rest_reports.hpp"
#include "oru/codec/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/rec_reports.hpp"
#include "oru/model/rec_requests.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::UpdateRoleRequest)
ORU_JSON_DECLARE_RECORD(oru::model::SetGuildNickRequest)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateGuildRequest)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateChannelRequest)
ORU_JSON_DECLARE_RECORD(oru::model::ReasonRequest)
ORU_JSON_DECLARE_RECORD(oru::model::CreateReportRequest)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateReportRequest)

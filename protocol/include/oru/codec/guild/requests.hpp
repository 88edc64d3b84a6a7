#pragma once

// Request bodies of the role, guild and channel calls, and of filing and settling a
// report. Edits write only what they change; a property that can be cleared is
// written as null to clear it.

#include "oru/codec/common/support.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/moderation/reports.hpp"
#include "oru/json/patch.hpp"
#include "oru/json/record.hpp"
#include "oru/model/guild/requests.hpp"
#include "oru/model/moderation/reports.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::UpdateRoleRequest)
ORU_JSON_DECLARE_RECORD(oru::model::SetGuildNickRequest)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateGuildRequest)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateChannelRequest)
ORU_JSON_DECLARE_RECORD(oru::model::ReasonRequest)
ORU_JSON_DECLARE_RECORD(oru::model::CreateReportRequest)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateReportRequest)

// Records the front end passes as command arguments (read from value trees; the text
// and buffered forms come with the same tables).

ORU_JSON_DECLARE_RECORD(oru::model::SendGif)
ORU_JSON_DECLARE_RECORD(oru::model::CreateRoleRequest)
ORU_JSON_DECLARE_RECORD(oru::model::RolePositionUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::ChannelPositionUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::CreateChannelRequest)
ORU_JSON_DECLARE_RECORD(oru::model::CreatePollAnswer)
ORU_JSON_DECLARE_RECORD(oru::model::CreatePoll)
ORU_JSON_DECLARE_RECORD(oru::model::AuditLogQuery)
ORU_JSON_DECLARE_RECORD(oru::model::Attention)
ORU_JSON_DECLARE_RECORD(oru::model::CreateInviteRequest)
ORU_JSON_DECLARE_RECORD(oru::model::CreateBotRequest)

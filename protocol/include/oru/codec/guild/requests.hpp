#pragma once

// Request bodies of the role, guild and channel calls. Edits write only what they
// change; a property that can be cleared is written as null to clear it.

#include "oru/codec/common/support.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/patch.hpp"
#include "oru/json/record.hpp"
#include "oru/model/guild/requests.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::UpdateRoleRequest)
ORU_JSON_DECLARE_RECORD(oru::model::SetGuildNickRequest)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateGuildRequest)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateChannelRequest)
ORU_JSON_DECLARE_RECORD(oru::model::ReasonRequest)

// Records the front end passes as command arguments (read from value trees; the text
// and buffered forms come with the same tables).

ORU_JSON_DECLARE_RECORD(oru::model::CreateRoleRequest)
ORU_JSON_DECLARE_RECORD(oru::model::RolePositionUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::ChannelPositionUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::CreateChannelRequest)
ORU_JSON_DECLARE_RECORD(oru::model::Attention)
ORU_JSON_DECLARE_RECORD(oru::model::CreateInviteRequest)
ORU_JSON_DECLARE_RECORD(oru::model::CreateBotRequest)

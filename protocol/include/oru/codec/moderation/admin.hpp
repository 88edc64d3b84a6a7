#pragma once

// The administrator view: service overview, user accounts with sessions and last
// action, and guilds.

#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/record.hpp"
#include "oru/model/moderation/admin.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::AdminOverview)
ORU_JSON_DECLARE_RECORD(oru::model::AdminSession)
ORU_JSON_DECLARE_RECORD(oru::model::AdminAction)
ORU_JSON_DECLARE_RECORD(oru::model::AdminUser)
ORU_JSON_DECLARE_RECORD(oru::model::AdminGuild)

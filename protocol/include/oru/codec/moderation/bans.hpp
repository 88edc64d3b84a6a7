#pragma once

// One entry of a guild's ban list.

#include "oru/codec/account/user.hpp"
#include "oru/json/record.hpp"
#include "oru/model/moderation/bans.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::GuildBan)

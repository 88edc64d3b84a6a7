#pragma once

// One entry of a guild's ban list.

#include "oru/codec/user.hpp"
#include "oru/json/record.hpp"
#include "oru/model/rest_bans.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::GuildBan)

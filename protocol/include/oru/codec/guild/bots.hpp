#pragma once

// A guild's bots and the tokens issued for them.

#include "oru/codec/account/user.hpp"
#include "oru/json/record.hpp"
#include "oru/model/guild/bots.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::Bot)
ORU_JSON_DECLARE_RECORD(oru::model::GuildBots)
ORU_JSON_DECLARE_RECORD(oru::model::BotToken)

#pragma once

// The ready payload: "sessionId", "user" and "guilds" required; the status (online
// when absent), the direct conversations, relationships, blocked users and read
// states may be missing.

#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/record.hpp"
#include "oru/model/gateway/ready.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::Ready)

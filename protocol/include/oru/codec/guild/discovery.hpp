#pragma once

// The public guild directory, the user's own join requests and the requests that a
// guild's moderators see.

#include "oru/codec/account/user.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/guild/discovery.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::DiscoveryGuild)
ORU_JSON_DECLARE_RECORD(oru::model::DiscoveryPage)
ORU_JSON_DECLARE_RECORD(oru::model::JoinRequest)
ORU_JSON_DECLARE_RECORD(oru::model::GuildJoinRequest)
ORU_JSON_DECLARE_RECORD(oru::model::RequestJoinRequest)
ORU_JSON_DECLARE_RECORD(oru::model::DiscoveryQuery)

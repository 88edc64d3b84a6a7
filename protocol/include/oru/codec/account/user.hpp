#pragma once

// Users, members, roles, presence, relationships, direct-message channels and read
// states.

#include "oru/codec/account/settings.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/account/user.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::User)
ORU_JSON_DECLARE_RECORD(oru::model::Role)
ORU_JSON_DECLARE_RECORD(oru::model::Member)
ORU_JSON_DECLARE_RECORD(oru::model::GuildMember)
ORU_JSON_DECLARE_RECORD(oru::model::Device)
ORU_JSON_DECLARE_RECORD(oru::model::PresenceUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::Relationship)
ORU_JSON_DECLARE_RECORD(oru::model::DmChannel)
ORU_JSON_DECLARE_RECORD(oru::model::ReadState)

namespace oru::codec {

// The edit of the signed-in user's profile (its table is with the other account
// requests): each key left unchanged when absent, cleared by null, or set.
using UpdateMeRequest = model::UpdateMeRequest;

}  // namespace oru::codec

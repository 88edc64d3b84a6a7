#pragma once

// Links between guild members and accounts at an outside service, and the one-key
// {"userId"} body.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/account/linked_ids.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::LinkedId)
ORU_JSON_DECLARE_RECORD(oru::model::LinkedIds)
ORU_JSON_DECLARE_RECORD(oru::model::UserIdObject)

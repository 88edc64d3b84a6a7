#pragma once

// The signed-in user's plan tier and limits, and the limits of every tier.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/common/limits.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::TierLimits)
// Written for the front end with `directVoiceMaxMembers` left out when none.
ORU_JSON_DECLARE_RECORD(oru::model::MyEntitlements)

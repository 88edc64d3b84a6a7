#pragma once

// The signed-in user's plan tier and limits, and the limits of every tier.

#include "oru/codec/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/limits.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::TierLimits)
// Written for the front end with `directVoiceMaxMembers` left out when none.
ORU_JSON_DECLARE_RECORD(oru::model::MyEntitlements)

#pragma once

// The voice connection numbers sent to the front end as the "voiceStats" event. Every
// float that is not finite is written as null.

#include "oru/json/record.hpp"
#include "oru/model/voice/stats.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::ShareOutStats)
// `userId` is written only inside the list of incoming shares, and only when known.
ORU_JSON_DECLARE_RECORD(oru::model::StreamInStats)
ORU_JSON_DECLARE_RECORD(oru::model::DirectPairStats)
ORU_JSON_DECLARE_RECORD(oru::model::DirectLinkStats)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceStatsSample)

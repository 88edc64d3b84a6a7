#pragma once

// The audio settings as the front end sends them and the preferences file holds them:
// every key may be missing and takes its default; all eleven are always written. The
// gate is an object tagged by "mode" ({"mode":"manual","thresholdDb":-40.0}), or an
// array of the tag and the member's one field.

#include "oru/json/enum.hpp"
#include "oru/json/record.hpp"
#include "oru/model/voice/audio.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::GateManual)
ORU_JSON_DECLARE_RECORD(oru::model::GatePushToTalk)

template <>
struct oru::json::Codec<oru::model::GateSetting> {
    using T = model::GateSetting;
    ORU_JSON_CODEC_FUNCTIONS
};

ORU_JSON_DECLARE_RECORD(oru::model::AudioSettings)
ORU_JSON_DECLARE_RECORD(oru::model::AudioDevice)
ORU_JSON_DECLARE_RECORD(oru::model::AudioLevels)

#pragma once

// Voice states and stream descriptions.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/voice/voice.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::StreamInfo)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceState)

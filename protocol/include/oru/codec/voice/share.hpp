#pragma once

// Screen-share settings (source, kind and frame rate required; cap "auto", content
// "motion", no cursor and the application's sound by default), the shareable sources
// and the own share's state.

#include "oru/json/enum.hpp"
#include "oru/json/record.hpp"
#include "oru/model/voice/share.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::ShareSettings)
ORU_JSON_DECLARE_RECORD(oru::model::ShareSource)
ORU_JSON_DECLARE_RECORD(oru::model::ShareState)

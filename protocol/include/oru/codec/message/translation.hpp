#pragma once

// Translations and the translation settings; written back to the front end with the
// keys that are none left out.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/message/translation.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::Translation)
ORU_JSON_DECLARE_RECORD(oru::model::TranslationSettings)

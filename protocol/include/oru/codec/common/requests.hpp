/*
 * Declares a JSON record codec for each request body and holds no logic of its own. Including
 * support.hpp makes the codecs of the model's shared value types, such as decimal-string ids,
 * visible alongside them.
 */
#pragma once

// The small request bodies of account, friend and guild commands and of the voice,
// translation and peer-to-peer requests.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/common/requests.hpp"

// These lines stand outside any namespace, so each type is named in full from oru::model; a body
// added here needs its model type declared by an include above.
ORU_JSON_DECLARE_RECORD(oru::model::UsernameBody)
ORU_JSON_DECLARE_RECORD(oru::model::OpenDmBody)
ORU_JSON_DECLARE_RECORD(oru::model::NameBody)
ORU_JSON_DECLARE_RECORD(oru::model::PasswordBody)
ORU_JSON_DECLARE_RECORD(oru::model::UsernamePasswordBody)
ORU_JSON_DECLARE_RECORD(oru::model::TransferBody)
ORU_JSON_DECLARE_RECORD(oru::model::TranslateRequest)
ORU_JSON_DECLARE_RECORD(oru::model::TranslationSettingsPatch)
ORU_JSON_DECLARE_RECORD(oru::model::TranslationConsent)
ORU_JSON_DECLARE_RECORD(oru::model::SetPlanRequest)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceJoinRequest)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceMoveRequest)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceModerationRequest)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceStatePatch)
ORU_JSON_DECLARE_RECORD(oru::model::P2pShareRequest)
ORU_JSON_DECLARE_RECORD(oru::model::P2pWatchRequest)

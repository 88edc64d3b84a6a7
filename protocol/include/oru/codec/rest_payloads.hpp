#pragma once

// Front-end payloads (cameras, notifications, poll and reaction updates), the small
// request bodies of account, friend and guild commands and of the voice, translation
// and peer-to-peer requests.

#include "oru/codec/message.hpp"
#include "oru/codec/support.hpp"
#include "oru/codec/user.hpp"
#include "oru/json/record.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/rest_payloads.hpp"
#include "oru/model/rest_request_bodies.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::CameraDevice)
ORU_JSON_DECLARE_RECORD(oru::model::CameraState)
ORU_JSON_DECLARE_RECORD(oru::model::NotificationPayload)
ORU_JSON_DECLARE_RECORD(oru::model::PollUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::ReactionsUpdate)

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
ORU_JSON_DECLARE_RECORD(oru::model::P2pShareRequest)
ORU_JSON_DECLARE_RECORD(oru::model::P2pWatchRequest)

namespace oru::codec {

// The user's keys written into an object the caller has opened and will close (the
// signed-in session adds its own keys after them).
void write_user_fields_json(json::Writer& w, const model::User& user);

}  // namespace oru::codec

#pragma once

// Front-end payloads (cameras, notifications, poll and reaction updates).

#include "oru/codec/account/user.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/record.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/shell/payloads.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::CameraDevice)
ORU_JSON_DECLARE_RECORD(oru::model::CameraState)
ORU_JSON_DECLARE_RECORD(oru::model::NotificationPayload)
ORU_JSON_DECLARE_RECORD(oru::model::PollUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::ReactionsUpdate)

namespace oru::codec {

// The user's keys written into an object the caller has opened and will close (the
// signed-in session adds its own keys after them).
void write_user_fields_json(json::Writer& w, const model::User& user);

}  // namespace oru::codec

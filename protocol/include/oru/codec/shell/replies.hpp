#pragma once

// The shell's own reply records and window-event payloads.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/shell/replies.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::EmailVerificationState)
ORU_JSON_DECLARE_RECORD(oru::model::PasswordResetState)
ORU_JSON_DECLARE_RECORD(oru::model::MessageQueued)
ORU_JSON_DECLARE_RECORD(oru::model::ShareResult)
ORU_JSON_DECLARE_RECORD(oru::model::OsPermissions)
ORU_JSON_DECLARE_RECORD(oru::model::ShellCapabilities)
ORU_JSON_DECLARE_RECORD(oru::model::StreamVisibility)
ORU_JSON_DECLARE_RECORD(oru::model::InlineVideoSize)
ORU_JSON_DECLARE_RECORD(oru::model::StreamVolume)
ORU_JSON_DECLARE_RECORD(oru::model::OverlaySpeaking)
ORU_JSON_DECLARE_RECORD(oru::model::OverlayPlaced)
ORU_JSON_DECLARE_RECORD(oru::model::RoomCamera)
ORU_JSON_DECLARE_RECORD(oru::model::P2pWatchEnded)

namespace oru::codec {

// {"kind":"joined"} or {"kind":"otherDeviceInRoom","otherDevice":"mobile"}.
void write_voice_join_outcome(json::Writer& w, const model::VoiceJoinOutcome& outcome);

// {"view","people","speaking","placing","align"}; `view` and `people` as stored (an
// object's keys in ascending order).
void write_overlay_state(json::Writer& w, const model::OverlayState& state);

}  // namespace oru::codec

#pragma once

// Records the desktop shell writes: where a deep link points ({"kind", ...}), the
// updater's status, and a local ICE candidate for the media server's signalling.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/shell/shell.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::DeepLinkChannel)
ORU_JSON_DECLARE_RECORD(oru::model::DeepLinkDm)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateStatus)
ORU_JSON_DECLARE_RECORD(oru::model::IceCandidateJson)
ORU_JSON_DECLARE_RECORD(oru::model::KeybindSpec)
ORU_JSON_DECLARE_RECORD(oru::model::InlineRect)
ORU_JSON_DECLARE_RECORD(oru::model::InlineTile)

// Tagged by "kind": "channel", "dm" or "friendRequests"; written with the kind first
// and `messageId` null when none.
template <>
struct oru::json::Codec<oru::model::DeepLinkTarget> {
    using T = model::DeepLinkTarget;
    ORU_JSON_CODEC_FUNCTIONS
};

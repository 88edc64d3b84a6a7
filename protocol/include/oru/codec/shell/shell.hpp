#pragma once

// Records the desktop shell writes: where a deep link points ({"kind", ...}), the
// updater's status, and a local ICE candidate for the media server's signalling.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/json/value.hpp"
#include "oru/model/shell/shell.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::DeepLinkChannel)
ORU_JSON_DECLARE_RECORD(oru::model::DeepLinkDm)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateStatus)
ORU_JSON_DECLARE_RECORD(oru::model::IceCandidateJson)
ORU_JSON_DECLARE_RECORD(oru::model::PttBinding)
// Its diagnostic form names tiles in log lines.
ORU_JSON_DECLARE_RECORD(oru::model::VideoKey)
ORU_JSON_DECLARE_RECORD(oru::model::KeybindSpec)
ORU_JSON_DECLARE_RECORD(oru::model::InlineRect)
ORU_JSON_DECLARE_RECORD(oru::model::InlineTile)
ORU_JSON_DECLARE_RECORD(oru::model::ViewerCamera)

namespace oru::codec {

// The in-game overlay's configuration from the front end. `view` is the overlay
// page's own state, carried unread.
struct OverlayConfig {
    bool enabled = false;
    model::ShowWhen show_when = model::ShowWhen::fullscreen;
    model::Anchor anchor = model::Anchor::topLeft;
    double x = 0;
    double y = 0;
    model::Size size = model::Size::small;
    bool capture = false;
    json::Value view;

    friend bool operator==(const OverlayConfig&, const OverlayConfig&) = default;
};

}  // namespace oru::codec

ORU_JSON_DECLARE_RECORD(oru::codec::OverlayConfig)

// Tagged by "kind": "channel", "dm" or "friendRequests"; written with the kind first
// and `messageId` null when none.
template <>
struct oru::json::Codec<oru::model::DeepLinkTarget> {
    using T = model::DeepLinkTarget;
    ORU_JSON_CODEC_FUNCTIONS
};

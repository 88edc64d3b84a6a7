#pragma once

// The enumerations of screen shares, cameras, the microphone gate and the media
// engine's statistics records, with their wire names.

#include "oru/wire/enum_info.hpp"

// What a screen share favours: smooth motion or sharp detail.
ORU_WIRE_ENUM(oru::model, ShareContent, ORU_NO_CATCH_ALL,
              (motion, detail),
              ("motion", "detail"))

// What a screen share captures.
ORU_WIRE_ENUM(oru::model, ShareSourceKind, ORU_NO_CATCH_ALL,
              (screen, window),
              ("screen", "window"))

// The camera quality the camera commands take.
ORU_WIRE_ENUM(oru::model, CameraResolution, ORU_NO_CATCH_ALL,
              (p360, p720, p1080),
              ("360p", "720p", "1080p"))

// The "mode" tag of the microphone gate's setting.
ORU_WIRE_ENUM(oru::model, GateMode, ORU_NO_CATCH_ALL,
              (automatic, manual, pushToTalk),
              ("auto", "manual", "pushToTalk"))

// The "type" tag of a statistics record of the media engine.
ORU_WIRE_ENUM(oru::model, RtcStatsType, ORU_NO_CATCH_ALL,
              (codec, inboundRtp, outboundRtp, remoteInboundRtp, remoteOutboundRtp, mediaSource, mediaPlayout,
               peerConnection, dataChannel, transport, candidatePair, localCandidate, remoteCandidate, certificate,
               stream, track),
              ("codec", "inbound-rtp", "outbound-rtp", "remote-inbound-rtp", "remote-outbound-rtp", "media-source",
               "media-playout", "peer-connection", "data-channel", "transport", "candidate-pair", "local-candidate",
               "remote-candidate", "certificate", "stream", "track"))

#pragma once

// The enumerations of screen shares, cameras, the microphone gate and the media
// engine's statistics records, with their wire names.

#include "oru/wire/enum_info.hpp"

// What a screen share favours: smooth motion or sharp detail.
ORU_WIRE_ENUM(oru::model, ShareContent, ORU_NO_CATCH_ALL, (motion, detail), ("motion", "detail"))

// What a screen share captures.
ORU_WIRE_ENUM(oru::model, ShareSourceKind, ORU_NO_CATCH_ALL, (screen, window), ("screen", "window"))

// The camera quality the camera commands take.
ORU_WIRE_ENUM(oru::model, CameraResolution, ORU_NO_CATCH_ALL, (p360, p720, p1080), ("360p", "720p", "1080p"))

// The "mode" tag of the microphone gate's setting.
ORU_WIRE_ENUM(oru::model, GateMode, ORU_NO_CATCH_ALL, (automatic, manual, pushToTalk), ("auto", "manual", "pushToTalk"))

// The "type" tag of a statistics record of the media engine.
ORU_WIRE_ENUM(oru::model, RtcStatsType, ORU_NO_CATCH_ALL,
              (codec, inboundRtp, outboundRtp, remoteInboundRtp, remoteOutboundRtp, mediaSource, mediaPlayout,
               peerConnection, dataChannel, transport, candidatePair, localCandidate, remoteCandidate, certificate,
               stream, track),
              ("codec", "inbound-rtp", "outbound-rtp", "remote-inbound-rtp", "remote-outbound-rtp", "media-source",
               "media-playout", "peer-connection", "data-channel", "transport", "candidate-pair", "local-candidate",
               "remote-candidate", "certificate", "stream", "track"))

// The enumerations inside the statistics records, by their fixed lower-case names.
ORU_WIRE_ENUM(oru::model, DtlsTransportState, ORU_NO_CATCH_ALL, (new_, connecting, connected, closed, failed),
              ("new", "connecting", "connected", "closed", "failed"))

ORU_WIRE_ENUM(oru::model, IceTransportState, ORU_NO_CATCH_ALL,
              (new_, checking, connected, completed, disconnected, failed, closed),
              ("new", "checking", "connected", "completed", "disconnected", "failed", "closed"))

ORU_WIRE_ENUM(oru::model, DtlsRole, ORU_NO_CATCH_ALL, (client, server, unknown), ("client", "server", "unknown"))

ORU_WIRE_ENUM(oru::model, IceCandidatePairState, ORU_NO_CATCH_ALL, (frozen, waiting, inProgress, failed, succeeded),
              ("frozen", "waiting", "in-progress", "failed", "succeeded"))

ORU_WIRE_ENUM(oru::model, IceCandidateType, ORU_NO_CATCH_ALL, (host, srflx, prflx, relay),
              ("host", "srflx", "prflx", "relay"))

ORU_WIRE_ENUM(oru::model, IceServerTransportProtocol, ORU_NO_CATCH_ALL, (udp, tcp, tls), ("udp", "tcp", "tls"))

ORU_WIRE_ENUM(oru::model, IceTcpCandidateType, ORU_NO_CATCH_ALL, (active, passive, so), ("active", "passive", "so"))

ORU_WIRE_ENUM(oru::model, QualityLimitationReason, ORU_NO_CATCH_ALL, (none, cpu, bandwidth, other),
              ("none", "cpu", "bandwidth", "other"))

ORU_WIRE_ENUM(oru::model, DataChannelState, ORU_NO_CATCH_ALL, (connecting, open, closing, closed),
              ("connecting", "open", "closing", "closed"))

ORU_WIRE_ENUM(oru::model, IceRole, ORU_NO_CATCH_ALL, (unknown, controlling, controlled),
              ("unknown", "controlling", "controlled"))

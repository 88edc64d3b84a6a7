/*
 * Makes the grant and statistics types of the model usable as JSON records, alongside the
 * identifier, permission and voice state codecs its includes bring in.
 */
#pragma once

// The voice grants (media room join, direct voice, peer-to-peer shares) and a voice
// channel's statistics.

#include "oru/codec/common/support.hpp"
#include "oru/codec/voice/voice.hpp"
#include "oru/json/record.hpp"
#include "oru/model/voice/grants.hpp"
#include "oru/model/voice/stats.hpp"

// Codec has no general definition, so a list or optional of these types compiles only where their
// declarations here come first.
ORU_JSON_DECLARE_RECORD(oru::model::IceServer)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceGrants)
ORU_JSON_DECLARE_RECORD(oru::model::DirectPair)
ORU_JSON_DECLARE_RECORD(oru::model::DirectVoiceJoin)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceJoinResponse)
ORU_JSON_DECLARE_RECORD(oru::model::DirectVoiceRoom)
ORU_JSON_DECLARE_RECORD(oru::model::RegionInfo)
ORU_JSON_DECLARE_RECORD(oru::model::RegionsResponse)
ORU_JSON_DECLARE_RECORD(oru::model::P2pStreamResponse)
ORU_JSON_DECLARE_RECORD(oru::model::P2pWatchResponse)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceStatsNumbers)
ORU_JSON_DECLARE_RECORD(oru::model::MemberVoiceStats)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceRoomStats)

#pragma once

// The state the front end loads and the client events that keep it current: the
// client snapshot with its session, connection and voice status, voice notices,
// playback volumes and join-request updates.

#include <map>

#include "oru/codec/account/user.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/record.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/shell/snapshot.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::ConnectionStatus)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceStatus)
ORU_JSON_DECLARE_RECORD(oru::model::UserVolumes)
ORU_JSON_DECLARE_RECORD(oru::model::JoinRequestUpdate)

namespace oru::codec {

// The signed-in user's keys, as the user writer writes them, followed by "serverUrl".
void session_info_to_json(json::Writer& w, const model::SessionInfo& v);

// The whole client state: "me" (null when no one is signed in), "entitlements" only
// when the client holds them, then the guilds, connection, voice, status, direct
// conversations, relationships, read states and join-request updates, always.
void client_snapshot_to_json(json::Writer& w, const model::ClientSnapshot& v);

// A voice notice tagged by "kind", followed by the notice's own keys.
void voice_notice_to_json(json::Writer& w, const model::VoiceNotice& v);

// The playback volumes of each user, keyed by user id in ascending numeric order.
using UserVolumesById = SnowflakeMapOf<json::Codec<model::UserVolumes>, model::UserVolumes>;

}  // namespace oru::codec

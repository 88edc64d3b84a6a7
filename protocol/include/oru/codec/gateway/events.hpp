#pragma once

// Gateway dispatch events as the front end receives them: {"t": the event name,
// "d": the payload}, and the payload records no other domain describes.

#include "oru/codec/account/linked_ids.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/json/record.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/gateway/events.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::MessageDelete)
ORU_JSON_DECLARE_RECORD(oru::model::ChannelDelete)
ORU_JSON_DECLARE_RECORD(oru::model::GuildMemberRemove)
ORU_JSON_DECLARE_RECORD(oru::model::TypingStart)
ORU_JSON_DECLARE_RECORD(oru::model::GuildRoleDelete)
ORU_JSON_DECLARE_RECORD(oru::model::DmDelete)
ORU_JSON_DECLARE_RECORD(oru::model::GuildDelete)
ORU_JSON_DECLARE_RECORD(oru::model::JoinRequestCount)
ORU_JSON_DECLARE_RECORD(oru::model::Nudge)
ORU_JSON_DECLARE_RECORD(oru::model::GuildTagUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::GuildEmojisUpdate)
ORU_JSON_DECLARE_RECORD(oru::model::MessageReaction)
ORU_JSON_DECLARE_RECORD(oru::model::MessageReactionRemoveAll)
ORU_JSON_DECLARE_RECORD(oru::model::MessageReactionRemoveEmoji)
ORU_JSON_DECLARE_RECORD(oru::model::MessagePollVote)
ORU_JSON_DECLARE_RECORD(oru::model::AttachmentTranscript)
ORU_JSON_DECLARE_RECORD(oru::model::P2pSignal)
ORU_JSON_DECLARE_RECORD(oru::model::DirectSignal)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceRoomReset)

namespace oru::codec {

// The text of the one event that cannot be written.
inline constexpr std::string_view unknown_event_error = "the enum variant Event::Unknown cannot be serialized";

// Appends {"t":name,"d":payload}. An event of the Unknown variant (a name this client
// did not recognise) fails with unknown_event_error and writes nothing.
[[nodiscard]] json::Result<void> event_to_json(json::Writer& w, const model::Event& event);

// The emoji of a reaction event: {"id","name"} for a guild's emoji, {"name"} for a
// Unicode emoji.
void reaction_emoji_to_json(json::Writer& w, const model::ReactionEmoji& emoji);

}  // namespace oru::codec

#pragma once

// Who is in which voice channel. A voice connection starts with a join grant and
// ends when the media server reports that its participant left for good, when the
// account joins from elsewhere, or when a moderator disconnects it. Nothing of it is
// kept across a restart: connections do not outlive the process.

#include "oru/model/common/ids.hpp"
#include "oru/model/voice/stats.hpp"
#include "oru/model/voice/voice.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oru::chat {

class App;

struct VoiceConnection {
    model::VoiceState state;  // `connection_id` and `channel_id` always set
    std::string token_hash;   // the sign-in that joined
    std::uint64_t joined_ms = 0;
    std::optional<model::VoiceStatsNumbers> stats;  // the last numbers its client reported
    std::uint64_t stats_at_ms = 0;
};

struct VoiceRegistry {
    std::map<std::uint64_t, VoiceConnection> connections;  // by connection id
    // The server mute and deafen a moderator set, by (guild, user); kept across joins.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<bool, bool>> server_flags;
    // When each channel with people in it was first joined.
    std::map<std::uint64_t, std::uint64_t> live_since_ms;

    // The user's connection (one per user); nullptr when none.
    VoiceConnection* of_user(model::Snowflake user);
};

// The voice states of a guild, for its snapshot.
std::vector<model::VoiceState> guild_voice_states(App& app, model::Snowflake guild);
// Tells the guild's members the state.
void publish_voice_state(App& app, const model::VoiceState& state);
// Ends a connection and tells the guild (no channel; `moved_by` when a moderator did it).
void end_voice_connection(App& app, std::uint64_t connection_id, std::optional<model::Snowflake> moved_by = {});
// Ends the user's connection in a guild they no longer belong to, or in a deleted channel.
void end_voice_in_guild(App& app, model::Snowflake guild, model::Snowflake user);
void end_voice_in_channel(App& app, model::Snowflake channel);

}  // namespace oru::chat

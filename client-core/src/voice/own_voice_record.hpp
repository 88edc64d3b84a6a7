#pragma once

// Which record of the store is this device's voice connection: the voice session's
// checks of the held channel and the direct share's wait for its state both ask it.

#include <optional>

#include "oru/client_core/store.hpp"
#include "oru/client_core/voice_session.hpp"

namespace oru::client_core {

// The user's desktop record of this device in that channel: the current connection's
// when it is known and listed, else the first there that names no connection or (while
// no connection is known) an earlier one of this device. An earlier connection's record
// is never taken while the current one is known: it is the one a rejoin replaced, and
// its server mute, deafen and share are not the current one's. `this_connection_only`
// (a join's end) takes only the current connection's record, or one naming none when
// the grant named no connection. The account's other desktop is never taken.
[[nodiscard]] std::optional<model::VoiceState> find_own_voice_record(const Store& store, const VoiceSessionState& s,
                                                                     model::Snowflake me, GuildChannel where,
                                                                     bool this_connection_only);

// Whether a voice state of the user's desktop is this device's connection as the lookup
// above sees it: a state naming no connection is (the service may leave the name out);
// while the current connection is known, of those naming one only its own is, since an
// earlier one is the connection a rejoin replaced and any other is the account's other
// desktop; before one is known, an earlier one of this device is too.
[[nodiscard]] inline bool is_this_connections_state(const VoiceSessionState& s, const model::VoiceState& state) {
    if (!state.connection_id) return true;
    if (s.connection_id) return state.connection_id == s.connection_id;
    return s.is_own_connection(state.connection_id->value);
}

}  // namespace oru::client_core

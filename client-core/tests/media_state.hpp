#pragma once

// Tests only: the voice owner's records, for arranging a state no operation makes
// quickly (a call joined, a session half open, a rejoin due) and reading one no
// operation tells. On the client's strand, checked as the voice code's own reach is.

#include <source_location>

#include "../src/parts/media_access.hpp"

namespace oru::test {

inline client_core::VoiceMedia& media_state(client_core::Client& client,
                                            std::source_location where = std::source_location::current()) {
    return client_core::voice_media(client, where);
}

inline client_core::VoiceSessionState& session_state(const client_core::VoiceSession& session,
                                                     std::source_location where = std::source_location::current()) {
    return client_core::session_state(session, where);
}

// Whether a direct share's start or change waits its announce turn, and how many
// leaves, joins and switches wait to go ahead of it; on the strand.
inline bool announce_waiting(const client_core::VoiceSession& session) {
    return client_core::MediaAccess::announce_waiting(session);
}
inline int preempting_waiting(const client_core::VoiceSession& session) {
    return client_core::MediaAccess::preempting_waiting(session);
}

}  // namespace oru::test

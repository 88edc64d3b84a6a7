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

}  // namespace oru::test

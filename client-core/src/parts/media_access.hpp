#pragma once

// The voice owner's records for the code of this library that keeps them: the voice
// session with its share and camera, the direct call and the peer-to-peer share code.
// Other modules see none of it: they use the client's and the session's operations.

#include <algorithm>
#include <source_location>

#include "oru/client_core/client.hpp"
#include "oru/client_core/parts/media_part.hpp"
#include "oru/client_core/voice_session.hpp"

namespace oru::client_core {

// The one door to the records, named friend of the classes that hold them.
struct MediaAccess {
    static VoiceMedia& of(Client& client, std::source_location where) { return client.media(where); }
    static VoiceMedia& of(MediaPart& part, std::source_location where) { return part.media(where); }
    static VoiceMedia& of(const VoiceSession& session, std::source_location where) { return session.media(where); }
    // Unchecked, for the moments no other thread can reach the client (see
    // `MediaPart::media_unshared`).
    static VoiceMedia& unshared(Client& client) { return client.media_.media_unshared(); }
    static VoiceMedia& unshared(MediaPart& part) { return part.media_unshared(); }
    // Whether a session is signed in, read without copying its handles.
    static bool signed_in(const Client& client) { return client.session_.current_generation().has_value(); }
    // Whether a direct share's announce waits its turn now, and how many leaves, joins
    // and switches wait to go ahead of it (tests wait for those moments).
    static bool announce_waiting(const VoiceSession& session) {
        session.check_strand();
        return session.announce_waiter_ != nullptr;
    }
    static int preempting_waiting(const VoiceSession& session) {
        session.check_strand();
        return static_cast<int>(std::count_if(session.turn_waiters_.begin(), session.turn_waiters_.end(),
                                              [](const auto* waiter) { return waiter->ending; }));
    }
};

// On the client's strand only: a caller elsewhere ends the program, naming its place.
[[nodiscard]] inline VoiceMedia& voice_media(Client& client,
                                             std::source_location where = std::source_location::current()) {
    return MediaAccess::of(client, where);
}
// Through the client the session is installed in (none: the program ends).
[[nodiscard]] inline VoiceMedia& voice_media(const VoiceSession& session,
                                             std::source_location where = std::source_location::current()) {
    return MediaAccess::of(session, where);
}
[[nodiscard]] inline VoiceSessionState& session_state(const VoiceSession& session,
                                                      std::source_location where = std::source_location::current()) {
    return MediaAccess::of(session, where).session;
}

}  // namespace oru::client_core

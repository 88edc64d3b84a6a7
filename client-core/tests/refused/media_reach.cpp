// Code outside the voice owner must not reach its records: each case is compiled on
// its own (ORU_REFUSED_CASE) against the public headers and must fail because the
// accessor is private. Case 0, the operations that are offered, must compile, so a
// failure is the check and not the setup. CTest runs them.

#include "oru/client_core/client.hpp"
#include "oru/client_core/voice_session.hpp"

namespace oru::client_core {

void reach(Client& client, VoiceSession& session) {
#if ORU_REFUSED_CASE == 1  // the client's records
    (void)client.media().voice.ptt_pressed;
#elif ORU_REFUSED_CASE == 2  // the session's state
    (void)session.session_state().channel;
#elif ORU_REFUSED_CASE == 3  // every record through the session
    (void)session.media().local_share;
#else
    (void)client.audio_engine();
    (void)session.holds_voice();
#endif
}

}  // namespace oru::client_core

#pragma once

// The library's field trials as the factory gives them: zero playout delay and the
// DTLS-in-ICE handshake when asked for, and always the send side's pacing and
// congestion control on the library's worker thread. By default each connection
// runs those on two threads of its own, and a voice call's packet every 10 ms woke
// both (the pacer once, the send controller for each packet added and each packet
// sent): about 480 wake-ups a second per client. On the worker thread, which already
// wakes for every packet received, a client in a call wakes about 400 times a
// second less and spends 1-1.5 % of a core less.

#include <memory>

#include "api/field_trials_view.h"

namespace oru::media_bridge {

std::unique_ptr<webrtc::FieldTrialsView> make_field_trials(bool zero_playout_delay, bool enable_warp);

}  // namespace oru::media_bridge

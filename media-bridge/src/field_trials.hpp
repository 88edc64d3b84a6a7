#pragma once

// The library's field trials as the factory gives them: zero playout delay and the
// DTLS-in-ICE handshake when asked for, and always the send side's pacing and
// congestion control on the library's worker thread. By default each connection
// runs those on two threads of its own, and a voice call's packet every 10 ms woke
// both: the pacer once per packet, the send controller for each packet added, each
// packet sent and its periodic updates (about 500 wake-ups a second per client in
// all). The worker thread already wakes for every packet received.

#include <memory>

#include "api/field_trials_view.h"

namespace oru::media_bridge {

[[nodiscard]] std::unique_ptr<webrtc::FieldTrialsView> make_field_trials(bool zero_playout_delay, bool enable_warp);

}  // namespace oru::media_bridge

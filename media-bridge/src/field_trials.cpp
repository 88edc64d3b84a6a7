/*
 * Joins name/value/ pairs into one string, each closed by its own slash so the next can simply be
 * appended, and has the library parse it.
 */
#include "field_trials.hpp"

#include <string>

#include "api/field_trials.h"

namespace oru::media_bridge {

std::unique_ptr<webrtc::FieldTrialsView> make_field_trials(bool zero_playout_delay, bool enable_warp) {
    std::string trials = "WebRTC-SendPacketsOnWorkerThread/Enabled/";
    if (zero_playout_delay) trials += "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/";
    if (enable_warp) trials += "WebRTC-IceHandshakeDtls/Enabled/";
    return webrtc::FieldTrials::CreateNoGlobal(trials);
}

}  // namespace oru::media_bridge

// The field trials the factory gives the library: the two the program switches on,
// exact keys only, and the send side kept on the worker thread whatever the switches.

#include <gtest/gtest.h>

#include <string>

#include "field_trials.hpp"

namespace {

struct FactoryTrialCase {
    bool zero_playout_delay;
    bool enable_warp;
    const char* key;
    const char* answer;
};

TEST(FieldTrials, TheFactoryAnswersItsOwnTrialsByExactKeyAndNoOthers) {
    const FactoryTrialCase cases[] = {
        {true, true, "WebRTC-ForcePlayoutDelay", "min_ms:0,max_ms:0"},
        {true, true, "WebRTC-IceHandshakeDtls", "Enabled"},
        {false, true, "WebRTC-ForcePlayoutDelay", ""},
        {false, true, "WebRTC-IceHandshakeDtls", "Enabled"},
        {true, false, "WebRTC-IceHandshakeDtls", ""},
        {true, true, "webrtc-icehandshakedtls", ""},
        {true, true, "WebRTC-IceHandshakeDtlsX", ""},
        {true, true, "WebRTC-IceHandshake", ""},
        {true, true, "WebRTC-Pacer-BlockAudio", ""},
        {false, false, "WebRTC-ForcePlayoutDelay", ""},
        {false, false, "WebRTC-SendPacketsOnWorkerThread", "Enabled"},
        {false, true, "WebRTC-SendPacketsOnWorkerThread", "Enabled"},
        {true, true, "WebRTC-SendPacketsOnWorkerThread", "Enabled"},
    };
    for (const auto& c : cases) {
        const auto trials = oru::media_bridge::make_field_trials(c.zero_playout_delay, c.enable_warp);
        EXPECT_EQ(trials->Lookup(c.key), c.answer)
            << c.key << " with zero playout delay " << c.zero_playout_delay << ", warp " << c.enable_warp;
    }
}

}  // namespace

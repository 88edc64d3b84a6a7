#pragma once
// An in-process NVENC runtime: the published function list, backed by x264, so what
// the encoder delivers is real H.264.

#include <cstdint>
#include <vector>

#include "oru/video_codecs/nvenc.hpp"

namespace oru::video_codecs::testing {

struct FakeNvenc {
    std::uint32_t max_version = 177;  // 11.1
    NVENCSTATUS open_status = NV_ENC_SUCCESS;
    bool offers_h264 = true;
    int max_level = 51;
    int fail_encodes = 0;                              // the next N encodes fail
    int fail_reconfigures = 0;                         // the next N reconfigurations fail
    std::vector<std::uint32_t> reconfigured_bitrates;  // accepted ones
    NV_ENC_CONFIG last_config{};
    NV_ENC_INITIALIZE_PARAMS last_init{};
    int open_sessions = 0;
};

// Installs the fake as the runtime (forgetting the process's earlier one) and resets it.
FakeNvenc& install_fake_nvenc();
// Back to the driver's runtime.
void remove_fake_nvenc();

}  // namespace oru::video_codecs::testing

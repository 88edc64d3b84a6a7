#pragma once
// An in-process NVENC runtime: the published function list, backed by x264, so what
// the encoder delivers is real H.264; with it, the Direct3D 11 layer of texture input, whose
// textures the runtime registers and reads.

#include <cstdint>
#include <vector>

#include "oru/video_codecs/d3d11_api.hpp"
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
    NV_ENC_PIC_PARAMS last_picture{};

    // Texture input.
    int refuse_texture = -1;  // the index (in `textures`) of the creation to refuse
    d3d11::HRESULT refuse_status = d3d11::E_INVALIDARG;
    int fail_staging_maps = 0;  // the next N maps of a texture for writing fail
    int fail_maps = 0;          // the next N nvEncMapInputResource calls fail
    NVENCSTATUS register_status = NV_ENC_SUCCESS;
    std::vector<d3d11::Texture2DDesc> textures;  // every creation asked for, refused ones too
    int live_textures = 0;
    int registered = 0;  // resources registered and not unregistered
    int mapped = 0;      // resources mapped and not unmapped
    // A texture copied or registered while mapped for writing, a resource mapped twice, or
    // one unregistered or left behind while mapped.
    bool misused = false;
    NV_ENC_REGISTER_RESOURCE last_register{};
};

// Installs the fake as the runtime (forgetting the process's earlier one) and resets it.
FakeNvenc& install_fake_nvenc();
// Back to the driver's runtime.
void remove_fake_nvenc();

}  // namespace oru::video_codecs::testing

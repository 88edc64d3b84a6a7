#include "fake_nvenc.hpp"

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace oru::video_codecs::testing {

namespace {

FakeNvenc fake;

struct Session {
    x264_t* encoder = nullptr;
    int width = 0;
    int height = 0;
    std::uint32_t pitch = 0;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> bitstream;
    bool idr = false;
    x264_param_t param{};
    int input_token = 1;
    int output_token = 2;
};

Session* session_of(void* handle) { return static_cast<Session*>(handle); }

NVENCSTATUS NVENCAPI open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
    if (params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER || params->device == nullptr) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    if (fake.open_status != NV_ENC_SUCCESS) return fake.open_status;
    *encoder = new Session;
    ++fake.open_sessions;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI guid_count(void*, std::uint32_t* count) {
    *count = fake.offers_h264 ? 2 : 1;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI guids(void*, GUID* list, std::uint32_t size, std::uint32_t* count) {
    std::vector<GUID> offered = {NV_ENC_CODEC_HEVC_GUID};
    if (fake.offers_h264) offered.push_back(NV_ENC_CODEC_H264_GUID);
    *count = static_cast<std::uint32_t>(std::min<std::size_t>(size, offered.size()));
    std::memcpy(list, offered.data(), *count * sizeof(GUID));
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI caps(void*, GUID, NV_ENC_CAPS_PARAM* param, int* value) {
    if (param->capsToQuery != NV_ENC_CAPS_LEVEL_MAX) return NV_ENC_ERR_INVALID_PARAM;
    *value = fake.max_level;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI preset_config(void*, GUID, GUID, NV_ENC_TUNING_INFO, NV_ENC_PRESET_CONFIG* config) {
    if (config->version != NV_ENC_PRESET_CONFIG_VER || config->presetCfg.version != NV_ENC_CONFIG_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    config->presetCfg.rcParams.multiPass = NV_ENC_TWO_PASS_QUARTER_RESOLUTION;
    return NV_ENC_SUCCESS;
}

void apply_rate(x264_param_t& param, const NV_ENC_CONFIG& config) {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = static_cast<int>(config.rcParams.averageBitRate / 1000);
    param.rc.i_vbv_max_bitrate = param.rc.i_bitrate;
    param.rc.i_vbv_buffer_size = static_cast<int>(std::max<std::uint32_t>(config.rcParams.vbvBufferSize / 1000, 1));
}

NVENCSTATUS NVENCAPI initialize(void* handle, NV_ENC_INITIALIZE_PARAMS* params) {
    auto* session = session_of(handle);
    if (params->version != NV_ENC_INITIALIZE_PARAMS_VER || params->encodeConfig == nullptr) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    fake.last_init = *params;
    fake.last_config = *params->encodeConfig;
    x264_param_t& param = session->param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_log_level = X264_LOG_NONE;
    param.i_width = static_cast<int>(params->encodeWidth);
    param.i_height = static_cast<int>(params->encodeHeight);
    param.i_csp = X264_CSP_NV12;
    param.i_threads = 1;
    param.i_fps_num = params->frameRateNum;
    param.i_fps_den = params->frameRateDen;
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    apply_rate(param, *params->encodeConfig);
    x264_param_apply_profile(&param, "baseline");
    session->encoder = x264_encoder_open(&param);
    if (session->encoder == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    session->width = param.i_width;
    session->height = param.i_height;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI create_input(void* handle, NV_ENC_CREATE_INPUT_BUFFER* params) {
    auto* session = session_of(handle);
    session->pitch = (params->width + 63) / 64 * 64;  // a pitch wider than the picture
    session->input.assign(static_cast<std::size_t>(session->pitch) * params->height * 3 / 2, 0);
    params->inputBuffer = &session->input_token;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI create_bitstream(void* handle, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
    params->bitstreamBuffer = &session_of(handle)->output_token;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lock_input(void* handle, NV_ENC_LOCK_INPUT_BUFFER* params) {
    auto* session = session_of(handle);
    params->bufferDataPtr = session->input.data();
    params->pitch = session->pitch;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlock_input(void*, NV_ENC_INPUT_PTR) { return NV_ENC_SUCCESS; }

NVENCSTATUS NVENCAPI encode(void* handle, NV_ENC_PIC_PARAMS* params) {
    auto* session = session_of(handle);
    if (fake.fail_encodes > 0) {
        --fake.fail_encodes;
        return NV_ENC_ERR_GENERIC;
    }
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = session->input.data();
    in.img.plane[1] = session->input.data() + static_cast<std::size_t>(session->pitch) * session->height;
    in.img.i_stride[0] = in.img.i_stride[1] = static_cast<int>(params->inputPitch);
    in.i_pts = static_cast<std::int64_t>(params->inputTimeStamp);
    in.i_type = (params->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(session->encoder, &nals, &count, &in, &out);
    if (size < 0) return NV_ENC_ERR_GENERIC;
    if (size == 0) return NV_ENC_ERR_NEED_MORE_INPUT;
    session->bitstream.assign(nals[0].p_payload, nals[0].p_payload + size);
    session->idr = out.b_keyframe != 0;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lock_bitstream(void* handle, NV_ENC_LOCK_BITSTREAM* params) {
    auto* session = session_of(handle);
    params->bitstreamBufferPtr = session->bitstream.data();
    params->bitstreamSizeInBytes = static_cast<std::uint32_t>(session->bitstream.size());
    params->pictureType = session->idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlock_bitstream(void*, NV_ENC_OUTPUT_PTR) { return NV_ENC_SUCCESS; }

NVENCSTATUS NVENCAPI reconfigure(void* handle, NV_ENC_RECONFIGURE_PARAMS* params) {
    auto* session = session_of(handle);
    if (fake.fail_reconfigures > 0) {
        --fake.fail_reconfigures;
        return NV_ENC_ERR_INVALID_PARAM;
    }
    apply_rate(session->param, *params->reInitEncodeParams.encodeConfig);
    if (x264_encoder_reconfig(session->encoder, &session->param) < 0) return NV_ENC_ERR_INVALID_PARAM;
    fake.last_config = *params->reInitEncodeParams.encodeConfig;
    fake.reconfigured_bitrates.push_back(params->reInitEncodeParams.encodeConfig->rcParams.averageBitRate);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroy_buffer(void*, void*) { return NV_ENC_SUCCESS; }

NVENCSTATUS NVENCAPI destroy(void* handle) {
    auto* session = session_of(handle);
    if (session->encoder != nullptr) x264_encoder_close(session->encoder);
    delete session;
    --fake.open_sessions;
    return NV_ENC_SUCCESS;
}

const char* NVENCAPI last_error(void*) { return "fake detail"; }

NVENCSTATUS NVENCAPI max_version(std::uint32_t* version) {
    *version = fake.max_version;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI create_instance(NV_ENCODE_API_FUNCTION_LIST* list) {
    if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
    list->nvEncOpenEncodeSessionEx = open_session;
    list->nvEncGetEncodeGUIDCount = guid_count;
    list->nvEncGetEncodeGUIDs = guids;
    list->nvEncGetEncodeCaps = caps;
    list->nvEncGetEncodePresetConfigEx = preset_config;
    list->nvEncInitializeEncoder = initialize;
    list->nvEncCreateInputBuffer = create_input;
    list->nvEncDestroyInputBuffer = destroy_buffer;
    list->nvEncCreateBitstreamBuffer = create_bitstream;
    list->nvEncDestroyBitstreamBuffer = destroy_buffer;
    list->nvEncLockInputBuffer = lock_input;
    list->nvEncUnlockInputBuffer = unlock_input;
    list->nvEncEncodePicture = encode;
    list->nvEncLockBitstream = lock_bitstream;
    list->nvEncUnlockBitstream = unlock_bitstream;
    list->nvEncReconfigureEncoder = reconfigure;
    list->nvEncDestroyEncoder = destroy;
    list->nvEncGetLastErrorString = last_error;
    return NV_ENC_SUCCESS;
}

}  // namespace

FakeNvenc& install_fake_nvenc() {
    fake = FakeNvenc{};
    set_nvenc_loader([] { return std::optional<NvencLibrary>(NvencLibrary{max_version, create_instance}); });
    return fake;
}

void remove_fake_nvenc() { set_nvenc_loader(nullptr); }

}  // namespace oru::video_codecs::testing

/*
 * Implements the NVENC function table and the Direct3D 11 layer in memory, with x264 producing the
 * bitstream. The installed loader hands out create_instance(), which fills the table; a caller
 * then opens a session, initializes it and encodes either from the session's own input buffer or
 * from a texture that was registered and mapped. Each encode leaves one picture in the session for
 * lock_bitstream() to expose. Settings, counts and the last parameters seen sit in one global,
 * where wrong use of textures mostly sets a misused flag while the call itself goes on.
 */
#include "fake_nvenc.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace oru::video_codecs::testing {

namespace {

FakeNvenc fake;

// A texture's memory: NV12 rows at a pitch wider than the picture, as a driver lays them out.
struct FakeTexture {
    // Rows are aligned to 256 bytes: a 640x360 texture gets a pitch of 768 and 768 * 360 * 3 / 2 =
    // 414720 bytes, with chroma after 360 rows.
    explicit FakeTexture(const d3d11::Texture2DDesc& d)
        : desc(d),
          row_pitch((d.width + 255) / 256 * 256),
          bytes(static_cast<std::size_t>(row_pitch) * d.height * 3 / 2) {
        ++fake.live_textures;
    }
    ~FakeTexture() { --fake.live_textures; }
    // Copies would be destroyed without having been counted, which would throw live_textures off.
    // Registrations also point at the object by address.
    FakeTexture(const FakeTexture&) = delete;
    FakeTexture& operator=(const FakeTexture&) = delete;

    d3d11::Texture2DDesc desc;
    // Has to be declared before bytes: members are initialized in declaration order, and the size
    // of bytes is computed from it.
    std::uint32_t row_pitch;
    std::vector<std::uint8_t> bytes;
    bool mapped = false;
};

struct FakeContext {};

// Its own address is the registered handle and that of mapped_token the mapped one, so the object
// must not move; sessions keep it behind a unique_ptr for that reason. The texture is not owned,
// so the caller has to keep it alive until it is unregistered.
struct Registration {
    FakeTexture* texture = nullptr;
    bool mapped = false;
    int mapped_token = 0;  // its address is the mapped input pointer
};

// Holds one input and one bitstream buffer, so each encoded picture replaces the one before. The
// tokens matter by address alone: they are the buffer handles the caller gets.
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
    std::vector<std::unique_ptr<Registration>> registrations;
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

// HEVC comes first, so a caller has to search the list for H.264. The count is capped by the
// caller's room: with both on offer and size 1, HEVC alone is returned.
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

// Both the outer and the nested version have to be set by the caller. The multi-pass mode is the
// one field filled in, so last_config can show whether the encoder was set up from the preset.
NVENCSTATUS NVENCAPI preset_config(void*, GUID, GUID, NV_ENC_TUNING_INFO, NV_ENC_PRESET_CONFIG* config) {
    if (config->version != NV_ENC_PRESET_CONFIG_VER || config->presetCfg.version != NV_ENC_CONFIG_VER) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    config->presetCfg.rcParams.multiPass = NV_ENC_TWO_PASS_QUARTER_RESOLUTION;
    return NV_ENC_SUCCESS;
}

// Converts bits to x264's kilobits: 1500000 becomes 1500 and a buffer of 50000 becomes 50. The
// buffer is at least 1, since x264 takes 0 as no buffer limit at all. Shared by initialize() and
// reconfigure(), so both treat rates alike.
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
    // Copied separately because last_init holds just a pointer to the caller's configuration,
    // which may be gone after the call.
    fake.last_config = *params->encodeConfig;
    // A reference into the session, as reconfigure() later changes the rate in these same
    // parameters and passes them to x264 again.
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

// Width 100 and height 60 give a pitch of 128 and 128 * 60 * 3 / 2 = 11520 bytes. Calling it again
// resizes the same buffer, so pointers from an earlier lock_input() no longer hold.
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

// The caller writes straight into the session's buffer, so unlocking has nothing to copy back.
NVENCSTATUS NVENCAPI lock_input(void* handle, NV_ENC_LOCK_INPUT_BUFFER* params) {
    auto* session = session_of(handle);
    params->bufferDataPtr = session->input.data();
    params->pitch = session->pitch;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlock_input(void*, NV_ENC_INPUT_PTR) { return NV_ENC_SUCCESS; }

// The parameters are recorded before the checks, so refused attempts can be inspected too. A
// texture the CPU still has mapped is flagged as misuse but registered all the same. Moving the
// unique_ptr into the list leaves the handed-out address unchanged.
NVENCSTATUS NVENCAPI register_resource(void* handle, NV_ENC_REGISTER_RESOURCE* params) {
    fake.last_register = *params;
    if (params->version != NV_ENC_REGISTER_RESOURCE_VER || params->resourceToRegister == nullptr) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    if (fake.register_status != NV_ENC_SUCCESS) return fake.register_status;
    auto* texture = static_cast<FakeTexture*>(params->resourceToRegister);
    // The encoder reads GPU memory: a staging texture cannot be registered.
    if (texture->desc.usage != d3d11::Usage::default_usage) return NV_ENC_ERR_INVALID_PARAM;
    if (texture->mapped) fake.misused = true;
    auto registration = std::make_unique<Registration>();
    registration->texture = texture;
    params->registeredResource = registration.get();
    session_of(handle)->registrations.push_back(std::move(registration));
    ++fake.registered;
    return NV_ENC_SUCCESS;
}

// Erasing frees the registration, so its handle and mapped pointer are dead afterwards, even if it
// was still mapped.
NVENCSTATUS NVENCAPI unregister_resource(void* handle, NV_ENC_REGISTERED_PTR resource) {
    auto& list = session_of(handle)->registrations;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.get() == resource; });
    if (found == list.end()) return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
    if ((*found)->mapped) fake.misused = true;  // unregistered while still mapped
    list.erase(found);
    --fake.registered;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI map_resource(void* handle, NV_ENC_MAP_INPUT_RESOURCE* params) {
    if (params->version != NV_ENC_MAP_INPUT_RESOURCE_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (fake.fail_maps > 0) {
        --fake.fail_maps;
        return NV_ENC_ERR_MAP_FAILED;
    }
    for (auto& registration : session_of(handle)->registrations) {
        if (registration.get() != params->registeredResource) continue;
        if (registration->mapped) fake.misused = true;
        registration->mapped = true;
        ++fake.mapped;
        params->mappedResource = &registration->mapped_token;
        params->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
        return NV_ENC_SUCCESS;
    }
    return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
}

// Needs the mapped flag as well as the address, so a pointer kept after unmap_resource() finds
// nothing and encode() answers that the resource is not mapped.
Registration* mapped_registration(Session* session, void* mapped) {
    for (auto& registration : session->registrations) {
        if (&registration->mapped_token == mapped && registration->mapped) return registration.get();
    }
    return nullptr;
}

NVENCSTATUS NVENCAPI unmap_resource(void* handle, NV_ENC_INPUT_PTR mapped) {
    auto* registration = mapped_registration(session_of(handle), mapped);
    if (registration == nullptr) return NV_ENC_ERR_RESOURCE_NOT_MAPPED;
    registration->mapped = false;
    --fake.mapped;
    return NV_ENC_SUCCESS;
}

d3d11::Layer fake_layer() {
    d3d11::Layer layer;
    layer.get_immediate_context = [](const GraphicsDevice& device) {
        return device ? d3d11::DeviceContext(std::make_shared<FakeContext>()) : d3d11::DeviceContext();
    };
    layer.create_texture_2d = [](const GraphicsDevice& device, const d3d11::Texture2DDesc& desc,
                                 d3d11::Texture* texture) {
        // The index counts attempts, not successes, because the description is stored before the
        // refusal. With refuse_texture at 1 the second texture asked for since installation is
        // refused.
        const int index = static_cast<int>(fake.textures.size());
        fake.textures.push_back(desc);
        if (!device || index == fake.refuse_texture) return fake.refuse_status;
        *texture = std::make_shared<FakeTexture>(desc);
        return d3d11::S_OK;
    };
    layer.map = [](const d3d11::DeviceContext& context, const d3d11::Texture& texture, std::uint32_t subresource,
                   d3d11::MapType type, d3d11::MappedSubresource* mapped) {
        auto* target = static_cast<FakeTexture*>(texture.get());
        // Only a CPU-writable texture can be mapped for writing.
        if (!context || target == nullptr || subresource != 0 || type != d3d11::MapType::write ||
            target->desc.usage != d3d11::Usage::staging ||
            (target->desc.cpu_access_flags & d3d11::kCpuAccessWrite) == 0) {
            return d3d11::E_INVALIDARG;
        }
        if (fake.fail_staging_maps > 0) {
            --fake.fail_staging_maps;
            return d3d11::E_OUTOFMEMORY;
        }
        if (target->mapped) fake.misused = true;
        target->mapped = true;
        mapped->data = target->bytes.data();
        mapped->row_pitch = target->row_pitch;
        return d3d11::S_OK;
    };
    layer.unmap = [](const d3d11::DeviceContext&, const d3d11::Texture& texture, std::uint32_t) {
        static_cast<FakeTexture*>(texture.get())->mapped = false;
    };
    layer.copy_resource = [](const d3d11::DeviceContext& context, const d3d11::Texture& destination,
                             const d3d11::Texture& source) {
        auto* to = static_cast<FakeTexture*>(destination.get());
        auto* from = static_cast<FakeTexture*>(source.get());
        // Copying has no status to return, so a violation sets the flag and leaves the destination
        // untouched. Equal byte sizes are required because the whole memory is copied as it is,
        // padding included.
        if (!context || to == nullptr || from == nullptr || from->mapped || to->mapped ||
            to->bytes.size() != from->bytes.size()) {
            fake.misused = true;
            return;
        }
        to->bytes = from->bytes;
    };
    return layer;
}

// Reads from the session's input buffer with the caller's pitch, or from a mapped texture with the
// texture's own. The parameters are recorded even when the call is made to fail.
NVENCSTATUS NVENCAPI encode(void* handle, NV_ENC_PIC_PARAMS* params) {
    auto* session = session_of(handle);
    fake.last_picture = *params;
    if (fake.fail_encodes > 0) {
        --fake.fail_encodes;
        return NV_ENC_ERR_GENERIC;
    }
    std::uint8_t* memory = session->input.data();
    std::uint32_t pitch = params->inputPitch;
    if (params->inputBuffer != &session->input_token) {
        // A mapped texture is read in its own layout.
        auto* registration = mapped_registration(session, params->inputBuffer);
        if (registration == nullptr) return NV_ENC_ERR_RESOURCE_NOT_MAPPED;
        memory = registration->texture->bytes.data();
        pitch = registration->texture->row_pitch;
    }
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = memory;
    // The offset uses the session's height, so a texture has to be as high as the encoded picture
    // for its chroma to be found.
    in.img.plane[1] = memory + static_cast<std::size_t>(pitch) * session->height;
    in.img.i_stride[0] = in.img.i_stride[1] = static_cast<int>(pitch);
    in.i_pts = static_cast<std::int64_t>(params->inputTimeStamp);
    in.i_type = (params->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(session->encoder, &nals, &count, &in, &out);
    if (size < 0) return NV_ENC_ERR_GENERIC;
    if (size == 0) return NV_ENC_ERR_NEED_MORE_INPUT;
    // x264 lays the NAL units of a frame out back to back, so size bytes from the first payload
    // cover them all. They are copied because x264 reuses that memory in its next call.
    session->bitstream.assign(nals[0].p_payload, nals[0].p_payload + size);
    session->idr = out.b_keyframe != 0;
    return NV_ENC_SUCCESS;
}

// Points into the session's copy, which the next successful encode replaces, so the caller has to
// read it before then.
NVENCSTATUS NVENCAPI lock_bitstream(void* handle, NV_ENC_LOCK_BITSTREAM* params) {
    auto* session = session_of(handle);
    params->bitstreamBufferPtr = session->bitstream.data();
    params->bitstreamSizeInBytes = static_cast<std::uint32_t>(session->bitstream.size());
    params->pictureType = session->idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlock_bitstream(void*, NV_ENC_OUTPUT_PTR) { return NV_ENC_SUCCESS; }

// Takes over just the rate settings; other new values reach last_config but not x264. Bitrates are
// recorded after x264 accepted them, so failed attempts do not appear in reconfigured_bitrates.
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

// Serves input and bitstream buffers alike: both are part of the session and go with it in
// destroy().
NVENCSTATUS NVENCAPI destroy_buffer(void*, void*) { return NV_ENC_SUCCESS; }

NVENCSTATUS NVENCAPI destroy(void* handle) {
    auto* session = session_of(handle);
    // The encoder is null when initialize() was not called or failed.
    if (session->encoder != nullptr) x264_encoder_close(session->encoder);
    // What a session still holds when it ends is left registered (and mapped) in the counts.
    for (auto& registration : session->registrations) {
        if (registration->mapped) fake.misused = true;
    }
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
    list->nvEncRegisterResource = register_resource;
    list->nvEncUnregisterResource = unregister_resource;
    list->nvEncMapInputResource = map_resource;
    list->nvEncUnmapInputResource = unmap_resource;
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
    // Textures that are still alive lower this count when they go. Starting from 0 with two of
    // them left would end at -2.
    const int live_textures = fake.live_textures;  // textures of encoders still alive
    fake = FakeNvenc{};
    fake.live_textures = live_textures;
    set_nvenc_loader([] { return std::optional<NvencLibrary>(NvencLibrary{max_version, create_instance}); });
    d3d11::set_layer(fake_layer());
    return fake;
}

// Undoes both hooks set by the installation and leaves the fake's counts readable.
void remove_fake_nvenc() {
    set_nvenc_loader(nullptr);
    d3d11::set_layer({});
}

}  // namespace oru::video_codecs::testing

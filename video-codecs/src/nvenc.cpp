/*
 * Offers H.264 encoding through the NVIDIA driver as a WebRTC video encoder, with a factory that
 * lists the format only when a probe finds the codec. The driver library, its function table, the
 * probe result and the settings live once per process behind one mutex, made on first use and
 * dropped when the loader is replaced. An encoder opens its session in InitEncode, and each frame
 * then runs synchronously on the caller's thread: convert to NV12, upload, encode, copy the
 * bitstream out, hand it to the callback. Rate changes adjust the running session instead of
 * opening a new one. Three failed frames in a row ask WebRTC for its software encoder.
 */
#include "oru/video_codecs/nvenc.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string_view>

#include "api/video/encoded_image.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "libyuv/convert_from.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/utility/simulcast_rate_allocator.h"
#include "oru/video_codecs/d3d11_api.hpp"
#include "oru/video_codecs/diagnostics.hpp"
#include "oru/video_codecs/h264_nal.hpp"
#include "oru/video_codecs/library_build.hpp"
#include "rtc_base/logging.h"
#include "hardware_rates.hpp"
#include "start_rates.hpp"

namespace oru::video_codecs {

namespace {

constexpr std::uint32_t kApiVersion = NVENCAPI_VERSION;  // 11.1

// Outcome of loading the driver. library is set only together with ready, so code that has seen
// ready may dereference it; a default-valued Runtime records a failed load.
struct Runtime {
    std::optional<NvencLibrary> library;
    NV_ENCODE_API_FUNCTION_LIST functions{};
    bool ready = false;
};

// Settings read from the environment once per process. A vbv_ms of 0 means that no buffer size is
// set for the rate control.
struct Settings {
    int gop = 3600;
    long vbv_ms = 66;
    bool trace = false;
    bool fail_init = false;
};

// The fallback covers only an unset or empty variable. Text that isn't a number goes through
// strtol and gives 0, so "abc" for a variable with default 66 yields 0, not 66.
long env_long(const char* name, long fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return std::strtol(value, nullptr, 10);
}

// The two entry points may come back null from dlsym; runtime_locked checks them before use.
// RTLD_NOW makes unresolved symbols fail here rather than at a later call.
std::optional<NvencLibrary> load_driver_library() {
    void* handle = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        diagnostic("[oru-nvenc] libnvidia-encode.so.1 not found (no NVIDIA driver)");
        return std::nullopt;
    }
    NvencLibrary library;
    library.get_max_supported_version = reinterpret_cast<decltype(library.get_max_supported_version)>(
        dlsym(handle, "NvEncodeAPIGetMaxSupportedVersion"));
    library.create_instance =
        reinterpret_cast<decltype(library.create_instance)>(dlsym(handle, "NvEncodeAPICreateInstance"));
    return library;  // the module stays loaded for the life of the process
}

// The process's runtime, probe and settings, made on first use.
struct ProcessState {
    // Guards the fields below. It isn't recursive, so code holding it must not call
    // nvenc_function_list, process_settings or another function here that takes it.
    std::mutex mutex;
    NvencLoader loader = load_driver_library;
    std::optional<Runtime> runtime;
    std::optional<NvencProbeResult> probe;
    std::optional<Settings> settings;
    // Counts the printed bitrate-change lines over all encoders of the process;
    // reconfigure_bitrate stops printing successful changes after five.
    int rate_lines = 0;
};

// A function-local static, so the first caller constructs it, and the language makes that
// construction thread-safe.
ProcessState& state() {
    static ProcessState process;
    return process;
}

// The caller must hold process.mutex. The loader and the driver's version and instance calls run
// under that lock, so a loader must not call back into functions that take it.
Runtime& runtime_locked(ProcessState& process) {
    if (process.runtime) return *process.runtime;
    // Stored before anything is loaded, so every early return below leaves a Runtime that isn't
    // ready. Later calls get that same failure without trying again, until set_nvenc_loader clears
    // it.
    Runtime& runtime = process.runtime.emplace();
    auto library = process.loader ? process.loader() : std::nullopt;
    if (!library) return runtime;
    std::uint32_t version = 0;
    if (library->get_max_supported_version == nullptr || library->create_instance == nullptr ||
        library->get_max_supported_version(&version) != NV_ENC_SUCCESS) {
        diagnostic("[oru-nvenc] runtime has no NvEncodeAPI entry points");
        return runtime;
    }
    // The driver packs its version as major * 16 + minor: 11.0 is 176 and 11.1 is 177. So 176 and
    // below are refused and 177 is the first value accepted.
    if (version <= 176) {
        diagnostic(
            fmt::format("[oru-nvenc] driver supports NVENC API {}.{}, {}.{} needed (NVIDIA driver 471.41 or newer)",
                        version / 16, version % 16, 11, 1));
        return runtime;
    }
    // The driver checks this version field to know the layout of the table it fills in, so it must
    // be set before create_instance.
    runtime.functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    const NVENCSTATUS status = library->create_instance(&runtime.functions);
    if (status == NV_ENC_SUCCESS && runtime.functions.nvEncOpenEncodeSessionEx != nullptr) {
        runtime.ready = true;
        runtime.library = library;
        diagnostic(fmt::format("[oru-nvenc] runtime loaded (driver API {}.{}, using {}.{})", version / 16, version % 16,
                               11, 1));
    } else {
        diagnostic(fmt::format("[oru-nvenc] NvEncodeAPICreateInstance failed: {}", nvenc_status_name(status)));
    }
    return runtime;
}

// Takes the process mutex, so it must not be called with that mutex held. The environment is read
// on the first call only; later changes to these variables have no effect until set_nvenc_loader
// drops the cache.
Settings process_settings() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    if (!process.settings) {
        Settings settings;
        // Zero, negative and non-numeric values become 1, which makes every frame a group of its
        // own.
        settings.gop = static_cast<int>(std::max(env_long("ORU_MF_GOP", 3600), 1L));
        const long vbv = env_long("ORU_MF_VBV_MS", 66);
        settings.vbv_ms = vbv < 1 ? 0 : vbv;
        settings.trace = env_long("ORU_NVENC_TRACE", 0) == 1;
        settings.fail_init = env_long("ORU_NVENC_TEST_FAIL_INIT", 0) == 1;
        process.settings = settings;
    }
    return *process.settings;
}

// Turns a buffer length in milliseconds into bits at the given rate, with a floor of 8000. At
// 2,000,000 bps and 66 ms it gives 132,000; at 100,000 bps the 6,600 is raised to 8,000. The
// product is taken in 64 bits because 100 Mbps times 66 no longer fits in 32.
std::uint32_t vbv_bits(std::uint32_t bps, long vbv_ms) {
    const std::uint64_t bits = static_cast<std::uint64_t>(bps) * static_cast<std::uint64_t>(vbv_ms) / 1000;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(8000, bits));
}

// Opens a short-lived session on its own device just to ask for the codec list and the top level.
// Must run without the process mutex, since both nvenc_function_list and open_nvenc_session take
// it. Each early return leaves the result at its defaults.
NvencProbeResult probe_nvenc_h264() {
    NvencProbeResult result;
    // Without an NVIDIA adapter the runtime is not even loaded.
    if (!has_dxgi_vendor(0x10DE)) return result;
    const auto* functions = nvenc_function_list();
    if (functions == nullptr) return result;
    GraphicsDevice device;
    std::string name;
    if (pick_nvidia_adapter(&device, &name) != 0) return result;
    void* session = open_nvenc_session(device);
    if (session == nullptr) {
        diagnostic(fmt::format("[oru-nvenc] probe: no session on {}", name));
        return result;
    }
    std::uint32_t count = 0;
    std::vector<GUID> guids;
    NVENCSTATUS status = functions->nvEncGetEncodeGUIDCount(session, &count);
    if (status == NV_ENC_SUCCESS) {
        guids.resize(count);
        std::uint32_t filled = 0;
        status = functions->nvEncGetEncodeGUIDs(session, guids.data(), count, &filled);
        // The list is cut to what the driver actually wrote, so unfilled, zeroed GUIDs aren't
        // compared below.
        guids.resize(std::min(filled, count));
    }
    if (status != NV_ENC_SUCCESS) {
        diagnostic(fmt::format("[oru-nvenc] probe: codec list failed: {}", nvenc_status_name(status)));
        // A failed list counts as no codecs, but control still goes on to the session's
        // destruction further down.
        guids.clear();
    }
    for (const auto& guid : guids) {
        if (std::memcmp(&guid, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)) == 0) result.available = true;
    }
    if (result.available) {
        NV_ENC_CAPS_PARAM caps{};
        caps.version = NV_ENC_CAPS_PARAM_VER;
        caps.capsToQuery = NV_ENC_CAPS_LEVEL_MAX;
        // The query's status is ignored. If the driver writes nothing, the level stays 0, which
        // hardware_h264_format treats like a high level and maps to 4.2.
        int level = 0;
        (void)functions->nvEncGetEncodeCaps(session, NV_ENC_CODEC_H264_GUID, &caps, &level);
        result.max_level = level;
    }
    functions->nvEncDestroyEncoder(session);
    diagnostic(fmt::format("[oru-nvenc] probe on {}: H.264 {} (max level {})", name,
                           result.available ? "available" : "missing", result.max_level));
    return result;
}

// Out-of-range numbers are clamped: 0 gives P1 and 9 gives P7.
const GUID& preset_guid(int preset) {
    static const GUID* kPresets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                                     &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                                     &NV_ENC_PRESET_P7_GUID};
    return *kPresets[std::clamp(preset, 1, 7) - 1];
}

// Accepts "4", "p4" or "P4", all giving 4. Unset or empty gives 2, while text without a number
// parses as 0 and is clamped to 1.
int preset_number() {
    const char* value = std::getenv("ORU_NVENC_PRESET");
    if (value == nullptr || *value == '\0') return 2;
    if (*value == 'p' || *value == 'P') ++value;
    return static_cast<int>(std::clamp(std::strtol(value, nullptr, 10), 1L, 7L));
}

// The result is ten times the level, so 31 is level 3.1, which is also used when the format's
// parameters can't be parsed. WebRTC's value for level 1b is 0, which configure_session handles
// separately.
int level_of(const webrtc::SdpVideoFormat& format) {
    auto parsed = webrtc::ParseSdpForH264ProfileLevelId(format.parameters);
    return parsed ? static_cast<int>(parsed->level) : 31;
}

// One encoder with at most one driver session, one input and one bitstream buffer, so a frame must
// be finished before the next starts. A non-null session_ means that the encoder is usable. The
// class has no lock of its own: callers must not run its methods at the same time.
class NvencH264EncoderImpl final : public webrtc::VideoEncoder {
public:
    explicit NvencH264EncoderImpl(const webrtc::SdpVideoFormat& format) : format_(format), level_(level_of(format)) {}

    ~NvencH264EncoderImpl() override { destroy_session(); }

    // The codec is checked before Release, so a rejected configuration leaves a running session as
    // it was. Once past Release, a failure leaves the encoder without a session, and Encode then
    // reports it as uninitialized.
    int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
        if (!h264_settings_usable(codec)) {
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
        Release();
        if (process_settings().fail_init) {
            diagnostic("[oru-nvenc] InitEncode failed on purpose (test hook)");
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        codec_ = encoder_layers(*codec);
        width_ = codec->width;
        height_ = codec->height;
        // WebRTC gives the start bitrate in kilobits: 300 becomes 300,000 bps.
        target_bps_ = codec->startBitrate * 1000;
        functions_ = nvenc_function_list();
        if (functions_ == nullptr) return WEBRTC_VIDEO_CODEC_ERROR;
        // The device outlives Release, so a second InitEncode reuses the same adapter and only the
        // session is rebuilt.
        if (!device_) {
            if (std::int32_t status = pick_nvidia_adapter(&device_, &adapter_name_); status != 0) {
                diagnostic(fmt::format("[oru-nvenc] no D3D11 device on an NVIDIA adapter: 0x{:08X}",
                                       static_cast<std::uint32_t>(status)));
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
            context_ = d3d11::layer().get_immediate_context(device_);
        }
        if (int result = configure_session(); result != 0) {
            // configure_session returns at the first failing step without undoing the earlier
            // ones, so the half-built session and its buffers are freed here.
            destroy_session();
            return result;
        }
        // Sending starts switched off, and the SetRates call below decides whether the start rates
        // turn it on. It must follow configure_session, because SetRates does nothing without a
        // session.
        enabled_ = false;
        SetRates(start_rates(codec_, *codec));
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
        callback_ = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // Ends the session but keeps the device, the callback and the codec settings. Calling it
    // again, or before InitEncode, does no harm, since destroy_session skips what is null.
    int32_t Release() override {
        destroy_session();
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // Only the first entry of types is looked at, as the encoder has a single layer of output. The
    // callback has run, if there is output, by the time this returns.
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
        if (session_ == nullptr || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        // A pending keyframe stays pending through these skipped frames, so the first frame
        // encoded after a pause can still be one.
        if (!enabled_ ||
            (types != nullptr && !types->empty() && types->front() == webrtc::VideoFrameType::kEmptyFrame)) {
            return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
        }
        const bool keyframe = keyframe_pending_ || (types != nullptr && !types->empty() &&
                                                    types->front() == webrtc::VideoFrameType::kVideoFrameKey);
        auto buffer = frame.video_frame_buffer()->ToI420();
        // The session and its buffers are made for one exact size, and the NV12 conversion copies
        // width_ by height_ samples, so other sizes must not get past this point. This return
        // isn't counted as an encoder failure.
        if (!buffer || buffer->width() != width_ || buffer->height() != height_) {
            RTC_LOG(LS_ERROR) << "NVENC encoder: unexpected input frame";
            return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
        }
        const std::int64_t t0 = monotonic_us();
        const auto input = upload(*buffer);
        if (!input) return count_failure(WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
        const std::int64_t t1 = monotonic_us();
        const int result = encode_picture(frame, *input, keyframe, t0, t1);
        // The mapped texture goes back to the application whatever the encode did, so the
        // next frame can be written into it.
        unmap_input();
        return result;
    }

    // Ignored before InitEncode. take_rate is also what switches enabled_ on, as the class itself
    // only sets it to false.
    void SetRates(const RateControlParameters& parameters) override {
        if (session_ == nullptr) return;
        const auto bitrate = take_rate(parameters, enabled_, keyframe_pending_);
        if (!bitrate) return;
        target_bps_ = *bitrate;
        // Compared with the rate the driver last accepted, not the last one asked for, so a rate
        // whose reconfiguration failed is tried again on the next call with the same value.
        if (*bitrate != applied_bps_) reconfigure_bitrate(*bitrate);
    }

    EncoderInfo GetEncoderInfo() const override {
        EncoderInfo info = hardware_encoder_info("NVIDIA NVENC H264 Encoder", adapter_name_);
        // Asks WebRTC for even widths and heights: in NV12 one chroma pair covers a block of two
        // by two luma samples.
        info.requested_resolution_alignment = 2;
        return info;
    }

private:
    // What encode_picture needs to know about an uploaded frame, the same for both input kinds.
    // The pointer belongs to the session, and in the texture case it is valid only until
    // unmap_input.
    struct Input {
        NV_ENC_INPUT_PTR pointer = nullptr;
        std::uint32_t pitch = 0;
        NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_NV12;
    };

    // Submits the uploaded frame, waits for its bitstream and passes it to deliver. t0 and t1 mark
    // the start and end of the upload and serve only the trace line.
    int encode_picture(const webrtc::VideoFrame& frame, const Input& input, bool keyframe, std::int64_t t0,
                       std::int64_t t1) {
        NV_ENC_PIC_PARAMS picture{};
        picture.version = NV_ENC_PIC_PARAMS_VER;
        picture.inputWidth = static_cast<std::uint32_t>(width_);
        picture.inputHeight = static_cast<std::uint32_t>(height_);
        picture.inputPitch = input.pitch;
        // A forced IDR lets the receiver start decoding without earlier frames; the parameter sets
        // are requested with it because a decoder needs them first.
        picture.encodePicFlags = keyframe ? (NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0;
        picture.frameIdx = static_cast<std::uint32_t>(frame_counter_);
        // The driver gets a plain counter as its time. The real timestamps go from the input frame
        // straight to the output in deliver, which relies on each output belonging to the frame
        // just submitted.
        picture.inputTimeStamp = frame_counter_;
        ++frame_counter_;
        picture.inputBuffer = input.pointer;
        picture.bufferFmt = input.format;
        picture.outputBitstream = bitstream_buffer_;
        picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
        const NVENCSTATUS status = functions_->nvEncEncodePicture(session_, &picture);
        // The driver took the frame but has no output yet, so there is nothing to lock.
        // keyframe_pending_ is left as it was.
        if (status == NV_ENC_ERR_NEED_MORE_INPUT) return WEBRTC_VIDEO_CODEC_OK;
        if (!succeeded(status, "[oru-nvenc] encode failed")) {
            // The request may have come only from this call's types, so it is remembered for the
            // next frame; otherwise the keyframe would be lost with the failure.
            if (keyframe) keyframe_pending_ = true;
            return count_failure(WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
        }
        keyframe_pending_ = false;
        NV_ENC_LOCK_BITSTREAM lock{};
        lock.version = NV_ENC_LOCK_BITSTREAM_VER;
        lock.outputBitstream = bitstream_buffer_;
        // With synchronous encoding, the lock waits until the bitstream is complete.
        lock.doNotWait = 0;
        if (!succeeded(functions_->nvEncLockBitstream(session_, &lock), "[oru-nvenc] lock bitstream failed")) {
            // The encoded keyframe can't be read and won't reach the receiver, so another one has
            // to be made.
            if (keyframe) keyframe_pending_ = true;
            return count_failure(WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr);
        // The copy must come before the unlock, because the driver's pointer is valid only while
        // the buffer is locked. assign reuses the vector's capacity from frame to frame.
        output_.assign(bytes, bytes + lock.bitstreamSizeInBytes);
        // Taken from what the driver produced, not from the request: an IDR also comes at the end
        // of a gopLength period without being asked for.
        const bool idr = lock.pictureType == NV_ENC_PIC_TYPE_IDR;
        functions_->nvEncUnlockBitstream(session_, bitstream_buffer_);
        return deliver(frame, idr, t1 - t0, t1);
    }

    // Changes the rate of the running session, keeping size, preset and the rest of config_. Needs
    // an open session; SetRates checks that.
    void reconfigure_bitrate(std::uint32_t bitrate) {
        const auto settings = process_settings();
        config_.rcParams.averageBitRate = bitrate;
        config_.rcParams.maxBitRate = bitrate;
        // The buffer is scaled with the rate so it keeps its length in time: going from 2,000,000
        // to 1,000,000 bps at 66 ms shrinks it from 132,000 to 66,000 bits. With 0 ms the fields
        // keep what configure_session set.
        if (settings.vbv_ms > 0) {
            config_.rcParams.vbvBufferSize = vbv_bits(bitrate, settings.vbv_ms);
            config_.rcParams.vbvInitialDelay = config_.rcParams.vbvBufferSize;
        }
        NV_ENC_RECONFIGURE_PARAMS reconfigure{};
        reconfigure.version = NV_ENC_RECONFIGURE_PARAMS_VER;
        reconfigure.reInitEncodeParams = init_params_;
        reconfigure.reInitEncodeParams.encodeConfig = &config_;
        // Neither a reset nor an IDR is asked for, so a rate change doesn't cost a large keyframe
        // just when bandwidth may be short.
        reconfigure.resetEncoder = 0;
        reconfigure.forceIDR = 0;
        const NVENCSTATUS status = functions_->nvEncReconfigureEncoder(session_, &reconfigure);
        auto& process = state();
        bool print = status != NV_ENC_SUCCESS;
        {
            std::lock_guard lock(process.mutex);
            // The first five changes in the process are printed, later ones only when they fail.
            // Failures count toward the five too. The lock covers just the counter, not the
            // printing.
            if (process.rate_lines < 5) print = true;
            if (print) ++process.rate_lines;
        }
        if (print) {
            diagnostic(fmt::format("[oru-nvenc-rate] {} -> {} bps: {} {}", applied_bps_, bitrate,
                                   nvenc_status_name(status), last_error()));
        }
        // Updated after the message, which shows the old rate, and only on success, so SetRates
        // sees a failed change as still outstanding.
        if (status == NV_ENC_SUCCESS) applied_bps_ = bitrate;
    }

    // True on success; otherwise prints the failure line with the status and the session's detail.
    bool succeeded(NVENCSTATUS status, std::string_view failure) const {
        if (status == NV_ENC_SUCCESS) return true;
        diagnostic(fmt::format("{}: {} {}", failure, nvenc_status_name(status), last_error()));
        return false;
    }

    // Gives an empty string when there is no session, table or text, so it can be put into any
    // failure message. The text is copied, leaving no pointer into driver memory.
    std::string last_error() const {
        if (session_ == nullptr || functions_ == nullptr || functions_->nvEncGetLastErrorString == nullptr) return {};
        const char* text = functions_->nvEncGetLastErrorString(session_);
        return text != nullptr ? text : "";
    }

    // Opens a session, takes the driver's preset as a base, overrides what real-time sending
    // needs, then initializes and allocates buffers. On failure it may leave a session or buffers
    // behind for InitEncode to free. The tuning, preset, multipass, QP and input variables are
    // read anew on each call, unlike those in process_settings.
    int configure_session() {
        session_ = open_nvenc_session(device_);
        if (session_ == nullptr) return WEBRTC_VIDEO_CODEC_ERROR;
        const auto settings = process_settings();
        const int preset = preset_number();
        const char* tuning_text = std::getenv("ORU_NVENC_TUNING");
        const bool low_latency = tuning_text != nullptr && std::string_view(tuning_text) == "ll";
        const NV_ENC_TUNING_INFO tuning =
            low_latency ? NV_ENC_TUNING_INFO_LOW_LATENCY : NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;

        NV_ENC_PRESET_CONFIG preset_config{};
        // Both the outer structure and the nested configuration carry a version, and the driver
        // checks them before filling the preset in.
        preset_config.version = NV_ENC_PRESET_CONFIG_VER;
        preset_config.presetCfg.version = NV_ENC_CONFIG_VER;
        if (NVENCSTATUS status = functions_->nvEncGetEncodePresetConfigEx(session_, NV_ENC_CODEC_H264_GUID,
                                                                          preset_guid(preset), tuning, &preset_config);
            status != NV_ENC_SUCCESS) {
            diagnostic(fmt::format("[oru-nvenc] preset p{} config failed: {} {}", preset, nvenc_status_name(status),
                                   last_error()));
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        config_ = preset_config.presetCfg;
        config_.version = NV_ENC_CONFIG_VER;
        const int fps = std::max<int>(static_cast<int>(codec_.maxFramerate), 1);
        // Level 1b arrives as 0 and is treated as level 1.0, that is 10.
        const int format_level = level_ == 0 ? 10 : level_;
        // The level is raised when the picture size and frame rate need more than the format
        // names: a format of 31 with a needed 42 gives 42. It isn't lowered below the format's own
        // level.
        const int level = std::max(format_level, min_h264_level(width_, height_, fps));
        // The session opens with at least 100,000 bps, so a start bitrate of 50 kbps begins at
        // 100,000. The floor belongs to this step; reconfigure_bitrate uses its value as given.
        const std::uint32_t bitrate = std::max<std::uint32_t>(target_bps_, 100000);

        config_.profileGUID = NV_ENC_H264_PROFILE_BASELINE_GUID;
        config_.gopLength = static_cast<std::uint32_t>(settings.gop);
        config_.frameIntervalP = 1;
        config_.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
        config_.rcParams.averageBitRate = bitrate;
        config_.rcParams.maxBitRate = bitrate;
        // With the default 66 ms, 2,000,000 bps gives 132,000 bits, about two frames' worth at 30
        // fps. This limits how far a single large frame can delay the ones after it. A 0 leaves
        // the size to the driver.
        config_.rcParams.vbvBufferSize = settings.vbv_ms > 0 ? vbv_bits(bitrate, settings.vbv_ms) : 0;
        config_.rcParams.vbvInitialDelay = config_.rcParams.vbvBufferSize;
        config_.rcParams.zeroReorderDelay = 1;
        config_.rcParams.enableLookahead = 0;
        // When the variable is unset, the preset's own multipass choice stays. Numbers are clamped
        // to 0 through 2, and text without a number means 0.
        if (const char* multipass = std::getenv("ORU_NVENC_MULTIPASS"); multipass != nullptr && *multipass != '\0') {
            config_.rcParams.multiPass =
                static_cast<NV_ENC_MULTI_PASS>(std::clamp(std::strtol(multipass, nullptr, 10), 0L, 2L));
        }
        // A lower bound on QP keeps simple pictures from spending bits on quality nobody sees. The
        // default is 18; 0, negative or non-numeric values skip the block and leave the preset's
        // setting.
        const long min_qp = std::clamp(env_long("ORU_NVENC_MIN_QP", 18), 0L, 51L);
        if (min_qp > 0) {
            config_.rcParams.enableMinQP = 1;
            config_.rcParams.minQP = {static_cast<std::uint32_t>(min_qp), static_cast<std::uint32_t>(min_qp),
                                      static_cast<std::uint32_t>(min_qp)};
        }
        auto& h264 = config_.encodeCodecConfig.h264Config;
        h264.level = static_cast<std::uint32_t>(level);
        // Equal to gopLength, so each new group starts with an IDR frame and not just an intra
        // picture.
        h264.idrPeriod = static_cast<std::uint32_t>(settings.gop);
        // Parameter sets are repeated with each IDR, so a receiver that joins late or lost the
        // first ones can start at any keyframe.
        h264.repeatSPSPPS = 1;
        h264.outputBufferingPeriodSEI = 0;
        h264.outputPictureTimingSEI = 0;
        h264.outputAUD = 0;
        h264.disableSPSPPS = 0;
        h264.enableIntraRefresh = 0;
        h264.enableFillerDataInsertion = 0;
        h264.adaptiveTransformMode = NV_ENC_H264_ADAPTIVE_TRANSFORM_DISABLE;
        // Baseline profile has no CABAC, so entropy coding must be CAVLC; the 8x8 transform and
        // B-frame references are switched off for the same reason.
        h264.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC;
        // Mode 3 reads sliceModeData as the number of slices per picture, so each frame is one
        // slice.
        h264.sliceMode = 3;
        h264.sliceModeData = 1;
        h264.chromaFormatIDC = 1;
        h264.useBFramesAsRef = NV_ENC_BFRAME_REF_MODE_DISABLED;

        init_params_ = {};
        init_params_.version = NV_ENC_INITIALIZE_PARAMS_VER;
        init_params_.encodeGUID = NV_ENC_CODEC_H264_GUID;
        init_params_.presetGUID = preset_guid(preset);
        init_params_.encodeWidth = init_params_.darWidth = static_cast<std::uint32_t>(width_);
        init_params_.encodeHeight = init_params_.darHeight = static_cast<std::uint32_t>(height_);
        init_params_.frameRateNum = static_cast<std::uint32_t>(fps);
        init_params_.frameRateDen = 1;
        // Synchronous mode: no completion events are registered, and encode_picture blocks in the
        // bitstream lock instead.
        init_params_.enableEncodeAsync = 0;
        // The driver picks the picture types itself; encode_picture only steps in to force an IDR.
        init_params_.enablePTD = 1;
        // Points at a member, so config_ must stay at this address while init_params_ is in use.
        // The object must not be copied or moved with a live session.
        init_params_.encodeConfig = &config_;
        // The maximum equals the current size, so a larger picture needs a new session through
        // InitEncode.
        init_params_.maxEncodeWidth = static_cast<std::uint32_t>(width_);
        init_params_.maxEncodeHeight = static_cast<std::uint32_t>(height_);
        init_params_.tuningInfo = tuning;
        if (NVENCSTATUS status = functions_->nvEncInitializeEncoder(session_, &init_params_);
            status != NV_ENC_SUCCESS) {
            diagnostic(fmt::format("[oru-nvenc] initialize {}x{}@{} failed: {} {}", width_, height_, fps,
                                   nvenc_status_name(status), last_error()));
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        // Must be decided before allocate_buffers, which creates either textures or a driver
        // buffer by this flag; upload follows the same flag for the session's lifetime.
        texture_input_ = input_kind_is_texture();
        if (int result = allocate_buffers(); result != 0) return result;
        applied_bps_ = bitrate;
        failures_ = 0;
        frame_counter_ = 0;
        // A new session has no reference pictures the receiver knows, so its first frame is
        // requested as a keyframe.
        keyframe_pending_ = true;
        diagnostic(fmt::format(
            "[oru-nvenc] H.264 encoder on {}: {}x{}@{}, {} bps CBR, VBV {} ms, level {}, preset p{}, {} tuning, "
            "multipass {}, min QP {}, {} input",
            adapter_name_, width_, height_, fps, bitrate, settings.vbv_ms, level, preset,
            low_latency ? "low-latency" : "ultra-low-latency", static_cast<int>(config_.rcParams.multiPass), min_qp,
            texture_input_ ? "D3D11 texture" : "NVENC buffer"));
        RTC_LOG(LS_INFO) << "NVENC H264 encoder initialized on " << adapter_name_ << ": " << width_ << "x" << height_
                         << " @ " << fps;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    static bool input_kind_is_texture() {
        const char* value = std::getenv("ORU_NVENC_INPUT");
        return value != nullptr && std::string_view(value) == "texture";
    }

    // Makes one input and one bitstream buffer, which is enough because Encode finishes each frame
    // before returning. Handles are stored as soon as they exist, so destroy_session can free them
    // if a later step fails.
    int allocate_buffers() {
        if (texture_input_) {
            if (int result = create_textures(); result != 0) return result;
        } else {
            NV_ENC_CREATE_INPUT_BUFFER input{};
            input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
            input.width = static_cast<std::uint32_t>(width_);
            input.height = static_cast<std::uint32_t>(height_);
            input.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
            if (!succeeded(functions_->nvEncCreateInputBuffer(session_, &input), "[oru-nvenc] input buffer failed")) {
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
            input_buffer_ = input.inputBuffer;
        }
        NV_ENC_CREATE_BITSTREAM_BUFFER bitstream{};
        bitstream.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
        if (!succeeded(functions_->nvEncCreateBitstreamBuffer(session_, &bitstream),
                       "[oru-nvenc] bitstream buffer failed")) {
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        bitstream_buffer_ = bitstream.bitstreamBuffer;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // The encoder reads a GPU texture; frames reach it through a CPU-writable staging copy.
    int create_textures() {
        const auto layer = d3d11::layer();
        d3d11::Texture2DDesc desc;
        desc.width = static_cast<std::uint32_t>(width_);
        desc.height = static_cast<std::uint32_t>(height_);
        desc.mip_levels = 1;
        desc.array_size = 1;
        desc.format = d3d11::kFormatNv12;
        desc.sample_count = 1;
        desc.usage = d3d11::Usage::default_usage;
        desc.bind_flags = d3d11::kBindRenderTarget;
        desc.cpu_access_flags = 0;
        d3d11::HRESULT result = layer.create_texture_2d(device_, desc, &gpu_texture_);
        if (result >= 0) {
            // The same description is reused for the staging copy. D3D11 allows no bind flags on a
            // staging texture, and the CPU needs write access to it.
            desc.usage = d3d11::Usage::staging;
            desc.bind_flags = 0;
            desc.cpu_access_flags = d3d11::kCpuAccessWrite;
            result = layer.create_texture_2d(device_, desc, &staging_texture_);
        }
        if (result < 0 || !gpu_texture_ || !staging_texture_) {
            diagnostic(fmt::format("[oru-nvenc] NV12 texture {}x{} failed: 0x{:08X}", width_, height_,
                                   static_cast<std::uint32_t>(result)));
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        // Registered once per session; upload_texture then maps the registration for each frame.
        // destroy_session must unregister it before the texture is released.
        NV_ENC_REGISTER_RESOURCE resource{};
        resource.version = NV_ENC_REGISTER_RESOURCE_VER;
        resource.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
        resource.width = static_cast<std::uint32_t>(width_);
        resource.height = static_cast<std::uint32_t>(height_);
        resource.pitch = 0;
        resource.resourceToRegister = gpu_texture_.get();
        resource.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
        resource.bufferUsage = NV_ENC_INPUT_IMAGE;
        if (!succeeded(functions_->nvEncRegisterResource(session_, &resource), "[oru-nvenc] register texture failed")) {
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        registered_resource_ = resource.registeredResource;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    std::optional<Input> upload(const webrtc::I420BufferInterface& buffer) {
        return texture_input_ ? upload_texture(buffer) : upload_buffer(buffer);
    }

    // Writes the luma plane, then the interleaved chroma plane right after height_ rows of pitch
    // bytes. For 1280x720 with a pitch of 1536, chroma starts at byte 1,105,920. The memory must
    // hold one and a half times height_ rows, and pitch may be larger than the width.
    void write_nv12(const webrtc::I420BufferInterface& buffer, void* memory, int pitch) const {
        auto* y = static_cast<std::uint8_t*>(memory);
        libyuv::I420ToNV12(buffer.DataY(), buffer.StrideY(), buffer.DataU(), buffer.StrideU(), buffer.DataV(),
                           buffer.StrideV(), y, pitch, y + static_cast<std::ptrdiff_t>(height_) * pitch, pitch, width_,
                           height_);
    }

    // Sends a frame by way of the staging texture to the GPU texture and maps that for the
    // encoder. On success mapped_resource_ stays set until unmap_input, which Encode calls after
    // the picture is done.
    std::optional<Input> upload_texture(const webrtc::I420BufferInterface& buffer) {
        const auto layer = d3d11::layer();
        d3d11::MappedSubresource staging;
        if (d3d11::HRESULT result = layer.map(context_, staging_texture_, 0, d3d11::MapType::write, &staging);
            result < 0) {
            diagnostic(fmt::format("[oru-nvenc] staging map failed: 0x{:08X}", static_cast<std::uint32_t>(result)));
            return std::nullopt;
        }
        write_nv12(buffer, staging.data, static_cast<int>(staging.row_pitch));
        // The staging texture must be unmapped before the copy, since D3D11 doesn't allow copying
        // from a mapped resource.
        layer.unmap(context_, staging_texture_, 0);
        layer.copy_resource(context_, gpu_texture_, staging_texture_);
        NV_ENC_MAP_INPUT_RESOURCE map{};
        map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
        map.registeredResource = registered_resource_;
        if (!succeeded(functions_->nvEncMapInputResource(session_, &map), "[oru-nvenc] map texture failed")) {
            return std::nullopt;
        }
        mapped_resource_ = map.mappedResource;
        return Input{map.mappedResource, static_cast<std::uint32_t>(width_), map.mappedBufferFmt};
    }

    // Writes straight into the driver's own buffer, using the pitch the lock reports, which may
    // exceed the width. The buffer is unlocked before it goes to the encoder.
    std::optional<Input> upload_buffer(const webrtc::I420BufferInterface& buffer) {
        NV_ENC_LOCK_INPUT_BUFFER lock{};
        lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
        lock.inputBuffer = input_buffer_;
        if (!succeeded(functions_->nvEncLockInputBuffer(session_, &lock), "[oru-nvenc] lock input failed")) {
            return std::nullopt;
        }
        write_nv12(buffer, lock.bufferDataPtr, static_cast<int>(lock.pitch));
        functions_->nvEncUnlockInputBuffer(session_, input_buffer_);
        return Input{input_buffer_, lock.pitch, NV_ENC_BUFFER_FORMAT_NV12};
    }

    void unmap_input() {
        // Null in the buffer path, and after a failed upload, so the call has nothing to undo
        // there.
        if (mapped_resource_ == nullptr) return;
        functions_->nvEncUnmapInputResource(session_, mapped_resource_);
        mapped_resource_ = nullptr;
    }

    // Returns the given code for the first and second failure in a row, then the fallback code
    // from the third on. deliver and configure_session set the count back to 0, so scattered
    // failures don't add up.
    int count_failure(int code) {
        ++failures_;
        if (failures_ >= 3) {
            diagnostic(fmt::format("[oru-nvenc] {} failed frames in a row; software fallback", failures_));
            return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
        }
        return code;
    }

    // Fills in the WebRTC image from the input frame and output_, then calls the callback. A
    // callback error is returned but not counted as an encoder failure, since the encode itself
    // worked.
    int deliver(const webrtc::VideoFrame& frame, bool idr, std::int64_t upload_us, std::int64_t t1) {
        failures_ = 0;
        // Runs before output_ is copied and parsed below, so the sent image and the QP parser work
        // on the same bytes.
        repair_parameter_sets(output_, parameter_sets_, idr);
        encoded_image_._encodedWidth = static_cast<std::uint32_t>(width_);
        encoded_image_._encodedHeight = static_cast<std::uint32_t>(height_);
        encoded_image_.SetTimestamp(frame.timestamp());
        encoded_image_.ntp_time_ms_ = frame.ntp_time_ms();
        // Microseconds to milliseconds: 1,234,567 becomes 1,234.
        encoded_image_.capture_time_ms_ = frame.timestamp_us() / 1000;
        encoded_image_.rotation_ = frame.rotation();
        encoded_image_.content_type_ = webrtc::VideoContentType::UNSPECIFIED;
        encoded_image_.SetSpatialIndex(absl::nullopt);
        encoded_image_._frameType =
            idr ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
        encoded_image_.SetColorSpace(frame.color_space());
        // Create copies the bytes into a buffer of its own, so output_ can be overwritten by the
        // next frame while the image is still being sent.
        encoded_image_.SetEncodedData(webrtc::EncodedImageBuffer::Create(output_.data(), output_.size()));
        qp_parser_.ParseBitstream(rtc::ArrayView<const std::uint8_t>(output_.data(), output_.size()));
        // The parser reads the QP from the slice headers, and -1 marks it as unknown. qp_parser_
        // is kept between frames because delta frames rely on parameter sets it saw earlier.
        encoded_image_.qp_ = qp_parser_.GetLastSliceQp().value_or(-1);
        if (process_settings().trace) {
            // enc_us counts from the end of the upload, so it includes the wait for the bitstream,
            // the copy and the work above, not just the driver's encode.
            diagnostic(fmt::format("[oru-nvenc-trace] t={} bytes={} idr={} qp={} target_bps={} upload_us={} enc_us={}",
                                   monotonic_us() / 1000, output_.size(), idr ? 1 : 0, encoded_image_.qp_, target_bps_,
                                   upload_us, monotonic_us() - t1));
        }
        webrtc::CodecSpecificInfo info;
        info.codecType = webrtc::kVideoCodecH264;
        // Matches the packetization mode "1" that hardware_h264_format offers.
        info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
        auto result = callback_->OnEncodedImage(encoded_image_, &info);
        if (result.error != webrtc::EncodedImageCallback::Result::OK) {
            RTC_LOG(LS_ERROR) << "OnEncodedImage failed " << static_cast<int>(result.error);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // Frees in reverse order of use: unmap, unregister, destroy the buffers, then the session that
    // owns them. The textures go last, once the driver no longer refers to them. All handles end
    // up null, so a second call does nothing.
    void destroy_session() {
        if (session_ != nullptr && functions_ != nullptr) {
            if (mapped_resource_ != nullptr) functions_->nvEncUnmapInputResource(session_, mapped_resource_);
            if (registered_resource_ != nullptr) functions_->nvEncUnregisterResource(session_, registered_resource_);
            if (input_buffer_ != nullptr) functions_->nvEncDestroyInputBuffer(session_, input_buffer_);
            if (bitstream_buffer_ != nullptr) functions_->nvEncDestroyBitstreamBuffer(session_, bitstream_buffer_);
            functions_->nvEncDestroyEncoder(session_);
        }
        session_ = nullptr;
        mapped_resource_ = nullptr;
        registered_resource_ = nullptr;
        input_buffer_ = nullptr;
        bitstream_buffer_ = nullptr;
        gpu_texture_.reset();
        staging_texture_.reset();
    }

    webrtc::SdpVideoFormat format_;
    int level_;
    // Points into the process's Runtime and isn't owned here. It must stay valid as long as the
    // session is open, as destroy_session still calls through it.
    const NV_ENCODE_API_FUNCTION_LIST* functions_ = nullptr;
    GraphicsDevice device_;
    d3d11::DeviceContext context_;
    std::string adapter_name_;
    void* session_ = nullptr;
    // Kept after initialization because reconfigure_bitrate sends the full set again with only the
    // rate fields in config_ changed.
    NV_ENC_INITIALIZE_PARAMS init_params_{};
    NV_ENC_CONFIG config_{};
    bool texture_input_ = false;
    NV_ENC_INPUT_PTR input_buffer_ = nullptr;
    d3d11::Texture staging_texture_;
    d3d11::Texture gpu_texture_;
    NV_ENC_REGISTERED_PTR registered_resource_ = nullptr;
    NV_ENC_INPUT_PTR mapped_resource_ = nullptr;
    NV_ENC_OUTPUT_PTR bitstream_buffer_ = nullptr;
    webrtc::EncodedImageCallback* callback_ = nullptr;
    webrtc::VideoCodec codec_{};
    webrtc::EncodedImage encoded_image_;
    webrtc::H264BitstreamParser qp_parser_;
    std::vector<std::uint8_t> parameter_sets_;
    std::vector<std::uint8_t> output_;
    int width_ = 0;
    int height_ = 0;
    // The last rate asked for, which the trace prints; applied_bps_ is the last one the driver
    // accepted. The two differ after a failed reconfiguration.
    std::uint32_t target_bps_ = 0;
    std::uint32_t applied_bps_ = 0;
    bool enabled_ = false;
    // Holds a keyframe request until the driver accepts a frame; set for a new session and again
    // when encoding or reading a keyframe fails.
    bool keyframe_pending_ = false;
    std::uint64_t frame_counter_ = 0;
    int failures_ = 0;
};

}  // namespace

// An empty loader restores the real driver library. Everything cached is dropped, so the next use
// loads, probes and reads the environment again. Pointers handed out by nvenc_function_list refer
// to the Runtime cleared here, so no encoder may have a session open at this point.
void set_nvenc_loader(NvencLoader loader) {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    process.loader = loader ? std::move(loader) : NvencLoader(load_driver_library);
    process.runtime.reset();
    process.probe.reset();
    process.settings.reset();
    process.rate_lines = 0;
}

// The first call loads the driver. The pointer stays usable after the lock is released because the
// Runtime lives in the process state until set_nvenc_loader replaces it. Null means that loading
// failed.
const NV_ENCODE_API_FUNCTION_LIST* nvenc_function_list() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    Runtime& runtime = runtime_locked(process);
    return runtime.ready ? &runtime.functions : nullptr;
}

// Returns null on any failure. The caller owns the session and must end it with
// nvEncDestroyEncoder.
void* open_nvenc_session(const GraphicsDevice& device) {
    const auto* shared = nvenc_function_list();
    if (shared == nullptr || !device) return nullptr;
    NvencLibrary library;
    {
        auto& process = state();
        std::lock_guard lock(process.mutex);
        // A non-null table means that the runtime is ready, and ready is set together with
        // library, so the dereference holds. The copy lets the driver calls below run without the
        // mutex.
        library = *process.runtime->library;
    }
    NV_ENCODE_API_FUNCTION_LIST fresh{};
    fresh.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    // A function table is requested anew for this open; if the driver doesn't give a usable one,
    // the shared table is used instead.
    const bool own = library.create_instance(&fresh) == NV_ENC_SUCCESS && fresh.nvEncOpenEncodeSessionEx != nullptr;
    const auto& functions = own ? fresh : *shared;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    params.device = device.get();
    params.apiVersion = kApiVersion;
    void* session = nullptr;
    const NVENCSTATUS status = functions.nvEncOpenEncodeSessionEx(&params, &session);
    if (status == NV_ENC_SUCCESS) return session;
    // A failed open can still leave a session handle behind, which has to be destroyed so it
    // doesn't keep counting as one.
    if (session != nullptr && functions.nvEncDestroyEncoder != nullptr) functions.nvEncDestroyEncoder(session);
    diagnostic(fmt::format("[oru-nvenc] open session failed: {}{}", nvenc_status_name(status),
                           status == NV_ENC_ERR_OUT_OF_MEMORY ? " (concurrent session limit reached?)" : ""));
    return nullptr;
}

// The table is indexed by the status value, so its order must follow the NVENCSTATUS enumeration:
// 10 gives NV_ENC_ERR_OUT_OF_MEMORY. Values outside it keep their number, so 99 gives
// "NV_ENC_ERR_99".
std::string nvenc_status_name(int status) {
    static constexpr const char* kNames[] = {"NV_ENC_SUCCESS",
                                             "NV_ENC_ERR_NO_ENCODE_DEVICE",
                                             "NV_ENC_ERR_UNSUPPORTED_DEVICE",
                                             "NV_ENC_ERR_INVALID_ENCODERDEVICE",
                                             "NV_ENC_ERR_INVALID_DEVICE",
                                             "NV_ENC_ERR_DEVICE_NOT_EXIST",
                                             "NV_ENC_ERR_INVALID_PTR",
                                             "NV_ENC_ERR_INVALID_EVENT",
                                             "NV_ENC_ERR_INVALID_PARAM",
                                             "NV_ENC_ERR_INVALID_CALL",
                                             "NV_ENC_ERR_OUT_OF_MEMORY",
                                             "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
                                             "NV_ENC_ERR_UNSUPPORTED_PARAM",
                                             "NV_ENC_ERR_LOCK_BUSY",
                                             "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
                                             "NV_ENC_ERR_INVALID_VERSION",
                                             "NV_ENC_ERR_MAP_FAILED",
                                             "NV_ENC_ERR_NEED_MORE_INPUT",
                                             "NV_ENC_ERR_ENCODER_BUSY",
                                             "NV_ENC_ERR_EVENT_NOT_REGISTERD",
                                             "NV_ENC_ERR_GENERIC",
                                             "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
                                             "NV_ENC_ERR_UNIMPLEMENTED",
                                             "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
                                             "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
                                             "NV_ENC_ERR_RESOURCE_NOT_MAPPED"};
    if (status >= 0 && status < static_cast<int>(std::size(kNames))) return kNames[status];
    return "NV_ENC_ERR_" + std::to_string(status);
}

// The answer is cached, including a negative one, until the loader is replaced.
NvencProbeResult nvenc_probe_result() {
    {
        auto& process = state();
        std::lock_guard lock(process.mutex);
        if (process.probe) return *process.probe;
    }
    // Probed outside the lock: the probe itself asks for the runtime.
    auto result = probe_nvenc_h264();
    auto& process = state();
    std::lock_guard lock(process.mutex);
    // Two threads may both find no result and probe at the same time. The first to store wins, and
    // both return that stored value.
    if (!process.probe) process.probe = result;
    return *process.probe;
}

bool nvenc_h264_available() { return nvenc_probe_result().available; }

// Maps the probed level to one of three offered levels: 0, 42 and above give 4.2; 40 and 41 give
// 4.0; anything else, such as 32, gives 3.1. The "1" is the packetization mode, matching what
// deliver reports.
webrtc::SdpVideoFormat hardware_h264_format(std::int64_t max_level) {
    webrtc::H264Level level = webrtc::H264Level::kLevel3_1;
    if (max_level == 0 || max_level >= 42) {
        level = webrtc::H264Level::kLevel4_2;
    } else if (max_level == 40 || max_level == 41) {
        level = webrtc::H264Level::kLevel4;
    }
    return webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline, level, "1");
}

// The probe runs at most once per process under normal use, so later factories are cheap. Without
// the codec the list stays empty, and CreateVideoEncoder then returns null for every format.
NvencVideoEncoderFactory::NvencVideoEncoderFactory() {
    const auto probe = nvenc_probe_result();
    if (probe.available) formats_.push_back(hardware_h264_format(probe.max_level));
}

std::unique_ptr<webrtc::VideoEncoder> NvencVideoEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
    for (const auto& supported : formats_) {
        if (!supported.IsSameCodec(format)) continue;
        RTC_LOG(LS_INFO) << "Using NVIDIA NVENC encoder for H264";
        // The requested format is passed on, not the listed one, so the encoder's level comes from
        // what the caller asked for.
        return create_nvenc_h264_encoder(format);
    }
    return nullptr;
}

// Only builds the object; the driver and the device aren't touched until InitEncode, so a failure
// there shows up as its return code.
std::unique_ptr<webrtc::VideoEncoder> create_nvenc_h264_encoder(const webrtc::SdpVideoFormat& format) {
    return std::make_unique<NvencH264EncoderImpl>(format);
}

}  // namespace oru::video_codecs

/*
 * Loads AMD's AMF runtime, finds out whether it can encode H.264 on the chosen adapter, and offers
 * the encoder to WebRTC if so. Constructing the factory asks for the probe result, the probe asks
 * for the runtime, and the runtime asks the loader. Each of these answers, and the settings read
 * from the environment, is made on first use and kept in one process-wide state under one mutex.
 * Failures are kept as well, so nothing is tried again until set_amf_loader clears the state.
 */
#include "oru/video_codecs/amf.hpp"

#include "amf_internal.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "api/video_codecs/h264_profile_level_id.h"
#include "oru/video_codecs/adapters.hpp"
#include "oru/video_codecs/diagnostics.hpp"
#include "oru/video_codecs/encoder_factory.hpp"
#include "oru/video_codecs/nvenc.hpp"
#include "rtc_base/logging.h"

namespace oru::video_codecs {

namespace amf {

// Returns false, leaving out untouched, for null strings and for types with no number in them.
// Floating values lose their fraction, so 5.9 becomes 5, and text that does not start with a
// number counts as a successful 0.
bool variant_to_int64(const AMFVariantStruct& value, std::int64_t* out) {
    switch (value.type) {
        case AMF_VARIANT_BOOL: *out = value.boolValue ? 1 : 0; return true;
        case AMF_VARIANT_INT64: *out = value.int64Value; return true;
        case AMF_VARIANT_DOUBLE: *out = static_cast<std::int64_t>(value.doubleValue); return true;
        case AMF_VARIANT_FLOAT: *out = static_cast<std::int64_t>(value.floatValue); return true;
        case AMF_VARIANT_STRING:
            if (value.stringValue == nullptr) return false;
            *out = std::strtoll(value.stringValue, nullptr, 10);
            return true;
        case AMF_VARIANT_WSTRING:
            if (value.wstringValue == nullptr) return false;
            *out = std::wcstoll(value.wstringValue, nullptr, 10);
            return true;
        default: return false;
    }
}

// Leaves an empty variant behind, so a second clear does not release the interface twice.
void variant_clear(AMFVariantStruct* value) {
    // Strings and interfaces that the runtime put in a variant are the runtime's to free:
    // interfaces through their own Release; strings were allocated by the runtime's
    // allocator and are left to it (none of the values read here is a string).
    if (value->type == AMF_VARIANT_INTERFACE && value->pInterface != nullptr) value->pInterface->Release();
    *value = AMFVariantStruct{};
}

}  // namespace amf

namespace {

constexpr const char* kLibraryName = "libamfrt64.so.1";
constexpr std::uint64_t kOldestVersion = amf::make_version(1, 4, 9, 0);
constexpr std::uint64_t kWantedVersion = amf::make_version(1, 5, 3, 0);

std::optional<AmfLibrary> load_driver_library() {
    void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        diagnostic(fmt::format("[oru-amf] {} not found (no AMD driver)", kLibraryName));
        return std::nullopt;
    }
    AmfLibrary library;
    // A missing symbol gives a null pointer here; runtime_locked checks both before calling
    // either.
    library.query_version = reinterpret_cast<amf::AMFQueryVersion_Fn>(dlsym(handle, "AMFQueryVersion"));
    library.init = reinterpret_cast<amf::AMFInit_Fn>(dlsym(handle, "AMFInit"));
    return library;  // the module stays loaded for the life of the process
}

// A null factory means that loading was tried and failed, whereas an empty optional in
// ProcessState means it has not been tried.
struct Runtime {
    amf::AMFFactory* factory = nullptr;
    std::uint64_t version = 0;
};

// The process's runtime, probe and settings, made on first use.
struct ProcessState {
    std::recursive_mutex mutex;  // the probe asks for the runtime while it holds the lock
    AmfLoader loader = load_driver_library;
    std::optional<Runtime> runtime;
    std::optional<AmfProbeResult> probe;
    std::optional<AmfSettings> settings;
    int rate_lines = 0;
};

// The fallback serves only an unset or empty variable. Text that is not a number gives 0.
long env_long(const char* name, long fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return std::strtol(value, nullptr, 10);
}

ProcessState& state() {
    static ProcessState process;
    return process;
}

// The caller must hold the mutex. The returned reference lasts until set_amf_loader resets the
// runtime.
Runtime& runtime_locked(ProcessState& process) {
    if (process.runtime) return *process.runtime;
    // Stored before anything can fail, so every early return below leaves a null factory in place
    // and the loader does not run again.
    Runtime& runtime = process.runtime.emplace();
    auto library = process.loader ? process.loader() : std::nullopt;
    if (!library) return runtime;
    std::uint64_t version = 0;
    if (library->query_version == nullptr || library->init == nullptr || library->query_version(&version) != 0) {
        diagnostic("[oru-amf] runtime has no AMFQueryVersion/AMFInit");
        return runtime;
    }
    // The version packs four 16-bit fields with the major number on top, which is why plain
    // integer comparison orders versions correctly. 1.4.9 is 0x0001000400090000.
    const auto major = version >> 48, minor = (version >> 32) & 0xFFFF, release = (version >> 16) & 0xFFFF;
    if (version < kOldestVersion) {
        diagnostic(fmt::format("[oru-amf] runtime {}.{}.{} is too old", major, minor, release));
        return runtime;
    }
    amf::AMFFactory* factory = nullptr;
    // Asks for the older of the two versions: a 1.4.30 runtime is started as 1.4.30, while
    // anything newer than 1.5.3 is started as 1.5.3.
    const amf::AMF_RESULT result = library->init(std::min(version, kWantedVersion), &factory);
    if (result == amf::AMF_OK && factory != nullptr) {
        runtime.factory = factory;
        runtime.version = version;
        diagnostic(fmt::format("[oru-amf] runtime {}.{}.{} loaded", major, minor, release));
    } else {
        diagnostic(fmt::format("[oru-amf] AMFInit failed: {}", amf_result_name(result)));
    }
    return runtime;
}

// Goes from the cheapest check to the dearest, and each early return reports unavailable with
// level 0. Success means that an encoder component could really be created on the adapter, not
// merely that the runtime loaded.
AmfProbeResult probe_amf_h264() {
    AmfProbeResult result;
    // Without an AMD adapter the runtime is not even loaded.
    if (!has_dxgi_vendor(kVendorAmd)) return result;
    amf::AMFFactory* factory = amf_factory();
    if (factory == nullptr) return result;
    GraphicsDevice device;
    std::string name;
    if (pick_amd_adapter(&device, &name) != 0) return result;
    amf::AMFContext* context = nullptr;
    // The order of the tests matters: InitDX11 is reached only with a context that exists. A
    // context that fails to initialise is still released below.
    if (factory->CreateContext(&context) != amf::AMF_OK || context == nullptr ||
        context->InitDX11(device.get(), amf::AMF_DX11_0) != amf::AMF_OK) {
        diagnostic(fmt::format("[oru-amf] probe: no AMF context on {}", name));
        if (context != nullptr) context->Release();
        return result;
    }
    amf::AMFComponent* component = nullptr;
    // The result is kept because the closing diagnostic prints its name when no component was
    // made.
    const amf::AMF_RESULT created = factory->CreateComponent(context, L"AMFVideoEncoderVCE_AVC", &component);
    amf::AMFCaps* caps = nullptr;
    if (created == amf::AMF_OK && component != nullptr) {
        // Creation alone decides availability. Missing capabilities only leave max_level at 0.
        result.available = true;
        if (component->GetCaps(&caps) == amf::AMF_OK && caps != nullptr) {
            amf::AMFVariantStruct level{};
            if (caps->GetProperty(L"MaxLevel", &level) == amf::AMF_OK) {
                std::int64_t value = 0;
                if (level.type == amf::AMF_VARIANT_INT64) {
                    value = level.int64Value;
                } else if (level.type != amf::AMF_VARIANT_EMPTY && !amf::variant_to_int64(level, &value)) {
                    value = 0;
                }
                result.max_level = value;
            }
            // Runs even when GetProperty failed, which does no harm because level starts out
            // empty.
            amf::variant_clear(&level);
        }
        // The component is shut down before the context it was created in. The references are
        // dropped afterwards in the same direction: capabilities, component, context.
        component->Terminate();
    }
    context->Terminate();
    diagnostic(fmt::format("[oru-amf] probe on {}: H.264 {} (max level {})", name,
                           result.available ? std::string("available") : amf_result_name(created), result.max_level));
    if (caps != nullptr) caps->Release();
    if (component != nullptr) component->Release();
    context->Release();
    return result;
}

}  // namespace

// An empty loader restores the driver's. Encoder factories that already exist keep the formats
// they took at construction; only later questions see the new runtime.
void set_amf_loader(AmfLoader loader) {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    process.loader = loader ? std::move(loader) : AmfLoader(load_driver_library);
    process.runtime.reset();
    process.probe.reset();
    process.settings.reset();
    process.rate_lines = 0;
}

// May load the runtime on the calling thread. The result is the shared cached pointer, null when
// the runtime is missing, too old or failed to start.
amf::AMFFactory* amf_factory() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    return runtime_locked(process).factory;
}

// Codes not listed keep their number, so 16 reads "AMF_16".
std::string amf_result_name(int result) {
    switch (result) {
        case 0: return "AMF_OK";
        case 1: return "AMF_FAIL";
        case 2: return "AMF_UNEXPECTED";
        case 3: return "AMF_ACCESS_DENIED";
        case 4: return "AMF_INVALID_ARG";
        case 5: return "AMF_OUT_OF_RANGE";
        case 6: return "AMF_OUT_OF_MEMORY";
        case 7: return "AMF_INVALID_POINTER";
        case 8: return "AMF_NO_INTERFACE";
        case 9: return "AMF_NOT_IMPLEMENTED";
        case 10: return "AMF_NOT_SUPPORTED";
        case 11: return "AMF_NOT_FOUND";
        case 12: return "AMF_ALREADY_INITIALIZED";
        case 13: return "AMF_NOT_INITIALIZED";
        case 14: return "AMF_INVALID_FORMAT";
        case 15: return "AMF_WRONG_STATE";
        case 17: return "AMF_NO_DEVICE";
        case 18: return "AMF_DIRECTX_FAILED";
        case 23: return "AMF_EOF";
        case 24: return "AMF_REPEAT";
        case 25: return "AMF_INPUT_FULL";
        case 29: return "AMF_INVALID_RESOLUTION";
        case 30: return "AMF_CODEC_NOT_SUPPORTED";
        case 31: return "AMF_SURFACE_FORMAT_NOT_SUPPORTED";
        case 36: return "AMF_ENCODER_NOT_PRESENT";
        case 44: return "AMF_NEED_MORE_INPUT";
        default: return "AMF_" + std::to_string(result);
    }
}

// The lock is held for the whole probe, so threads that ask at the same time wait and share one
// result.
AmfProbeResult amf_probe_result() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    if (!process.probe) process.probe = probe_amf_h264();
    return *process.probe;
}

bool amf_h264_available() { return amf_probe_result().available; }

AmfSettings amf_settings() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    // The environment is read once; later changes to it go unseen until set_amf_loader clears the
    // settings.
    if (!process.settings) {
        AmfSettings settings;
        // A value of 0 or less, or text that is not a number, ends up as 1, so the length is never
        // zero.
        settings.gop = std::max(env_long("ORU_MF_GOP", 3600), 1L);
        const long vbv = env_long("ORU_MF_VBV_MS", 66);
        // Unset means 66 ms, while an explicit 0 or a negative number gives 0.
        settings.vbv_ms = vbv < 1 ? 0 : vbv;
        const long drop = env_long("ORU_AMF_DROP_MS", 0);
        settings.drop_window_ms = drop < 1 ? 0 : drop;
        const long pending = env_long("ORU_AMF_MAX_PENDING", 0);
        // Clamped before the cast, since a negative number would turn into a huge size_t.
        settings.max_pending = pending < 1 ? 0 : static_cast<std::size_t>(pending);
        // Only the number 1 switches this on; 2 does not.
        settings.trace = env_long("ORU_AMF_TRACE", 0) == 1;
        settings.fail_init = env_long("ORU_AMF_TEST_FAIL_INIT", 0) == 1;
        process.settings = settings;
    }
    return *process.settings;
}

// Counts from 0 across all callers in the process and starts again after set_amf_loader.
int amf_next_rate_line() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    return process.rate_lines++;
}

// The first factory made may pay for loading the runtime and probing. After a failed probe the
// list stays empty, so CreateVideoEncoder returns null for every format.
AmfVideoEncoderFactory::AmfVideoEncoderFactory() {
    const auto probe = amf_probe_result();
    if (probe.available) formats_.push_back(hardware_h264_format(probe.max_level));
}

std::unique_ptr<webrtc::VideoEncoder> AmfVideoEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
    for (const auto& supported : formats_) {
        // For H.264, WebRTC's IsSameCodec compares the profile and packetization mode besides the
        // name, but not the level, so a request at another level still matches.
        if (!supported.IsSameCodec(format)) continue;
        RTC_LOG(LS_INFO) << "Using AMD AMF encoder for H264";
        // The encoder gets the requested format rather than the advertised one, and so sees the
        // parameters the caller asked for.
        return create_amf_h264_encoder(format);
    }
    return nullptr;
}

}  // namespace oru::video_codecs

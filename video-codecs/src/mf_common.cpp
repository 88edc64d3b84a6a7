// Media Foundation's side of the hardware encoders: COM per thread, the start-up once per
// process, the choice among the hardware H.264 transforms, the Direct3D device manager for
// transforms that insist on one, the level probe, and the encoder factory.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "api/video_codecs/h264_profile_level_id.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "mf_internal.hpp"
#include "oru/video_codecs/diagnostics.hpp"
#include "oru/video_codecs/mf.hpp"
#include "rtc_base/logging.h"

namespace oru::video_codecs {

namespace mf {

Platform linux_platform() {
    Platform platform;
    platform.co_initialize = [] { return S_OK; };
    platform.co_uninitialize = [] {};
    platform.startup = [] { return S_OK; };
    platform.enumerate_h264_encoders = [](std::vector<std::shared_ptr<Activate>>* list) {
        list->clear();
        return S_OK;
    };
    platform.create_h264_decoder = [](std::shared_ptr<Transform>*) { return REGDB_E_CLASSNOTREG; };
    // Linux timers already have the resolution asked for; nothing throttles them.
    platform.time_begin_period = [] { return 0; };
    platform.time_end_period = [] {};
    platform.power_throttling_opt_out = [] { return true; };
    platform.set_multithread_protected = [](const GraphicsDevice&) { return false; };
    platform.create_device_manager = [](std::uint32_t* reset_token, std::shared_ptr<DeviceManager>* manager) {
        static std::atomic<std::uint32_t> tokens{0};
        *manager = std::make_shared<DeviceManager>();
        (*manager)->reset_token = *reset_token = ++tokens;
        return S_OK;
    };
    platform.reset_device = [](DeviceManager& manager, const GraphicsDevice& device, std::uint32_t reset_token) {
        if (!device || reset_token != manager.reset_token) return E_INVALIDARG;
        manager.device = device;
        return S_OK;
    };
    // Linux has no Direct3D: no transform ever hands out a texture.
    platform.texture_size = [](const Texture&) { return TextureSize{}; };
    platform.create_staging_texture = [](const GraphicsDevice&, int, int, Texture*) { return E_NOTIMPL; };
    platform.copy_subresource = [](const Texture&, const Texture&, std::uint32_t) {};
    platform.map_for_read = [](const Texture&, MappedTexture*) { return E_NOTIMPL; };
    platform.unmap = [](const Texture&) {};
    return platform;
}

}  // namespace mf

namespace {

struct ProcessState {
    std::recursive_mutex mutex;
    mf::Platform platform = mf::linux_platform();
    std::optional<bool> started;
    std::optional<bool> available;
    std::optional<bool> decoder_available;
    std::optional<MfSettings> settings;
    int vbv_lines = 0;
    std::optional<std::int64_t> schedule_start_ms;
};

ProcessState& state() {
    static ProcessState process;
    return process;
}

// The calling thread's COM state; undone when the thread ends.
struct ComRecord {
    bool made = false;
    bool usable = false;
    bool ours = false;
    std::function<void()> uninitialize;
    ~ComRecord() {
        if (ours && uninitialize) uninitialize();
    }
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

unsigned long env_unsigned(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return std::strtoul(value, nullptr, 10);
}

}  // namespace

namespace mf {

void set_platform(Platform next) {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    process.platform = next.enumerate_h264_encoders ? std::move(next) : linux_platform();
    process.started.reset();
    process.available.reset();
    process.decoder_available.reset();
    process.settings.reset();
    process.vbv_lines = 0;
    process.schedule_start_ms.reset();
}

Platform platform() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    return process.platform;
}

}  // namespace mf

MfSettings mf_settings() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    if (!process.settings) {
        MfSettings s;
        if (const char* rc = std::getenv("ORU_MF_RC"); rc != nullptr && *rc != '\0') {
            const std::string_view text(rc);
            s.rc_mode = text == "pcvbr" ? 1 : text == "ldvbr" ? 4 : text == "uvbr" ? 2 : text == "quality" ? 3 : 0;
        }
        s.gop = static_cast<std::uint32_t>(env_unsigned("ORU_MF_GOP", 3600));
        s.vbv_ms = static_cast<std::uint32_t>(env_unsigned("ORU_MF_VBV_MS", 66));
        if (const char* peak = std::getenv("ORU_MF_PEAK_PCT"); peak != nullptr && *peak != '\0') {
            s.peak_pct = static_cast<std::uint32_t>(std::max(std::strtoul(peak, nullptr, 10), 100UL));
        }
        s.max_pending = static_cast<std::uint32_t>(env_unsigned("ORU_MF_MAX_PENDING", 4));
        s.drop_ms = static_cast<std::uint32_t>(env_unsigned("ORU_MF_DROP_MS", 100));
        const char* trace = std::getenv("ORU_MF_TRACE");
        s.trace = trace != nullptr && trace[0] == '1';
        if (const char* mode = std::getenv("ORU_MF_RATE_UPDATE"); mode != nullptr) {
            const std::string_view text(mode);
            s.rate_update = text == "full" ? 1 : text == "reinit" ? 2 : 0;
        }
        s.test_steps = parse_test_steps(std::getenv("ORU_MF_TEST_STEPS"));
        s.test_step_ms = static_cast<std::uint32_t>(std::max(env_unsigned("ORU_MF_TEST_STEP_MS", 3000), 100UL));
        process.settings = s;
    }
    return *process.settings;
}

bool mf_decoder_answer(const std::function<bool()>& probe) {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    if (!process.decoder_available) process.decoder_available = probe();
    return *process.decoder_available;
}

int mf_next_vbv_line() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    return process.vbv_lines++;
}

std::uint32_t test_step_bitrate() {
    const auto settings = mf_settings();
    if (settings.test_steps.empty()) return 0;
    const std::int64_t now = monotonic_us() / 1000;
    std::int64_t start = 0;
    {
        auto& process = state();
        std::lock_guard lock(process.mutex);
        if (!process.schedule_start_ms) process.schedule_start_ms = now;
        start = *process.schedule_start_ms;
    }
    const auto index = static_cast<std::size_t>((now - start) / settings.test_step_ms) % settings.test_steps.size();
    return settings.test_steps[index];
}

std::vector<std::uint32_t> parse_test_steps(const char* text) {
    std::vector<std::uint32_t> steps;
    if (text == nullptr) return steps;
    const char* at = text;
    while (true) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(at, &end, 10);
        if (end == at) break;
        if (value != 0) steps.push_back(static_cast<std::uint32_t>(value) * 1000U);
        at = end;
        if (*at == ',') ++at;
    }
    return steps;
}

bool ensure_com_for_thread() {
    thread_local ComRecord record;
    if (!record.made) {
        record.made = true;
        const auto current = mf::platform();
        const mf::HRESULT result = current.co_initialize();
        if (!mf::failed(result)) {
            record.usable = record.ours = true;
            record.uninitialize = current.co_uninitialize;
        } else if (result == mf::RPC_E_CHANGED_MODE) {
            record.usable = true;
        }
    }
    return record.usable;
}

bool ensure_media_foundation() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    if (!process.started) {
        const mf::HRESULT result = process.platform.startup();
        if (mf::failed(result)) RTC_LOG(LS_ERROR) << "MFStartup failed: " << hresult_text(result);
        process.started = !mf::failed(result);
    }
    return *process.started;
}

std::string hresult_text(std::int32_t code) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(code)); }

std::string status_text(std::int32_t code) {
    if (code == 0) return "ok";
    if (code == 1) return "skip";
    return hresult_text(code);
}

std::string narrow_text(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t unit : text) out.push_back(static_cast<char>(unit & 0xFF));
    return out;
}

std::size_t select_h264_mft(const std::vector<std::shared_ptr<mf::Activate>>& list, bool print) {
    const char* variable = std::getenv("ORU_MF_ENCODER");
    const bool set = variable != nullptr && *variable != '\0';
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string name = narrow_text(list[i]->friendly_name());
        const std::string vendor = narrow_text(list[i]->vendor_id());
        if (print) diagnostic(fmt::format("[oru] H264 MFT #{}: {} ({})", i, name, vendor));
        if (chosen) continue;
        if (!set) {
            if (lower(vendor).find("ven_10de") != std::string::npos) chosen = i;
        } else if (variable[0] == '#') {
            if (std::strtoul(variable + 1, nullptr, 10) == i) chosen = i;
        } else if (lower(name).find(lower(variable)) != std::string::npos) {
            chosen = i;
        }
    }
    const std::size_t index = chosen.value_or(0);
    if (print) {
        diagnostic(fmt::format("[oru] using H264 MFT #{}{}", index,
                               set && !chosen ? " (ORU_MF_ENCODER matched nothing)" : ""));
    }
    return index;
}

MftProbe open_mft_probe() {
    MftProbe probe;
    if (!ensure_com_for_thread() || !ensure_media_foundation()) return probe;
    std::vector<std::shared_ptr<mf::Activate>> list;
    if (mf::failed(mf::platform().enumerate_h264_encoders(&list)) || list.empty()) return probe;
    probe.activate = list[select_h264_mft(list, false)];
    std::shared_ptr<mf::Transform> transform;
    if (const mf::HRESULT result = probe.activate->activate(&transform); mf::failed(result) || !transform) {
        RTC_LOG(LS_WARNING) << "Hardware H264 encoder MFT failed to activate: " << hresult_text(result);
        return probe;
    }
    probe.transform = std::move(transform);
    return probe;
}

void close_mft_probe(MftProbe& probe) {
    probe.transform.reset();
    if (probe.activate) probe.activate->shutdown();
    probe.activate.reset();
    probe.manager.reset();
    probe.device.reset();
}

mf::HRESULT attach_d3d_manager(const std::shared_ptr<mf::Activate>& activate, mf::Transform& transform,
                               GraphicsDevice* device, std::shared_ptr<mf::DeviceManager>* manager) {
    AdapterSystem system = current_adapter_system();
    const auto adapters = system.enumerate();
    std::optional<std::uint64_t> luid;
    if (activate) {
        const auto blob = activate->adapter_luid();
        if (blob.size() == 8) {
            std::uint64_t value = 0;
            for (int i = 7; i >= 0; --i) value = (value << 8) | blob[static_cast<std::size_t>(i)];
            luid = value;
        }
    }
    const GraphicsAdapter* adapter = nullptr;
    int vendor_index = 0;
    if (luid) {
        for (const auto& candidate : adapters) {
            if (candidate.luid == *luid) adapter = &candidate;
        }
    }
    if (adapter == nullptr && activate) {
        const std::string vendor = narrow_text(activate->vendor_id());
        const auto at = vendor.find("VEN_");
        const unsigned long wanted = at == std::string::npos ? 0 : std::strtoul(vendor.c_str() + at + 4, nullptr, 16);
        if (wanted != 0) {
            for (const auto& candidate : adapters) {
                if (candidate.vendor_id == wanted && !candidate.software) {
                    adapter = &candidate;
                    break;
                }
            }
        }
    }
    if (adapter != nullptr) {
        for (const auto& candidate : adapters) {
            if (&candidate == adapter) break;
            if (candidate.vendor_id == adapter->vendor_id && !candidate.software) ++vendor_index;
        }
        diagnostic(
            fmt::format("[oru] D3D adapter for MFT: {} (vendor 0x{:04x})", adapter->description, adapter->vendor_id));
    } else {
        diagnostic(fmt::format("[oru] D3D adapter for MFT: default (no LUID: {})", luid ? 0 : 1));
        // The default adapter: the first hardware one.
        for (const auto& candidate : adapters) {
            if (!candidate.software) {
                adapter = &candidate;
                break;
            }
        }
    }
    device->reset();
    std::int32_t status = kAdapterNotFound;
    if (adapter != nullptr) *device = system.create_device(*adapter, vendor_index, true, &status);
    if (!*device) {
        const mf::HRESULT code = status != 0 ? status : kAdapterNotFound;
        diagnostic(fmt::format("[oru] D3D11CreateDevice failed: {}", hresult_text(code)));
        return code;
    }
    const auto& platform = mf::platform();
    // The transform and the program use the device from different threads.
    (void)platform.set_multithread_protected(*device);
    manager->reset();
    std::uint32_t reset_token = 0;
    if (const auto made = platform.create_device_manager(&reset_token, manager); mf::failed(made)) {
        diagnostic(fmt::format("[oru] MFCreateDXGIDeviceManager failed: {}", hresult_text(made)));
        return made;
    }
    if (const auto reset = platform.reset_device(**manager, *device, reset_token); mf::failed(reset)) {
        diagnostic(fmt::format("[oru] ResetDevice failed: {}", hresult_text(reset)));
        return reset;
    }
    const mf::HRESULT result = transform.process_message(mf::Message::set_d3d_manager, *manager);
    if (mf::failed(result)) {
        diagnostic(fmt::format("[oru] MFT_MESSAGE_SET_D3D_MANAGER failed: {}", hresult_text(result)));
    }
    return result;
}

int probe_mft_level(MftProbe& probe) {
    auto& transform = *probe.transform;
    if (transform.async()) (void)transform.unlock_async();
    std::uint32_t input = 0, output = 0;
    if (transform.get_stream_ids(&input, &output) == mf::E_NOTIMPL) output = 0;
    struct Candidate {
        int level;
        std::uint32_t fps;
    };
    for (const Candidate candidate : {Candidate{42, 60}, Candidate{40, 30}}) {
        mf::MediaType type;
        type.video = true;
        type.subtype = mf::Subtype::h264;
        type.values["avg_bitrate"] = 5000000;
        type.values["frame_size"] = mf::pack(1920, 1080);
        type.values["frame_rate"] = mf::pack(candidate.fps, 1);
        type.values["interlace_mode"] = 2;
        type.values["mpeg2_profile"] = 66;
        type.values["mpeg2_level"] = static_cast<std::uint64_t>(candidate.level);
        mf::HRESULT result = transform.set_output_type(output, type, true);
        std::string manager_text = "not needed";
        if (result == mf::MF_E_UNSUPPORTED_D3D_TYPE && !probe.manager) {
            probe.device.reset();
            const mf::HRESULT attached = attach_d3d_manager(probe.activate, transform, &probe.device, &probe.manager);
            if (attached != 1) manager_text = hresult_text(attached);
            result = transform.set_output_type(output, type, true);
        }
        diagnostic(fmt::format("[oru] level probe {} ({}x{}@{}): {} (d3d manager {})", candidate.level, 1920, 1080,
                               candidate.fps, mf::failed(result) ? hresult_text(result) : "accepted", manager_text));
        if (!mf::failed(result)) return candidate.level;
    }
    RTC_LOG(LS_WARNING) << "Hardware H264 encoder MFT rejected level 4.0+; advertising level 3.1 (720p cap).";
    return 31;
}

bool mf_h264_available() {
    auto& process = state();
    std::lock_guard lock(process.mutex);
    if (!process.available) {
        auto probe = open_mft_probe();
        if (probe.transform) {
            RTC_LOG(LS_INFO) << "MediaFoundation hardware H264 encoder is available.";
        } else {
            RTC_LOG(LS_WARNING) << "No usable hardware H264 encoder MFT; MF encoding disabled.";
        }
        process.available = probe.transform != nullptr;
        close_mft_probe(probe);
    }
    return *process.available;
}

MFVideoEncoderFactory::MFVideoEncoderFactory() {
    auto probe = open_mft_probe();
    if (probe.transform) {
        const int level = probe_mft_level(probe);
        const auto h264_level = level == 42   ? webrtc::H264Level::kLevel4_2
                                : level == 40 ? webrtc::H264Level::kLevel4
                                              : webrtc::H264Level::kLevel3_1;
        formats_.push_back(webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline, h264_level, "1"));
    }
    close_mft_probe(probe);
}

std::unique_ptr<webrtc::VideoEncoder> MFVideoEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
    for (const auto& supported : formats_) {
        if (!supported.IsSameCodec(format)) continue;
        if (format.name != "H264") return nullptr;
        RTC_LOG(LS_INFO) << "Using MediaFoundation HW encoder for H264";
        return create_mf_h264_encoder(format);
    }
    return nullptr;
}

}  // namespace oru::video_codecs

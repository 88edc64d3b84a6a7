// H.264 through a hardware encoder transform: system-memory NV12 input, synchronous and
// asynchronous transforms alike, a queue of frames in flight that gives each output its
// frame's times, bitrate changes on the running transform or by reopening it with
// hysteresis, and a leaky bucket that drops frames when the transform overshoots.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <limits>

#include "start_rates.hpp"
#include "api/video/encoded_image.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "common_video/h264/h264_common.h"
#include "libyuv/convert_from.h"
#include "mf_internal.hpp"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/utility/simulcast_rate_allocator.h"
#include "oru/video_codecs/library_build.hpp"
#include "oru/video_codecs/diagnostics.hpp"
#include "oru/video_codecs/encoder_factory.hpp"
#include "oru/video_codecs/mf.hpp"
#include "rtc_base/logging.h"
#include "system_wrappers/include/metrics.h"

namespace oru::video_codecs {

namespace {

using mf::CodecProperty;
using mf::HRESULT;
using mf::Variant;

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

std::int64_t tick_ms() { return monotonic_us() / 1000; }

std::optional<int> env_int(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::atoi(value);
}

std::uint32_t effective_rc_mode(std::uint32_t vendor) {
    if (auto mode = mf_settings().rc_mode) return *mode;
    return vendor == kVendorAmd ? 1 : 0;
}

std::uint32_t peak_bitrate(std::uint32_t bps, std::uint32_t mode) {
    const std::uint64_t pct = mf_settings().peak_pct.value_or(mode == 1 ? 150 : 100);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(bps) * pct / 100, 0xFFFFFFFFULL));
}

bool set_maximum(std::uint32_t vendor) { return effective_rc_mode(vendor) != 0 || mf_settings().rate_update == 1; }

bool low_latency() {
    auto value = env_int("ORU_MF_LOW_LATENCY");
    return !value || *value != 0;
}

int level_for_transform(int level) {
    switch (level) {
        case 0: return 11;
        case 10:
        case 11:
        case 12:
        case 13:
        case 20:
        case 21:
        case 22:
        case 30:
        case 31:
        case 32:
        case 40:
        case 41:
        case 42:
        case 50:
        case 51:
        case 52: return level;
        default: return 40;
    }
}

struct PendingFrame {
    std::int64_t sample_time = 0;
    std::uint32_t rtp_timestamp = 0;
    std::int64_t ntp_time_ms = 0;
    std::int64_t capture_time_ms = 0;
    webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
    absl::optional<webrtc::ColorSpace> color_space;
    std::int64_t submit_us = 0;
};

class MFH264EncoderImpl final : public webrtc::VideoEncoder {
public:
    explicit MFH264EncoderImpl(const webrtc::SdpVideoFormat& format) : format_(format) {
        if (auto parsed = webrtc::ParseSdpForH264ProfileLevelId(format.parameters)) {
            profile_ = static_cast<int>(parsed->profile);
            level_ = static_cast<int>(parsed->level);
        }
    }

    ~MFH264EncoderImpl() override {
        release_transform();
        if (timer_period_active_) mf::platform().time_end_period();
    }

    int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
        if (!h264_settings_usable(codec)) {
            report_error();
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
        Release();
        codec_ = encoder_layers(*codec);
        sending_ = false;
        width_ = codec->width;
        height_ = codec->height;
        frame_rate_ = static_cast<float>(codec->maxFramerate);
        target_bps_ = codec->startBitrate * 1000;
        if (!ensure_com_for_thread() || !ensure_media_foundation()) {
            report_error();
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        raise_timer_resolution();
        if (int result = open_h264_mft(); result != 0) {
            report_error();
            return result;
        }
        if (int result = configure_mft(); result != 0) {
            report_error();
            return result;
        }
        RTC_LOG(LS_INFO) << "MediaFoundation H264 encoder initialized (" << friendly_name_ << "): " << width_ << "x"
                         << height_ << " @ " << codec->maxFramerate << "fps, target_bps=" << target_bps_;
        SetRates(start_rates(codec_, *codec));
        if (!reported_init_) {
            reported_init_ = true;
            RTC_HISTOGRAM_ENUMERATION("WebRTC.Video.H264EncoderImpl.Event", 0, 16);
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
        callback_ = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Release() override {
        release_transform();
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
        if (!transform_) {
            report_error();
            return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        }
        if (callback_ == nullptr) {
            RTC_LOG(LS_WARNING) << "InitEncode() has been called, but a callback function has not been set with "
                                   "RegisterEncodeCompleteCallback()";
            report_error();
            return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        }
        if (int result = rate_steps(); result != 0) return result;
        auto buffer = frame.video_frame_buffer()->ToI420();
        if (!buffer) {
            RTC_LOG(LS_ERROR) << "Failed to convert "
                              << webrtc::VideoFrameBufferTypeToString(frame.video_frame_buffer()->type())
                              << " image to I420. Can't encode frame.";
            return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
        }
        const bool first_given = types != nullptr && !types->empty();
        const bool key = (keyframe_requested_ && sending_) ||
                         (first_given && types->front() == webrtc::VideoFrameType::kVideoFrameKey);
        if (key) keyframe_requested_ = false;
        if (!sending_ || (first_given && types->front() == webrtc::VideoFrameType::kEmptyFrame)) {
            return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
        }
        if (!key) {
            if (auto dropped = drop_rule(frame)) return *dropped;
        }
        if (async_) {
            if (int result = pump_events(500, true, kUnlimited); result != 0) return result;
        }
        if (key) {
            if (HRESULT r = transform_->set_value(CodecProperty::force_key_frame, Variant::ui4(1)); mf::failed(r)) {
                RTC_LOG(LS_WARNING) << "ForceKeyFrame rejected: " << hresult_text(r);
            }
        }
        const std::int64_t duration = 10000000 / std::max<std::int64_t>(static_cast<std::int64_t>(frame_rate_), 1);
        const std::int64_t sample_time = static_cast<std::int64_t>(frame_index_) * duration;
        ++frame_index_;
        mf::Sample sample;
        if (HRESULT r = make_input_sample(*buffer, sample_time, duration, &sample); mf::failed(r)) {
            RTC_LOG(LS_ERROR) << "Failed to create input sample: " << hresult_text(r);
            report_error();
            return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
        }
        PendingFrame record;
        record.sample_time = sample_time;
        record.rtp_timestamp = frame.timestamp();
        record.ntp_time_ms = frame.ntp_time_ms();
        record.capture_time_ms = frame.timestamp_us() / 1000;
        record.rotation = frame.rotation();
        if (frame.color_space()) record.color_space = *frame.color_space();
        record.submit_us = monotonic_us();
        pending_.push_back(std::move(record));
        HRESULT r = transform_->process_input(input_id_, sample);
        if (r == mf::MF_E_NOTACCEPTING && !async_) {
            if (int drained = drain_outputs(); drained != 0) return drained;
            r = transform_->process_input(input_id_, sample);
        }
        if (mf::failed(r)) {
            if (!pending_.empty() && pending_.back().sample_time == sample_time) pending_.pop_back();
            RTC_LOG(LS_ERROR) << "ProcessInput failed: " << hresult_text(r);
            report_error();
            return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
        }
        if (async_) {
            --input_credit_;
            return pump_events(500, false, mf_settings().max_pending);
        }
        return drain_outputs();
    }

    void SetRates(const RateControlParameters& parameters) override {
        if (!transform_) {
            RTC_LOG(LS_WARNING) << "SetRates() while uninitialized.";
            return;
        }
        if (parameters.framerate_fps < 1.0) {
            RTC_LOG(LS_WARNING) << "Invalid frame rate: " << parameters.framerate_fps;
            return;
        }
        if (parameters.bitrate.get_sum_bps() == 0) {
            sending_ = false;
            return;
        }
        target_bps_ = parameters.bitrate.GetSpatialLayerSum(0);
        frame_rate_ = static_cast<float>(parameters.framerate_fps);
        if (target_bps_ == 0) {
            sending_ = false;
            return;
        }
        if (test_step_bitrate() == 0) apply_runtime_bitrate(target_bps_);
        if (!sending_) keyframe_requested_ = true;
        sending_ = true;
    }

    EncoderInfo GetEncoderInfo() const override {
        EncoderInfo info;
        info.supports_native_handle = false;
        info.implementation_name = friendly_name_.empty() ? "MediaFoundation H264 Encoder"
                                                          : "MediaFoundation H264 Encoder (" + friendly_name_ + ")";
        info.scaling_settings = ScalingSettings::kOff;
        info.is_hardware_accelerated = true;
        info.supports_simulcast = false;
        info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
        return info;
    }

private:
    void report_error() {
        if (reported_error_) return;
        reported_error_ = true;
        RTC_HISTOGRAM_ENUMERATION("WebRTC.Video.H264EncoderImpl.Event", 1, 16);
    }

    // Transform bitrate: the schedule's step when one runs, else the library's target.
    std::uint32_t transform_bitrate() const {
        const std::uint32_t step = test_step_bitrate();
        return step != 0 ? step : target_bps_;
    }

    void raise_timer_resolution() {
        const int wanted = env_int("ORU_MF_TIMER_RES").value_or(2);
        if (timer_period_active_ || wanted <= 0) return;
        const auto platform = mf::platform();
        std::string power = "skipped";
        if (wanted >= 2) power = platform.power_throttling_opt_out() ? "ok" : "failed";
        timer_period_active_ = platform.time_begin_period() == 0;
        diagnostic(fmt::format("[oru] timeBeginPeriod(1): {}, power throttling opt-out: {}",
                               timer_period_active_ ? "ok" : "failed", power));
    }

    int open_h264_mft() {
        std::vector<std::shared_ptr<mf::Activate>> list;
        const HRESULT listed = mf::platform().enumerate_h264_encoders(&list);
        if (mf::failed(listed) || list.empty()) {
            RTC_LOG(LS_ERROR) << "No hardware H264 encoder MFT found: " << hresult_text(listed);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        activate_ = list[select_h264_mft(list, reinit_count_ == 0)];
        vendor_id_ = 0;
        const std::string vendor = narrow_text(activate_->vendor_id());
        if (vendor.size() > 3) {
            if (auto at = vendor.find("VEN_"); at != std::string::npos) {
                vendor_id_ = static_cast<std::uint32_t>(std::strtoul(vendor.c_str() + at + 4, nullptr, 16));
            }
        }
        friendly_name_ = narrow_text(activate_->friendly_name());
        transform_.reset();
        std::shared_ptr<mf::Transform> transform;
        if (HRESULT r = activate_->activate(&transform); mf::failed(r) || !transform) {
            RTC_LOG(LS_ERROR) << "Failed to activate H264 encoder MFT \"" << friendly_name_
                              << "\": " << hresult_text(r);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        transform_ = std::move(transform);
        async_ = transform_->async();
        if (async_) {
            if (HRESULT r = transform_->unlock_async(); mf::failed(r)) {
                RTC_LOG(LS_ERROR) << "Failed to unlock async MFT: " << hresult_text(r);
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
            if (!transform_->has_event_generator()) {
                RTC_LOG(LS_ERROR) << "Async MFT without IMFMediaEventGenerator: " << hresult_text(mf::E_NOTIMPL);
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
        }
        if (!transform_->has_codec_api()) {
            RTC_LOG(LS_ERROR) << "H264 encoder MFT does not expose ICodecAPI: " << hresult_text(mf::E_NOTIMPL);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }

    HRESULT set(CodecProperty property, std::uint32_t value) {
        return transform_->set_value(property, Variant::ui4(value));
    }

    HRESULT apply_vbv_buffer(std::uint32_t bps) {
        const std::uint32_t ms = mf_settings().vbv_ms;
        if (ms == 0 || !transform_ || !transform_->has_codec_api()) return 1;
        const auto bits =
            static_cast<std::uint32_t>(std::max<std::uint64_t>(8000, static_cast<std::uint64_t>(bps) * ms / 1000));
        const HRESULT r = set(CodecProperty::buffer_size, bits);
        if (mf_next_vbv_line() < 3) {
            diagnostic(fmt::format("[oru] VBV {} ms -> {} bits at {} bps: {}", ms, bits, bps,
                                   mf::failed(r) ? "rejected" : "ok"));
        }
        return r;
    }

    std::string codec_value_text(CodecProperty property) {
        Variant value;
        if (HRESULT r = transform_->get_value(property, &value); mf::failed(r)) return "n/a(" + hresult_text(r) + ")";
        switch (value.type) {
            case Variant::Type::i4: return std::to_string(static_cast<std::int32_t>(value.value));
            case Variant::Type::boolean: return value.value != 0 ? "true" : "false";
            case Variant::Type::ui4:
            case Variant::Type::ui8: return std::to_string(value.value);
            default: return "vt=" + std::to_string(static_cast<int>(value.type));
        }
    }

    void dump_codec_api(const char* label) {
        static constexpr std::pair<const char*, CodecProperty> kProperties[] = {
            {"RateControlMode", CodecProperty::rate_control_mode},
            {"MeanBitRate", CodecProperty::mean_bitrate},
            {"MaxBitRate", CodecProperty::max_bitrate},
            {"BufferSize", CodecProperty::buffer_size},
            {"QualityVsSpeed", CodecProperty::quality_vs_speed},
            {"LowLatencyMode", CodecProperty::low_latency_mode},
            {"MinQP", CodecProperty::min_qp},
            {"MaxQP", CodecProperty::max_qp},
            {"GOPSize", CodecProperty::gop_size},
            {"AdaptiveMode", CodecProperty::adaptive_mode}};
        for (const auto& [name, property] : kProperties) {
            const HRESULT modifiable = transform_->is_modifiable(property);
            diagnostic(fmt::format("[oru-api] {} {}: supported={} modifiable={} value={}", label, name,
                                   status_text(transform_->is_supported(property)),
                                   modifiable == 0   ? "yes"
                                   : modifiable == 1 ? "no"
                                                     : hresult_text(modifiable),
                                   codec_value_text(property)));
        }
    }

    int configure_mft() {
        const bool first = reinit_count_ == 0;
        const auto settings = mf_settings();
        const std::uint32_t bitrate = transform_bitrate();
        const std::uint32_t mode = effective_rc_mode(vendor_id_);
        const bool latency = low_latency();
        // Before the media types: only printed.
        const HRESULT latency_r = transform_->set_value(CodecProperty::low_latency_mode, Variant::boolean(latency));
        (void)set(CodecProperty::default_b_picture_count, 0);
        const HRESULT gop_r = set(CodecProperty::gop_size, settings.gop);
        const HRESULT mode_r = set(CodecProperty::rate_control_mode, mode);
        const HRESULT mean_r = set(CodecProperty::mean_bitrate, bitrate);
        HRESULT max_r = 1;
        if (set_maximum(vendor_id_)) max_r = set(CodecProperty::max_bitrate, peak_bitrate(bitrate, mode));
        (void)apply_vbv_buffer(bitrate);
        const int min_qp = env_int("ORU_MF_MIN_QP").value_or(vendor_id_ == kVendorAmd ? 30 : 0);
        if (min_qp > 0) {
            const HRESULT r = set(CodecProperty::min_qp, static_cast<std::uint32_t>(min_qp));
            if (first) diagnostic(fmt::format("[oru] min QP {}: {}", min_qp, status_text(r)));
        }
        const char* qvs = std::getenv("ORU_MF_QVS");
        const bool has_qvs = qvs != nullptr && *qvs != '\0';
        if (has_qvs) {
            const HRESULT r = set(CodecProperty::quality_vs_speed, static_cast<std::uint32_t>(std::atoi(qvs)));
            if (first) diagnostic(fmt::format("[oru] quality-vs-speed {}: {}", qvs, status_text(r)));
        }
        if (first) {
            diagnostic(fmt::format(
                "[oru] vendor 0x{:04x}: pre-type GOP {}, RC mode {} {}, bitrate {} {}, max {}, "
                "low-latency={} {}, rate update={}, drop {} ms",
                vendor_id_, status_text(gop_r), mode, status_text(mode_r), bitrate, status_text(mean_r),
                status_text(max_r), latency ? 1 : 0, status_text(latency_r), settings.rate_update, settings.drop_ms));
        }
        if (HRESULT r = transform_->get_stream_ids(&input_id_, &output_id_); r == mf::E_NOTIMPL) {
            input_id_ = output_id_ = 0;
        } else if (mf::failed(r)) {
            RTC_LOG(LS_ERROR) << "GetStreamIDs failed: " << hresult_text(r);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        const auto fps = static_cast<std::uint32_t>(std::max(1.0, std::floor(frame_rate_ + 0.5)));
        mf::MediaType output;
        output.video = true;
        output.subtype = mf::Subtype::h264;
        output.values["avg_bitrate"] = target_bps_;
        output.values["frame_size"] = mf::pack(static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
        output.values["frame_rate"] = mf::pack(fps, 1);
        output.values["interlace_mode"] = 2;
        output.values["mpeg2_profile"] = profile_ == 2 ? 77 : (profile_ == 3 || profile_ == 4) ? 100 : 66;
        const int needed = min_h264_level(width_, height_, static_cast<int>(fps));
        const int level = std::max(level_, needed);
        output.values["mpeg2_level"] = static_cast<std::uint64_t>(level_for_transform(level));
        if (first) diagnostic(fmt::format("[oru] SDP level {}, format needs {}, MFT gets {}", level_, needed, level));
        output.values["max_keyframe_spacing"] = settings.gop;
        HRESULT r = transform_->set_output_type(output_id_, output, false);
        if (first) {
            diagnostic(
                fmt::format("[oru] SetOutputType {}x{}@{} level {}: {}", width_, height_, fps, level, status_text(r)));
        }
        if (r == mf::MF_E_UNSUPPORTED_D3D_TYPE) {
            HRESULT d3d = 0;
            if (!manager_) {
                device_.reset();
                d3d = attach_d3d_manager(activate_, *transform_, &device_, &manager_);
            } else {
                d3d = transform_->process_message(mf::Message::set_d3d_manager, manager_);
            }
            r = transform_->set_output_type(output_id_, output, false);
            if (first) {
                diagnostic(fmt::format("[oru] MFT requires D3D; device manager: {}, SetOutputType retry: {}",
                                       status_text(d3d), status_text(r)));
            }
        }
        if (mf::failed(r)) {
            output.values.erase("mpeg2_level");
            r = transform_->set_output_type(output_id_, output, false);
            if (first) diagnostic(fmt::format("[oru] SetOutputType without level: {}", status_text(r)));
            if (mf::failed(r)) {
                RTC_LOG(LS_ERROR) << "SetOutputType failed: " << hresult_text(r);
                diagnostic(fmt::format("[oru] SetOutputType failed: {}", hresult_text(r)));
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
        }
        std::optional<mf::MediaType> input;
        for (std::uint32_t index = 0;; ++index) {
            mf::MediaType offered;
            if (mf::failed(transform_->get_input_available_type(input_id_, index, &offered))) break;
            if (offered.subtype == mf::Subtype::nv12) {
                input = std::move(offered);
                break;
            }
        }
        if (!input) {
            input.emplace();
            input->video = true;
            input->subtype = mf::Subtype::nv12;
        }
        input->values["frame_size"] = output.values["frame_size"];
        input->values["frame_rate"] = mf::pack(fps, 1);
        input->values["interlace_mode"] = 2;
        if (HRESULT in = transform_->set_input_type(input_id_, *input); mf::failed(in)) {
            RTC_LOG(LS_ERROR) << "SetInputType failed: " << hresult_text(in);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        if (HRESULT m = set(CodecProperty::rate_control_mode, mode); mf::failed(m)) {
            RTC_LOG(LS_ERROR) << "Failed to set rate control mode " << mode << ": " << hresult_text(m);
            diagnostic(fmt::format("[oru] rate control mode {} rejected: {}", mode, hresult_text(m)));
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        if (HRESULT m = set(CodecProperty::mean_bitrate, bitrate); mf::failed(m)) {
            RTC_LOG(LS_ERROR) << "Failed to set mean bitrate: " << hresult_text(m);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        if (set_maximum(vendor_id_)) (void)set(CodecProperty::max_bitrate, peak_bitrate(bitrate, mode));
        (void)apply_vbv_buffer(bitrate);
        if (has_qvs) (void)set(CodecProperty::quality_vs_speed, static_cast<std::uint32_t>(std::atoi(qvs)));
        if (HRESULT m = set(CodecProperty::default_b_picture_count, 0); mf::failed(m)) {
            RTC_LOG(LS_WARNING) << "Encoder MFT rejected B-frame count (" << hresult_text(m)
                                << "); Baseline profile has no B-frames, continuing.";
        }
        if (mf::failed(transform_->set_value(CodecProperty::low_latency_mode, Variant::boolean(latency)))) {
            RTC_LOG(LS_WARNING) << "Encoder MFT rejected AVLowLatencyMode.";
        }
        if (mf::failed(set(CodecProperty::gop_size, settings.gop))) {
            RTC_LOG(LS_WARNING) << "Encoder MFT rejected GOP size.";
        }
        if (first) dump_codec_api("configured");
        applied_bps_ = bitrate;
        runtime_updates_ = true;
        reinit_pending_ = false;
        divergence_start_ = 0;
        if (HRESULT m = transform_->process_message(mf::Message::notify_begin_streaming); mf::failed(m)) {
            RTC_LOG(LS_ERROR) << "NOTIFY_BEGIN_STREAMING failed: " << hresult_text(m);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        if (HRESULT m = transform_->process_message(mf::Message::notify_start_of_stream); mf::failed(m)) {
            RTC_LOG(LS_ERROR) << "NOTIFY_START_OF_STREAM failed: " << hresult_text(m);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        read_sequence_header();
        return WEBRTC_VIDEO_CODEC_OK;
    }

    void apply_runtime_bitrate(std::uint32_t bps) {
        const auto settings = mf_settings();
        if (bps == applied_bps_ || !transform_ || settings.rate_update == 2 || !runtime_updates_) return;
        const HRESULT mean = set(CodecProperty::mean_bitrate, bps);
        if (mf::failed(mean)) {
            runtime_updates_ = false;
            RTC_LOG(LS_WARNING) << "Encoder MFT rejected runtime bitrate update (" << hresult_text(mean)
                                << "); falling back to re-init with hysteresis.";
            diagnostic(fmt::format("[oru-rate] runtime MeanBitRate {} rejected ({}); falling back to re-init", bps,
                                   hresult_text(mean)));
            return;
        }
        HRESULT maximum = 1;
        const std::uint32_t mode = effective_rc_mode(vendor_id_);
        if (settings.rate_update == 1 || mode != 0) maximum = set(CodecProperty::max_bitrate, peak_bitrate(bps, mode));
        const HRESULT buffer = apply_vbv_buffer(bps);
        const std::uint32_t old = applied_bps_;
        applied_bps_ = bps;
        log_rate_update(old, bps, mean, maximum, buffer);
    }

    void log_rate_update(std::uint32_t old, std::uint32_t bps, HRESULT mean, HRESULT maximum, HRESULT buffer) {
        const std::int64_t tick = tick_ms();
        if (rate_lines_ < 10 || tick - last_rate_log_ >= 1000) {
            ++rate_lines_;
            last_rate_log_ = tick;
            diagnostic(fmt::format(
                "[oru-rate] t={} {} -> {} bps: mean {} rb={} | max {} rb={} | vbv {} rb={} (+{} updates not logged)",
                tick, old, bps, status_text(mean), codec_value_text(CodecProperty::mean_bitrate), status_text(maximum),
                codec_value_text(CodecProperty::max_bitrate), status_text(buffer),
                codec_value_text(CodecProperty::buffer_size), rate_suppressed_));
            rate_suppressed_ = 0;
        } else {
            ++rate_suppressed_;
        }
    }

    // The bitrate work at the start of every frame: the schedule, the hysteresis test and,
    // when due, closing and reopening the transform.
    int rate_steps() {
        const std::uint32_t step = test_step_bitrate();
        if (step != 0 && step != applied_bps_) apply_runtime_bitrate(step);
        if (mf_settings().rate_update == 2 || !runtime_updates_) {
            const std::uint32_t wanted = step != 0 ? step : target_bps_;
            if (wanted != 0 && !reinit_pending_) {
                const std::int64_t now = tick_ms();
                const std::int64_t difference = std::llabs(static_cast<std::int64_t>(wanted) - applied_bps_);
                if (10 * difference > 3 * std::max<std::int64_t>(applied_bps_, 1)) {
                    if (divergence_start_ == 0) divergence_start_ = now;
                    if (now - divergence_start_ >= 300 && (last_reinit_ == 0 || now - last_reinit_ >= 1000)) {
                        reinit_pending_ = true;
                    }
                } else {
                    divergence_start_ = 0;
                }
            }
        }
        if (!reinit_pending_) return 0;
        const std::uint32_t old = applied_bps_;
        const std::uint32_t next = step != 0 ? step : target_bps_;
        RTC_LOG(LS_INFO) << "Reinitializing MF H264 encoder (bitrate " << old << " -> " << next << " bps).";
        const std::int64_t started = tick_ms();
        release_transform();
        ++reinit_count_;
        int result = open_h264_mft();
        if (result == 0) result = configure_mft();
        if (result != 0) {
            report_error();
            return result;
        }
        last_reinit_ = tick_ms();
        first_after_reinit_ = true;
        diagnostic(
            fmt::format("[oru-reinit] #{} {} -> {} bps in {} ms", reinit_count_, old, next, last_reinit_ - started));
        return 0;
    }

    std::optional<int> drop_rule(const webrtc::VideoFrame& frame) {
        const auto settings = mf_settings();
        if (settings.drop_ms == 0) return std::nullopt;
        const double now = static_cast<double>(monotonic_us()) / 1000.0;
        const std::uint32_t step = test_step_bitrate();
        const double rate = step != 0 ? step : target_bps_;
        if (bucket_time_ > 0) bucket_bits_ = std::max(0.0, bucket_bits_ - (now - bucket_time_) * rate / 1000.0);
        bucket_time_ = now;
        if (bucket_bits_ <= settings.drop_ms * rate / 1000.0) return std::nullopt;
        ++dropped_total_;
        ++dropped_since_log_;
        const std::int64_t tick = tick_ms();
        if (tick - last_drop_log_ >= 1000) {
            diagnostic(
                fmt::format("[oru-drop] t={} dropped {} frames since last log (total {}), bucket {:.0f} bits, "
                            "target {} bps",
                            tick, dropped_since_log_, dropped_total_, bucket_bits_, static_cast<std::uint32_t>(rate)));
            last_drop_log_ = tick;
            dropped_since_log_ = 0;
        }
        if (async_) {
            if (int result = pump_events(0, false, kUnlimited); result != 0) return result;
        }
        (void)frame;
        callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    HRESULT make_input_sample(const webrtc::I420BufferInterface& buffer, std::int64_t time, std::int64_t duration,
                              mf::Sample* sample) {
        const int width = buffer.width();
        const int height = buffer.height();
        sample->pitch = (width + 15) / 16 * 16;
        sample->bytes.assign(static_cast<std::size_t>(sample->pitch) * height * 3 / 2, 0);
        std::uint8_t* y = sample->bytes.data();
        std::uint8_t* uv = y + static_cast<std::ptrdiff_t>(height) * sample->pitch;
        if (libyuv::I420ToNV12(buffer.DataY(), buffer.StrideY(), buffer.DataU(), buffer.StrideU(), buffer.DataV(),
                               buffer.StrideV(), y, sample->pitch, uv, sample->pitch, width, height) != 0) {
            return mf::E_FAIL;
        }
        sample->time = time;
        sample->duration = duration;
        return mf::S_OK;
    }

    int pump_events(int timeout_ms, bool wait_for_input, std::size_t max_pending) {
        const std::int64_t deadline = tick_ms() + timeout_ms;
        while (true) {
            const bool done = (!wait_for_input || input_credit_ >= 1) && pending_.size() <= max_pending;
            mf::EventType type = mf::EventType::other;
            const HRESULT r = transform_->get_event(&type);
            if (r == mf::MF_E_NO_EVENTS_AVAILABLE) {
                if (done) return 0;
                if (tick_ms() >= deadline) {
                    RTC_LOG(LS_ERROR) << "Timed out waiting for encoder MFT ("
                                      << (wait_for_input ? "input slot" : "output") << ", " << pending_.size()
                                      << " frames in flight).";
                    report_error();
                    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
                }
                const std::int64_t before = monotonic_us();
                short_wait();
                ++sleeps_;
                sleep_us_ += monotonic_us() - before;
                continue;
            }
            if (mf::failed(r)) {
                RTC_LOG(LS_ERROR) << "GetEvent failed: " << hresult_text(r);
                report_error();
                return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
            }
            if (type == mf::EventType::need_input) {
                ++input_credit_;
            } else if (type == mf::EventType::have_output) {
                if (int result = process_one_output(); result != 0) return result;
            }
        }
    }

    bool renegotiate_output(HRESULT* failure) {
        for (std::uint32_t index = 0;; ++index) {
            mf::MediaType offered;
            const HRESULT r = transform_->get_output_available_type(output_id_, index, &offered);
            if (mf::failed(r)) {
                *failure = r;
                return false;
            }
            if (offered.subtype != mf::Subtype::h264) continue;
            const HRESULT set_r = transform_->set_output_type(output_id_, offered, false);
            if (mf::failed(set_r)) {
                *failure = set_r;
                return false;
            }
            sequence_header_.clear();
            read_sequence_header();
            return true;
        }
    }

    int process_one_output() {
        bool changed_once = false;
        while (true) {
            mf::OutputStreamInfo info;
            if (HRESULT r = transform_->get_output_stream_info(output_id_, &info); mf::failed(r)) {
                RTC_LOG(LS_ERROR) << "GetOutputStreamInfo failed: " << hresult_text(r);
                report_error();
                return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
            }
            std::optional<mf::Sample> own;
            if ((info.flags & (mf::kProvidesSamples | mf::kCanProvideSamples)) == 0) {
                own.emplace();
                own->bytes.reserve(info.size != 0 ? info.size : static_cast<std::size_t>(width_) * height_ * 3 / 2);
                own->alignment = info.alignment > 1 ? info.alignment - 1 : 0;
            }
            std::optional<mf::Sample> produced;
            const HRESULT r = transform_->process_output(output_id_, own ? &*own : nullptr, &produced);
            if (r == mf::MF_E_TRANSFORM_NEED_MORE_INPUT) return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
            if (r == mf::MF_E_TRANSFORM_STREAM_CHANGE) {
                HRESULT failure = 0;
                if (!renegotiate_output(&failure)) {
                    RTC_LOG(LS_ERROR) << "Output renegotiation failed: " << hresult_text(failure);
                    report_error();
                    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
                }
                if (async_) return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
                if (changed_once) {
                    RTC_LOG(LS_ERROR) << "Encoder output stream change did not settle.";
                    report_error();
                    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
                }
                changed_once = true;
                continue;
            }
            if (mf::failed(r)) {
                RTC_LOG(LS_ERROR) << "ProcessOutput failed: " << hresult_text(r);
                report_error();
                return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
            }
            const mf::Sample* sample = own ? &*own : produced ? &*produced : nullptr;
            if (sample == nullptr) return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
            output_ = sample->bytes;
            const std::int64_t time = sample->time;
            while (!pending_.empty() && pending_.front().sample_time < time) {
                RTC_LOG(LS_WARNING) << "Encoder MFT dropped frame with sample time " << pending_.front().sample_time;
                pending_.pop_front();
            }
            if (!pending_.empty()) {
                current_ = std::move(pending_.front());
                pending_.pop_front();
            } else {
                RTC_LOG(LS_WARNING) << "Encoded output without pending frame metadata.";
                current_ = PendingFrame{};
                current_.sample_time = time;
            }
            return deliver_output();
        }
    }

    int drain_outputs() {
        while (true) {
            const int result = process_one_output();
            if (result == WEBRTC_VIDEO_CODEC_NO_OUTPUT) return 0;
            if (result != 0) return result;
        }
    }

    void read_sequence_header() {
        mf::MediaType type;
        if (mf::failed(transform_->get_output_current_type(output_id_, &type))) return;
        auto found = type.blobs.find("sequence_header");
        if (found != type.blobs.end() && !found->second.empty()) sequence_header_ = found->second;
    }

    int deliver_output() {
        bool idr = false, sps = false;
        for (const auto& unit : webrtc::H264::FindNaluIndices(output_.data(), output_.size())) {
            if (unit.payload_start_offset >= output_.size()) continue;
            const auto type = webrtc::H264::ParseNaluType(output_[unit.payload_start_offset]);
            idr = idr || type == webrtc::H264::NaluType::kIdr;
            sps = sps || type == webrtc::H264::NaluType::kSps;
        }
        if (idr && !sps) {
            if (sequence_header_.empty()) read_sequence_header();
            if (!sequence_header_.empty()) {
                output_.insert(output_.begin(), sequence_header_.begin(), sequence_header_.end());
            } else {
                RTC_LOG(LS_WARNING) << "IDR frame without SPS/PPS and no cached sequence header.";
            }
        }
        encoded_image_._encodedWidth = static_cast<std::uint32_t>(width_);
        encoded_image_._encodedHeight = static_cast<std::uint32_t>(height_);
        encoded_image_.SetTimestamp(current_.rtp_timestamp);
        encoded_image_.ntp_time_ms_ = current_.ntp_time_ms;
        encoded_image_.capture_time_ms_ = current_.capture_time_ms;
        encoded_image_.rotation_ = current_.rotation;
        encoded_image_.SetColorSpace(current_.color_space);
        encoded_image_.SetSpatialIndex(absl::nullopt);
        encoded_image_.content_type_ = webrtc::VideoContentType::UNSPECIFIED;
        encoded_image_.timing_.flags = webrtc::VideoSendTiming::kInvalid;
        encoded_image_._frameType =
            idr ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
        encoded_image_.SetEncodedData(webrtc::EncodedImageBuffer::Create(output_.data(), output_.size()));
        qp_parser_.ParseBitstream(rtc::ArrayView<const std::uint8_t>(output_.data(), output_.size()));
        encoded_image_.qp_ = qp_parser_.GetLastSliceQp().value_or(-1);
        webrtc::CodecSpecificInfo info;
        info.codecType = webrtc::kVideoCodecH264;
        info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
        const auto settings = mf_settings();
        if (settings.trace) {
            diagnostic(fmt::format(
                "[oru-trace] t={} bytes={} idr={} target_bps={} qp={} enc_bps={} enc_us={} "
                "sleeps={} sleep_us={} fps={:.1f}",
                tick_ms(), output_.size(), idr ? 1 : 0, target_bps_, encoded_image_.qp_, applied_bps_,
                current_.submit_us == 0 ? -1 : monotonic_us() - current_.submit_us, sleeps_, sleep_us_, frame_rate_));
            sleeps_ = 0;
            sleep_us_ = 0;
        }
        if (first_after_reinit_) {
            first_after_reinit_ = false;
            diagnostic(fmt::format("[oru-reinit] first frame after re-init: {} bytes idr={} qp={}", output_.size(),
                                   idr ? 1 : 0, encoded_image_.qp_));
        }
        if (settings.drop_ms != 0) bucket_bits_ += static_cast<double>(output_.size()) * 8;
        auto result = callback_->OnEncodedImage(encoded_image_, &info);
        if (result.error != webrtc::EncodedImageCallback::Result::OK) {
            RTC_LOG(LS_ERROR) << "OnEncodedImage failed " << static_cast<int>(result.error);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }

    void release_transform() {
        if (transform_) {
            transform_->process_message(mf::Message::notify_end_of_stream);
            transform_->process_message(mf::Message::command_flush);
            transform_->process_message(mf::Message::notify_end_streaming);
        }
        transform_.reset();
        if (activate_) activate_->shutdown();
        activate_.reset();
        pending_.clear();
        input_credit_ = 0;
        frame_index_ = 0;
        sequence_header_.clear();
        async_ = false;
    }

    webrtc::SdpVideoFormat format_;
    int profile_ = 0;
    int level_ = 31;
    std::shared_ptr<mf::Activate> activate_;
    std::shared_ptr<mf::Transform> transform_;
    GraphicsDevice device_;
    std::shared_ptr<mf::DeviceManager> manager_;
    std::uint32_t vendor_id_ = 0;
    bool async_ = false;
    std::uint32_t input_id_ = 0;
    std::uint32_t output_id_ = 0;
    int input_credit_ = 0;
    std::deque<PendingFrame> pending_;
    PendingFrame current_;
    std::uint64_t frame_index_ = 0;
    std::vector<std::uint8_t> sequence_header_;
    std::vector<std::uint8_t> output_;
    std::string friendly_name_;
    std::uint32_t applied_bps_ = 0;
    bool runtime_updates_ = true;
    bool reinit_pending_ = false;
    std::int64_t divergence_start_ = 0;
    std::int64_t last_reinit_ = 0;
    int reinit_count_ = 0;
    bool first_after_reinit_ = false;
    std::int64_t last_rate_log_ = 0;
    int rate_lines_ = 0;
    int rate_suppressed_ = 0;
    double bucket_bits_ = 0;
    double bucket_time_ = 0;
    int dropped_total_ = 0;
    std::int64_t last_drop_log_ = 0;
    int dropped_since_log_ = 0;
    int sleeps_ = 0;
    std::int64_t sleep_us_ = 0;
    bool timer_period_active_ = false;
    webrtc::EncodedImageCallback* callback_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    float frame_rate_ = 0;
    std::uint32_t target_bps_ = 0;
    bool sending_ = false;
    bool keyframe_requested_ = false;
    webrtc::EncodedImage encoded_image_;
    webrtc::VideoCodec codec_{};
    bool reported_init_ = false;
    bool reported_error_ = false;
    webrtc::H264BitstreamParser qp_parser_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> create_mf_h264_encoder(const webrtc::SdpVideoFormat& format) {
    return std::make_unique<MFH264EncoderImpl>(format);
}

}  // namespace oru::video_codecs

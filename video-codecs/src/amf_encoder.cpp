// H.264 through the AMF encoder component: constant bitrate, ultra-low latency, host-memory
// NV12 surfaces, a queue of submitted frames that gives each output its frame's times, and
// a count of failed frames that hands over to the next encoder on the third.

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <string>
#include <string_view>

#include "hardware_rates.hpp"
#include "start_rates.hpp"
#include "amf_internal.hpp"
#include "api/video/encoded_image.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "libyuv/convert_from.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/utility/simulcast_rate_allocator.h"
#include "oru/video_codecs/library_build.hpp"
#include "oru/video_codecs/adapters.hpp"
#include "oru/video_codecs/amf.hpp"
#include "oru/video_codecs/diagnostics.hpp"
#include "oru/video_codecs/h264_nal.hpp"
#include "rtc_base/logging.h"

namespace oru::video_codecs {

namespace {

using namespace amf;

// As the in-flight limit of drain_amf_output this makes the call non-blocking: pending_.size()
// can't exceed it, so the drain returns as soon as nothing more is ready and its timeout never
// matters.
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Keeps the low byte of each wide character, which is enough for the ASCII property names it is
// used on in log lines. A null pointer gives an empty string.
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
    return out;
}

// Unset, empty and unrecognised values all give 1. The match is exact and case-sensitive, so
// "Quality" also ends at 1.
int amf_quality_preset() {
    const char* value = std::getenv("ORU_AMF_PRESET");
    if (value == nullptr || *value == '\0') return 1;
    const std::string_view text(value);
    if (text == "balanced") return 0;
    if (text == "quality") return 2;
    return 1;
}

// Only an unset or empty variable gives the fallback. Otherwise strtol takes the leading digits:
// "20x" gives 20, and text with no leading number gives 0.
long env_number(const char* name, long fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return std::strtol(value, nullptr, 10);
}

// Size in bits of a rate-control buffer that holds vbv_ms of video: 4,000,000 bps and 66 ms give
// 264,000. The product is formed in 64 bits because 100,000,000 * 66 would not fit in 32. The
// floor of 8000 takes effect at low rates: 100,000 bps and 66 ms would give 6600. Callers pass
// only a positive vbv_ms, since a negative one would turn into a huge unsigned value.
std::uint32_t vbv_bits(std::uint32_t bps, long vbv_ms) {
    const std::uint64_t bits = static_cast<std::uint64_t>(bps) * static_cast<std::uint64_t>(vbv_ms) / 1000;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(8000, bits));
}

std::int64_t tick_ms() { return monotonic_us() / 1000; }

// WebRTC numbers levels as ten times their name, so the default of 31 for parameters that don't
// parse is level 3.1.
int level_of(const webrtc::SdpVideoFormat& format) {
    auto parsed = webrtc::ParseSdpForH264ProfileLevelId(format.parameters);
    return parsed ? static_cast<int>(parsed->level) : 31;
}

// What an output needs from its input frame. The encoded data carries only the pts back, so
// deliver_amf_output finds the rest here by that value.
struct PendingFrame {
    std::int64_t pts = 0;
    std::uint32_t rtp_timestamp = 0;
    std::int64_t ntp_time_ms = 0;
    std::int64_t capture_time_ms = 0;
    webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
    absl::optional<webrtc::ColorSpace> color_space;
    std::int64_t submit_us = 0;
};

// Two lifetimes meet here. The D3D11 device and AMF context are made by the first successful
// InitEncode and kept until destruction; the encoder component is rebuilt by each InitEncode and
// dropped by Release. component_ is null whenever there is nothing to encode with, and Encode and
// SetRates test it first.
class AmfH264EncoderImpl final : public webrtc::VideoEncoder {
public:
    explicit AmfH264EncoderImpl(const webrtc::SdpVideoFormat& format) : format_(format), level_(level_of(format)) {}

    // Order matters: the component was created from the context and the context runs on the D3D11
    // device, so they go in that order, users before what they use.
    ~AmfH264EncoderImpl() override {
        drop_component();
        if (context_ != nullptr) {
            context_->Terminate();
            context_->Release();
            context_ = nullptr;
        }
        device_.reset();
    }

    // Releases the old component before building a new one, so it can be called again with other
    // dimensions. Any failure after that leaves component_ null, and Encode then answers
    // UNINITIALIZED.
    int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
        if (!h264_settings_usable(codec)) {
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
        Release();
        if (amf_settings().fail_init) {
            diagnostic("[oru-amf] InitEncode failed on purpose (test hook)");
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        codec_ = encoder_layers(*codec);
        width_ = codec->width;
        height_ = codec->height;
        // startBitrate is in kbps, while the rates kept in this class are in bps: 300 becomes
        // 300,000.
        target_bps_ = codec->startBitrate * 1000;
        // An existing context is reused, so a change of resolution or a Release followed by
        // InitEncode skips adapter selection and device creation.
        if (context_ == nullptr) {
            AMFFactory* factory = amf_factory();
            if (factory == nullptr) return WEBRTC_VIDEO_CODEC_ERROR;
            device_.reset();
            if (std::int32_t status = pick_amd_adapter(&device_, &adapter_name_); status != 0) {
                diagnostic(fmt::format("[oru-amf] no D3D11 device on an AMD adapter: 0x{:08X}",
                                       static_cast<std::uint32_t>(status)));
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
            AMFContext* context = nullptr;
            AMF_RESULT result = factory->CreateContext(&context);
            if (result == AMF_OK && context != nullptr) result = context->InitDX11(device_.get(), AMF_DX11_0);
            // The context may exist although InitDX11 failed, so it is released here, before its
            // device. context_ is set only after full success; a half-initialised one stored there
            // would be reused by the next InitEncode.
            if (result != AMF_OK || context == nullptr) {
                diagnostic(fmt::format("[oru-amf] context on {} failed: {}", adapter_name_, amf_result_name(result)));
                if (context != nullptr) context->Release();
                device_.reset();
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
            context_ = context;
        }
        if (!configure_amf_encoder()) return WEBRTC_VIDEO_CODEC_ERROR;
        // Encode produces nothing while enabled_ is false, and no statement in this class sets it
        // to true directly: that can happen only in take_rate, reached through SetRates. The call
        // has to follow configure_amf_encoder, because SetRates returns at once without a
        // component.
        enabled_ = false;
        SetRates(start_rates(codec_, *codec));
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
        callback_ = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // Leaves the context, device and callback in place, so InitEncode alone is enough to start
    // again. Frames still in flight are discarded without a callback.
    int32_t Release() override {
        drop_component();
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // One call may deliver zero, one or several images through the callback, because outputs of
    // earlier frames are collected here too. Only the first entry of types is read, as there is a
    // single stream.
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
        if (component_ == nullptr || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        const bool first_given = types != nullptr && !types->empty();
        if (!enabled_ || (first_given && types->front() == webrtc::VideoFrameType::kEmptyFrame)) {
            return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
        }
        // keyframe_pending_ carries a request over from an earlier moment, such as a fresh
        // component, to the next frame that gets this far.
        const bool keyframe =
            keyframe_pending_ || (first_given && types->front() == webrtc::VideoFrameType::kVideoFrameKey);
        const auto settings = amf_settings();
        // Keyframes are exempt from dropping, since the receiver may be unable to go on without
        // one. A window of 0, the default, turns dropping off.
        if (!keyframe && settings.drop_window_ms > 0 && should_drop(settings.drop_window_ms)) {
            // Earlier frames may have finished meanwhile. Without this drain their images would
            // wait for the next frame that is not dropped, and their bits would be missing from
            // the bucket.
            if (int drained = drain_amf_output(kUnlimited, 0); drained != 0) return drained;
            callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
            return WEBRTC_VIDEO_CODEC_OK;
        }
        // The surface is allocated with the configured size and I420ToNV12 is called with that
        // size too, so a frame of other dimensions must be refused before the copy. This does not
        // count towards the software fallback, as the component had no part in it.
        auto buffer = frame.video_frame_buffer()->ToI420();
        if (!buffer || buffer->width() != width_ || buffer->height() != height_) {
            RTC_LOG(LS_ERROR) << "AMF encoder: unexpected input frame";
            return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
        }
        // The surface reference is owned by this function from here on, so each exit below has to
        // release it exactly once.
        AMFSurface* surface = nullptr;
        if (AMF_RESULT result = context_->AllocSurface(AMF_MEMORY_HOST, AMF_SURFACE_NV12, width_, height_, &surface);
            result != AMF_OK || surface == nullptr) {
            diagnostic(fmt::format("[oru-amf] AllocSurface failed: {}", amf_result_name(result)));
            return count_amf_failure(WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
        }
        AMFPlane* y = surface->GetPlane(AMF_PLANE_Y);
        AMFPlane* uv = surface->GetPlane(AMF_PLANE_UV);
        if (y == nullptr || uv == nullptr) {
            diagnostic("[oru-amf] AllocSurface failed: the surface has no NV12 planes");
            surface->Release();
            return count_amf_failure(WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
        }
        libyuv::I420ToNV12(buffer->DataY(), buffer->StrideY(), buffer->DataU(), buffer->StrideU(), buffer->DataV(),
                           buffer->StrideV(), static_cast<std::uint8_t*>(y->GetNative()), y->GetHPitch(),
                           static_cast<std::uint8_t*>(uv->GetNative()), uv->GetHPitch(), width_, height_);
        // AMF times are in units of 100 ns: 30 fps gives a duration of 333,333, and the fourth
        // frame gets pts 999,999. The max guards against division by zero when maxFramerate is 0.
        const std::int64_t duration = 10000000 / std::max<std::int64_t>(codec_.maxFramerate, 1);
        // The pts comes from a counter and not from the capture time, so it rises strictly and is
        // unique within one component. Matching outputs to records and forget_pending both depend
        // on that. The counter advances even if the submission fails later, so a value is not used
        // twice.
        const std::int64_t pts = duration * static_cast<std::int64_t>(frame_counter_);
        ++frame_counter_;
        surface->SetPts(pts);
        surface->SetDuration(duration);
        // The parameter sets are requested along with the picture so that a decoder can start at
        // this frame without having seen anything earlier.
        if (keyframe) {
            surface->SetProperty(L"ForcePictureType", variant_int(2));
            surface->SetProperty(L"InsertSPS", variant_bool(true));
            surface->SetProperty(L"InsertPPS", variant_bool(true));
            // Cleared before the result is known; a rejected SubmitInput further down sets it
            // again so that the next frame asks once more.
            keyframe_pending_ = false;
        }
        PendingFrame record;
        record.pts = pts;
        record.rtp_timestamp = frame.timestamp();
        record.ntp_time_ms = frame.ntp_time_ms();
        record.capture_time_ms = frame.timestamp_us() / 1000;
        record.rotation = frame.rotation();
        if (frame.color_space()) record.color_space = *frame.color_space();
        record.submit_us = monotonic_us();
        // Queued before submission, and at the back, so pending_ stays in pts order. If the
        // component turns the frame down, forget_pending removes it again.
        pending_.push_back(std::move(record));
        const std::int64_t first_attempt = tick_ms();
        AMF_RESULT submitted = component_->SubmitInput(surface);
        // A full input queue is usually emptied by taking outputs, so each round drains without
        // waiting, sleeps briefly and offers the same surface again. After 500 ms the loop gives
        // up with submitted still at AMF_INPUT_FULL, which the check below treats as a failure.
        while (submitted == AMF_INPUT_FULL) {
            if (int drained = drain_amf_output(kUnlimited, 0); drained != 0) {
                forget_pending(pts);
                surface->Release();
                return drained;
            }
            if (tick_ms() - first_attempt >= 500) break;
            short_wait();
            submitted = component_->SubmitInput(surface);
        }
        // Gives up only this function's reference; AMF objects are reference counted and the
        // component holds its own while it works on the surface.
        surface->Release();
        // AMF_NEED_MORE_INPUT means the frame was accepted but there is no output for it yet, so
        // its record has to stay queued.
        if (submitted != AMF_OK && submitted != AMF_NEED_MORE_INPUT) {
            forget_pending(pts);
            diagnostic(fmt::format("[oru-amf] SubmitInput failed: {}", amf_result_name(submitted)));
            if (keyframe) keyframe_pending_ = true;
            return count_amf_failure(WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
        }
        // With the default max_pending of 0 this waits up to 500 ms for the frame just submitted,
        // so encoding is effectively synchronous. With 1, the call may return while one frame is
        // in flight, and a later Encode delivers it.
        return drain_amf_output(settings.max_pending, 500);
    }

    // take_rate gets the enabled and keyframe flags along with the new parameters and may give no
    // bitrate, in which case the component keeps its current one. target_bps_ also drives the
    // leaky bucket, so it is stored even when the component already runs at that rate.
    void SetRates(const RateControlParameters& parameters) override {
        if (component_ == nullptr) return;
        const auto bitrate = take_rate(parameters, enabled_, keyframe_pending_);
        if (!bitrate) return;
        target_bps_ = *bitrate;
        apply_amf_bitrate(*bitrate);
    }

    // The adapter name is empty until an InitEncode has picked an adapter.
    EncoderInfo GetEncoderInfo() const override { return hardware_encoder_info("AMD AMF H264 Encoder", adapter_name_); }

private:
    // A refusal is logged and returned, but configure_amf_encoder ignores the result: drivers
    // differ in the properties they accept, and a missing one should not prevent encoding.
    AMF_RESULT set_amf_int_property(const wchar_t* name, std::int64_t value) {
        const AMF_RESULT result = component_->SetProperty(name, variant_int(value));
        if (result != AMF_OK) {
            diagnostic(fmt::format("[oru-amf] {} = {} rejected: {}", narrow(name), value, amf_result_name(result)));
        }
        return result;
    }

    AMF_RESULT set_amf_bool_property(const wchar_t* name, bool value) {
        const AMF_RESULT result = component_->SetProperty(name, variant_bool(value));
        if (result != AMF_OK) {
            diagnostic(
                fmt::format("[oru-amf] {} = {} rejected: {}", narrow(name), value ? 1 : 0, amf_result_name(result)));
        }
        return result;
    }

    // Creates the component, sets its properties and only then calls Init, which fixes the static
    // ones. Returns false with component_ null on either failure, and resets the per-component
    // state only after Init has succeeded.
    bool configure_amf_encoder() {
        AMFFactory* factory = amf_factory();
        AMFComponent* component = nullptr;
        const AMF_RESULT created =
            factory == nullptr ? AMF_FAIL : factory->CreateComponent(context_, L"AMFVideoEncoderVCE_AVC", &component);
        if (created != AMF_OK || component == nullptr) {
            diagnostic(
                fmt::format("[oru-amf] H.264 encoder on {} unavailable: {}", adapter_name_, amf_result_name(created)));
            return false;
        }
        component_ = component;
        const auto settings = amf_settings();
        // Usage comes first because AMF loads a whole set of defaults with it; set later, it could
        // overwrite the values chosen below.
        set_amf_int_property(L"Usage", 1);
        // The plain SetProperty call keeps a refusal of the first value out of the log, since the
        // second one is tried right after it.
        if (component_->SetProperty(L"Profile", variant_int(256)) != AMF_OK) {
            component_->SetProperty(L"Profile", variant_int(66));
        }
        const int fps = std::max<int>(static_cast<int>(codec_.maxFramerate), 1);
        // The negotiated level is raised if the picture size and rate need more: with 31
        // negotiated and 40 required, 40 is set. WebRTC codes level 1b as 0, which is replaced by
        // 10 here.
        const int level = std::max(level_ == 0 ? 10 : level_, min_h264_level(width_, height_, fps));
        component_->SetProperty(L"ProfileLevel", variant_int(level));
        component_->SetProperty(L"FrameSize", variant_size(width_, height_));
        component_->SetProperty(L"FrameRate", variant_rate(static_cast<std::uint32_t>(fps), 1));
        component_->SetProperty(L"BPicturesPattern", variant_int(0));
        set_amf_int_property(L"QualityPreset", amf_quality_preset());
        set_amf_int_property(L"RateControlMethod", 1);
        // Keeps a zero or very small start rate from reaching Init. Peak is set equal to target
        // because the rate is meant to be constant.
        const std::uint32_t bitrate = std::max<std::uint32_t>(target_bps_, 100000);
        set_amf_int_property(L"TargetBitrate", bitrate);
        set_amf_int_property(L"PeakBitrate", bitrate);
        // With vbv_ms at 0 or below, the buffer size, its initial fullness and HRD enforcement all
        // stay at what Usage selected.
        if (settings.vbv_ms > 0) {
            set_amf_int_property(L"VBVBufferSize", vbv_bits(bitrate, settings.vbv_ms));
            set_amf_int_property(L"InitialVBVBufferFullness", 64);
            set_amf_bool_property(L"EnforceHRD", true);
        }
        set_amf_bool_property(L"FillerDataEnable", false);
        // The component must not skip frames by itself: drain_amf_output waits for pending_ to
        // shrink, and a skipped frame would leave its record there. Dropping is decided in
        // should_drop, before submission.
        set_amf_bool_property(L"RateControlSkipFrameEnable", false);
        set_amf_int_property(L"MinQP", env_number("ORU_AMF_MIN_QP", 18));
        set_amf_int_property(L"MaxQP", env_number("ORU_AMF_MAX_QP", 51));
        set_amf_int_property(L"IDRPeriod", settings.gop);
        // The spacing follows the keyframe period but is capped: the default gop of 3600 gives
        // 1000.
        set_amf_int_property(L"HeaderInsertionSpacing", std::min(settings.gop, 1000L));
        set_amf_bool_property(L"LowLatencyInternal", true);
        if (AMF_RESULT result = component_->Init(AMF_SURFACE_NV12, width_, height_); result != AMF_OK) {
            diagnostic(
                fmt::format("[oru-amf] Init {}x{}@{} failed: {}", width_, height_, fps, amf_result_name(result)));
            // Without this, component_ would point to an uninitialised encoder and Encode would
            // accept frames for it.
            drop_component();
            return false;
        }
        // applied_bps_ records the floored value the component really has, so a lower first rate
        // from SetRates still differs from it and is applied. A new component starts with pts 0
        // and a keyframe.
        applied_bps_ = bitrate;
        frame_counter_ = 0;
        failures_ = 0;
        keyframe_pending_ = true;
        diagnostic(
            fmt::format("[oru-amf] H.264 encoder on {}: {}x{}@{}, {} bps CBR, VBV {} ms, level {}, drop window {} ms, "
                        "max pending {}",
                        adapter_name_, width_, height_, fps, bitrate, settings.vbv_ms, level, settings.drop_window_ms,
                        settings.max_pending));
        RTC_LOG(LS_INFO) << "AMF H264 encoder initialized on " << adapter_name_ << ": " << width_ << "x" << height_
                         << " @ " << fps;
        return true;
    }

    // Changes the rate of the running component without a new Init. The VBV size moves with the
    // rate so that the buffer keeps the same length in milliseconds.
    void apply_amf_bitrate(std::uint32_t bps) {
        if (component_ == nullptr || bps == applied_bps_) return;
        const long vbv_ms = amf_settings().vbv_ms;
        const AMF_RESULT target = component_->SetProperty(L"TargetBitrate", variant_int(bps));
        const AMF_RESULT peak = component_->SetProperty(L"PeakBitrate", variant_int(bps));
        const AMF_RESULT vbv =
            vbv_ms > 0 ? component_->SetProperty(L"VBVBufferSize", variant_int(vbv_bits(bps, vbv_ms))) : AMF_OK;
        const bool failed = target != AMF_OK || peak != AMF_OK || vbv != AMF_OK;
        // Failures are printed each time and, through the short circuit, don't advance the
        // counter. Successful changes are printed only while the process-wide count is below 5.
        if (failed || amf_next_rate_line() < 5) {
            diagnostic(fmt::format("[oru-amf-rate] {} -> {} bps: {}/{}/{}", applied_bps_, bps, amf_result_name(target),
                                   amf_result_name(peak), amf_result_name(vbv)));
        }
        // Stored even after a refusal, so the same rate is not tried again on each SetRates call;
        // the next different rate is.
        applied_bps_ = bps;
    }

    // The leaky bucket: true when the bits delivered lately are above the window's share.
    bool should_drop(long window_ms) {
        const double now_ms = static_cast<double>(monotonic_us()) / 1000.0;
        // A time of 0 means no earlier call, so there is no interval to drain yet. Otherwise the
        // bucket loses what the target rate could have sent since then: 33 ms at 2,000,000 bps
        // remove 66,000 bits, never going below zero.
        if (bucket_time_ms_ > 0) {
            bucket_bits_ = std::max(0.0, bucket_bits_ - (now_ms - bucket_time_ms_) * target_bps_ / 1000.0);
        }
        bucket_time_ms_ = now_ms;
        // A window of 100 ms at 2,000,000 bps allows 200,000 bits. The frame being judged is not
        // included, as its size is unknown until deliver_amf_output adds it.
        if (bucket_bits_ <= static_cast<double>(window_ms) * target_bps_ / 1000.0) return false;
        ++dropped_total_;
        ++dropped_since_log_;
        const std::int64_t tick = tick_ms();
        // The first drop is logged at once, later ones at most once a second with the number
        // gathered in between.
        if (!drop_logged_ || tick - last_drop_log_ >= 1000) {
            diagnostic(
                fmt::format("[oru-amf-drop] dropped {} frames since last log (total {}), bucket {:.0f} bits, "
                            "target {} bps",
                            dropped_since_log_, dropped_total_, bucket_bits_, target_bps_));
            drop_logged_ = true;
            last_drop_log_ = tick;
            dropped_since_log_ = 0;
        }
        return true;
    }

    // Delivers what the component has ready until at most `max_in_flight` frames are left in
    // it, waiting in short steps for at most `timeout_ms`.
    int drain_amf_output(std::size_t max_in_flight, std::int64_t timeout_ms) {
        // A timeout of 0 means a single pass over what is ready, with no sleep.
        const std::int64_t deadline = tick_ms() + timeout_ms;
        while (true) {
            AMFData* data = nullptr;
            const AMF_RESULT result = component_->QueryOutput(&data);
            if (result == AMF_OK && data != nullptr) {
                AMFBuffer* buffer = nullptr;
                int delivered = 0;
                if (data->QueryInterface(kAmfBufferGuid, reinterpret_cast<void**>(&buffer)) == AMF_OK &&
                    buffer != nullptr) {
                    delivered = deliver_amf_output(static_cast<const std::uint8_t*>(buffer->GetNative()),
                                                   buffer->GetSize(), data->GetPts());
                    // QueryInterface added a reference of its own, so buffer and data are released
                    // separately. The bytes are read only before this point; deliver_amf_output
                    // copies them.
                    buffer->Release();
                }
                data->Release();
                if (delivered != 0) return delivered;
                // Asks again without looking at the limit, so everything that is ready goes out
                // even if few enough frames are in flight already.
                continue;
            }
            // All three results mean that nothing is ready now. This is the only place where the
            // in-flight limit and the deadline are checked.
            if (result == AMF_OK || result == AMF_REPEAT || result == AMF_NEED_MORE_INPUT) {
                if (pending_.size() <= max_in_flight) return 0;
                if (tick_ms() < deadline) {
                    short_wait();
                    continue;
                }
                diagnostic(fmt::format("[oru-amf] no output after {} ms ({} in flight)", timeout_ms, pending_.size()));
                return count_amf_failure(WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
            }
            diagnostic(fmt::format("[oru-amf] QueryOutput failed: {}", amf_result_name(result)));
            return count_amf_failure(WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
        }
    }

    // Turns one encoded access unit into a WebRTC image with the times of its frame and hands it
    // to the callback. A nonzero return ends the drain and becomes the result of Encode.
    int deliver_amf_output(const std::uint8_t* bytes, std::size_t size, std::int64_t pts) {
        // Without a record there are no timestamps to give the image, so the output is ignored.
        if (pending_.empty()) return WEBRTC_VIDEO_CODEC_OK;
        while (pending_.size() > 1 && pending_.front().pts < pts) pending_.pop_front();
        // The loop above discards records of frames that gave no output. With 0, 333333 and 666666
        // queued and an output at 333333, the first is dropped and the second used. It stops at
        // the last record, so the front exists here.
        const PendingFrame record = std::move(pending_.front());
        pending_.pop_front();
        // Any output that reaches this point ends a run of failures, so only failures with no
        // output in between add up to the fallback.
        failures_ = 0;
        output_.assign(bytes, bytes + size);
        bool idr = false;
        // Works on the output_ copy and sets idr, which decides the frame type below. The QP
        // parser, the bucket and the callback all use the bytes as they are after this call.
        repair_parameter_sets(output_, parameter_sets_, idr);
        encoded_image_._encodedWidth = static_cast<std::uint32_t>(width_);
        encoded_image_._encodedHeight = static_cast<std::uint32_t>(height_);
        encoded_image_.SetTimestamp(record.rtp_timestamp);
        encoded_image_.ntp_time_ms_ = record.ntp_time_ms;
        encoded_image_.capture_time_ms_ = record.capture_time_ms;
        encoded_image_.rotation_ = record.rotation;
        encoded_image_.content_type_ = webrtc::VideoContentType::UNSPECIFIED;
        encoded_image_.SetSpatialIndex(absl::nullopt);
        encoded_image_._frameType =
            idr ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
        encoded_image_.SetColorSpace(record.color_space);
        encoded_image_.SetEncodedData(webrtc::EncodedImageBuffer::Create(output_.data(), output_.size()));
        // The parser remembers parameter sets from earlier frames, so it must see each output in
        // order; delta frames can't be parsed without them. The QP is -1 if no slice QP was found.
        qp_parser_.ParseBitstream(rtc::ArrayView<const std::uint8_t>(output_.data(), output_.size()));
        encoded_image_.qp_ = qp_parser_.GetLastSliceQp().value_or(-1);
        const auto settings = amf_settings();
        if (settings.trace) {
            diagnostic(fmt::format(
                "[oru-amf-trace] t={} bytes={} idr={} qp={} target_bps={} enc_us={} pending={} bucket_ms={:.0f}",
                tick_ms(), output_.size(), idr ? 1 : 0, encoded_image_.qp_, target_bps_,
                monotonic_us() - record.submit_us, pending_.size(),
                target_bps_ == 0 ? 0.0 : bucket_bits_ * 1000.0 / target_bps_));
        }
        // Counted after parameter-set handling, so the bucket holds the size that is really sent:
        // 10,000 bytes add 80,000 bits.
        if (settings.drop_window_ms > 0) bucket_bits_ += static_cast<double>(output_.size()) * 8;
        webrtc::CodecSpecificInfo info;
        info.codecType = webrtc::kVideoCodecH264;
        info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
        auto result = callback_->OnEncodedImage(encoded_image_, &info);
        if (result.error != webrtc::EncodedImageCallback::Result::OK) {
            RTC_LOG(LS_ERROR) << "OnEncodedImage failed " << static_cast<int>(result.error);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // The first two failures return the caller's code. From the third on the result is
    // FALLBACK_SOFTWARE, which tells WebRTC to change to another encoder.
    int count_amf_failure(int code) {
        ++failures_;
        if (failures_ >= 3) {
            diagnostic(fmt::format("[oru-amf] {} failed frames in a row; software fallback", failures_));
            return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
        }
        return code;
    }

    // Takes back the record of a frame the component did not accept, unless an output took it.
    void forget_pending(std::int64_t pts) {
        // Looking at the back is enough, since the frame being submitted was queued last. If a
        // drain has already consumed its record, the pts differs or the queue is empty and nothing
        // is removed.
        if (!pending_.empty() && pending_.back().pts == pts) pending_.pop_back();
    }

    // Can be called with no component. The queue is cleared as well, because outputs of the old
    // component will never come and pts values start again at 0 with the next one.
    void drop_component() {
        if (component_ != nullptr) {
            component_->Terminate();
            component_->Release();
            component_ = nullptr;
        }
        pending_.clear();
    }

    webrtc::SdpVideoFormat format_;
    int level_;
    GraphicsDevice device_;
    std::string adapter_name_;
    AMFContext* context_ = nullptr;
    AMFComponent* component_ = nullptr;
    webrtc::EncodedImageCallback* callback_ = nullptr;
    webrtc::VideoCodec codec_{};
    webrtc::EncodedImage encoded_image_;
    webrtc::H264BitstreamParser qp_parser_;
    // Kept from one output to the next for repair_parameter_sets.
    std::vector<std::uint8_t> parameter_sets_;
    std::vector<std::uint8_t> output_;
    // In submission order, oldest in front; its size is the number of frames in flight.
    std::deque<PendingFrame> pending_;
    int width_ = 0;
    int height_ = 0;
    // The rate last asked for, used by the bucket; applied_bps_ is the one last passed to the
    // component. They differ when the start rate was raised to the floor.
    std::uint32_t target_bps_ = 0;
    std::uint32_t applied_bps_ = 0;
    bool enabled_ = false;
    bool keyframe_pending_ = false;
    std::uint64_t frame_counter_ = 0;
    int failures_ = 0;
    double bucket_bits_ = 0;
    double bucket_time_ms_ = 0;
    int dropped_total_ = 0;
    int dropped_since_log_ = 0;
    bool drop_logged_ = false;
    std::int64_t last_drop_log_ = 0;
};

}  // namespace

// Only the level is read from the format here. The AMD adapter is first touched in InitEncode, so
// creation succeeds on machines without one.
std::unique_ptr<webrtc::VideoEncoder> create_amf_h264_encoder(const webrtc::SdpVideoFormat& format) {
    return std::make_unique<AmfH264EncoderImpl>(format);
}

}  // namespace oru::video_codecs

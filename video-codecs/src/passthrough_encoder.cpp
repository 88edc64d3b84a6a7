/*
 * Passes already encoded access units through WebRTC's encoder interface without compressing
 * anything. Encode takes the unit out of the frame's buffer, reports new rates and key frame
 * wishes back to the unit, and then forwards the bytes only while the chain of units since a key
 * frame is unbroken. AV1 bytes are normalised and may get a remembered sequence header; other
 * codecs' bytes go on unchanged. SetRates only stores its values under a mutex for the next
 * Encode, and a callback must be registered before the first frame. The factory builds such an
 * encoder for formats whose codec is in its list.
 */
#include "oru/video_codecs/passthrough_encoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "api/video/encoded_image.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/svc/scalable_video_controller_no_layering.h"
#include "oru/video_codecs/av1_obu.hpp"
#include "oru/video_codecs/encoded_frame_buffer.hpp"
#include "oru/video_codecs/library_build.hpp"
#include "rtc_base/logging.h"

namespace oru::video_codecs {

// The match is exact and case sensitive: "HEVC" gives H265, while "h264" ends up as generic, which
// the factory refuses to serve.
webrtc::VideoCodecType codec_type_from_name(const std::string& name) {
    if (name == "H264") return webrtc::kVideoCodecH264;
    if (name == "H265" || name == "HEVC") return webrtc::kVideoCodecH265;
    if (name == "VP8") return webrtc::kVideoCodecVP8;
    if (name == "VP9") return webrtc::kVideoCodecVP9;
    if (name == "AV1") return webrtc::kVideoCodecAV1;
    return webrtc::kVideoCodecGeneric;
}

namespace {

// What the packetizer needs to know about a unit of a single-layer stream.
webrtc::CodecSpecificInfo build_codec_specific_info(webrtc::VideoCodecType codec, int width, int height, bool key,
                                                    webrtc::ScalableVideoControllerNoLayering& layers) {
    webrtc::CodecSpecificInfo info;
    // The codec part is a union, so it is cleared as a whole before one member is filled; fields
    // not set below then read as zero.
    std::memset(&info.codecSpecific, 0, sizeof info.codecSpecific);
    info.codecType = codec;
    info.end_of_picture = true;
    switch (codec) {
        case webrtc::kVideoCodecVP8: {
            auto& vp8 = info.codecSpecific.VP8;
            vp8.nonReference = false;
            vp8.temporalIdx = 0;
            vp8.layerSync = false;
            // Minus one is WebRTC's mark for "no key index".
            vp8.keyIdx = -1;
            break;
        }
        case webrtc::kVideoCodecVP9: {
            auto& vp9 = info.codecSpecific.VP9;
            vp9.first_frame_in_picture = true;
            vp9.inter_pic_predicted = !key;
            vp9.flexible_mode = false;
            // The stream's structure and its resolution travel with key frames only, where a
            // receiver can start.
            vp9.ss_data_available = key;
            vp9.temporal_idx = 0;
            vp9.temporal_up_switch = true;
            vp9.inter_layer_predicted = false;
            vp9.gof_idx = 0;
            vp9.num_spatial_layers = 1;
            vp9.first_active_layer = 0;
            vp9.spatial_layer_resolution_present = key;
            vp9.width[0] = static_cast<std::uint16_t>(width);
            vp9.height[0] = static_cast<std::uint16_t>(height);
            // A group of one frame that refers one picture back: each delta frame depends on the
            // frame just before it. That is the chain the contiguity check in Encode protects.
            vp9.gof.num_frames_in_gof = 1;
            vp9.gof.temporal_idx[0] = 0;
            vp9.gof.temporal_up_switch[0] = true;
            vp9.gof.num_ref_pics[0] = 1;
            vp9.gof.pid_diff[0][0] = 1;
            vp9.num_ref_pics = key ? 0 : 1;
            vp9.p_diff[0] = 1;
            break;
        }
        case webrtc::kVideoCodecAV1: {
            // This library's codec information carries no scalability mode: the layer
            // controller's single layer is L1T1.
            auto configs = layers.NextFrameConfig(key);
            if (!configs.empty()) {
                info.generic_frame_info = layers.OnEncodeDone(configs.front());
                // The structure is attached when the controller itself calls the frame a key
                // frame, since receivers need it before they can read the frames that follow.
                if (configs.front().IsKeyframe()) info.template_structure = layers.DependencyStructure();
            }
            break;
        }
        case webrtc::kVideoCodecH264: {
            auto& h264 = info.codecSpecific.H264;
            // Matches the packetization-mode 1 that the factory puts in its H264 format.
            h264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
            h264.temporal_idx = 0;
            h264.base_layer_sync = false;
            h264.idr_frame = false;
            break;
        }
        // H265 needs nothing beyond the codec type and the end-of-picture mark set above.
        default: break;
    }
    return info;
}

// While forwarding_ is true, the units since the last key frame have gone out without a gap. A
// gap, an unusable payload or a failed callback clears it, and only a key frame sets it again.
class PassthroughVideoEncoder final : public webrtc::VideoEncoder {
public:
    // The codec is read from format_, not from the moved-from parameter. This relies on format_
    // being declared before codec_type_, because members are initialised in declaration order.
    explicit PassthroughVideoEncoder(webrtc::SdpVideoFormat format)
        : format_(std::move(format)), codec_type_(codec_type_from_name(format_.name)) {}

    void SetFecControllerOverride(webrtc::FecControllerOverride*) override {}

    int InitEncode(const webrtc::VideoCodec* settings, const Settings&) override {
        if (settings == nullptr || settings->codecType != codec_type_) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        settings_ = *settings;
        // The remembered header and the layer state describe the previous stream, so neither may
        // leak into the new one.
        sequence_header_.clear();
        layers_ = webrtc::ScalableVideoControllerNoLayering();
        if (settings_.codecType == webrtc::kVideoCodecAV1 && !settings_.GetScalabilityMode())
            settings_.SetScalabilityMode(webrtc::ScalabilityMode::kL1T1);
        // Forwarding and the pending rates carry over a new initialisation.
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
        callback_ = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // Only the callback is dropped. Encode then answers "uninitialized" until another callback is
    // registered.
    int32_t Release() override {
        callback_ = nullptr;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // A unit held back for lack of a key frame still returns OK and is reported as a drop; error
    // codes are kept for bad input and failed delivery.
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override {
        if (callback_ == nullptr) {
            RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder callback is not registered";
            return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        }
        // This reference lives until the method returns and keeps the raw pointer taken from it
        // valid.
        const auto buffer = frame.video_frame_buffer();
        const EncodedVideoFrameBuffer* unit = as_encoded_buffer(buffer.get());
        if (unit == nullptr) {
            RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder received a non-encoded frame buffer";
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
        // A codec value outside the numbering has no type, so it never matches.
        const auto codec = library_codec_type(unit->codec());
        if (!codec || *codec != codec_type_) {
            RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder frame codec does not match sender codec";
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }

        // The producer learns a new target with the first frame after it changed.
        std::uint64_t bitrate = 0;
        double frame_rate = 0.0;
        bool rates_pending = false;
        {
            std::lock_guard lock(rates_mutex_);
            bitrate = pending_bitrate_;
            frame_rate = pending_frame_rate_;
            // Reading and clearing the flag under one lock means that a SetRates call arriving
            // later is kept for the next frame.
            rates_pending = std::exchange(rates_pending_, false);
        }
        // Done outside the lock, so SetRates does not have to wait for the producer.
        if (rates_pending) unit->publish_rates(bitrate, frame_rate);

        const bool key = unit->keyframe();
        const bool key_wanted = frame_types != nullptr &&
                                std::any_of(frame_types->begin(), frame_types->end(),
                                            [](auto type) { return type == webrtc::VideoFrameType::kVideoFrameKey; });
        // A unit that is already a key frame fulfils the wish, so nothing is asked for.
        if (key_wanted && !key) unit->request_key_frame();

        // Units must come from the same source with consecutive numbers: after 7, unit 8 is
        // contiguous, while 9, or an 8 from another source, is not. The very first unit has no
        // predecessor and does not count as contiguous.
        const bool contiguous = have_last_ && unit->source() == last_source_ && unit->sequence() == last_sequence_ + 1;
        // Recorded before the unit's fate is known, so these fields name the last unit seen, not
        // the last one forwarded.
        have_last_ = true;
        last_source_ = unit->source();
        last_sequence_ = unit->sequence();

        const bool was = forwarding_;
        // With key 1, deltas 2, 4 and 5, then key 6, units 1 and 2 go out. Unit 4 breaks the
        // chain, 5 follows 4 but forwarding is already off, and 6 starts it again.
        forwarding_ = key || (was && contiguous);
        // Logged once, when forwarding stops, and not for each further unit held.
        if (was && !forwarding_) {
            RTC_LOG(LS_INFO)
                << "PassthroughVideoEncoder: frame gap before encoder; holding delta frames until the next keyframe";
        }
        if (!forwarding_) {
            // A delta frame without the frames before it cannot be decoded: wait for a key frame.
            unit->request_key_frame();
            callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
            return WEBRTC_VIDEO_CODEC_OK;
        }

        if (unit->size() == 0) {
            RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder received an empty frame";
            // Later deltas would refer to the missing picture, so they are held, and the next one
            // held asks for a key frame.
            forwarding_ = false;
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }

        // For codecs other than AV1 this same buffer reaches the callback without a copy.
        rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> payload = unit->payload();
        if (codec_type_ == webrtc::kVideoCodecAV1) {
            // The AV1 helpers change the bytes in place, so they work on a copy and leave the
            // producer's buffer alone.
            std::vector<std::uint8_t> bytes(payload->data(), payload->data() + payload->size());
            normalize_av1_access_unit(bytes);
            std::vector<std::uint8_t> header;
            if (find_av1_sequence_header(bytes.data(), bytes.size(), &header)) {
                // Remembered from delta units as well, so the newest header is at hand when a key
                // frame comes without one.
                sequence_header_ = std::move(header);
            } else if (key && !sequence_header_.empty()) {
                // A receiver that starts at this key frame cannot decode it without a sequence
                // header.
                prepend_av1_sequence_header(bytes, sequence_header_);
            }
            if (bytes.empty() || !has_av1_obus(bytes.data(), bytes.size())) {
                RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize";
                forwarding_ = false;
                return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
            }
            payload = webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size());
        }

        webrtc::EncodedImage image;
        image._encodedWidth = static_cast<std::uint32_t>(unit->width());
        image._encodedHeight = static_cast<std::uint32_t>(unit->height());
        // Times, rotation and colour space come from the WebRTC frame, while size and key flag
        // come from the unit.
        image.SetTimestamp(frame.timestamp());
        image.ntp_time_ms_ = frame.ntp_time_ms();
        image.rotation_ = frame.rotation();
        // Microseconds to whole milliseconds, rounded down: 1234567 becomes 1234.
        image.capture_time_ms_ = frame.timestamp_us() / 1000;
        image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
        if (frame.color_space()) image.SetColorSpace(frame.color_space());
        image.SetEncodedData(payload);

        // For AV1 this advances layers_, so it runs once per unit and only after held and refused
        // units have left.
        auto info = build_codec_specific_info(codec_type_, unit->width(), unit->height(), key, layers_);
        const auto result = callback_->OnEncodedImage(image, &info);
        if (result.error != webrtc::EncodedImageCallback::Result::OK) {
            RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder callback failed " << static_cast<int>(result.error);
            // The receiver may lack this picture, so the deltas after it wait for a key frame.
            forwarding_ = false;
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // Nothing reaches the producer here. Calls between two frames collapse into the last one:
    // 500000 and then 800000 bps publishes only 800000.
    void SetRates(const RateControlParameters& parameters) override {
        std::lock_guard lock(rates_mutex_);
        pending_bitrate_ = parameters.bitrate.get_sum_bps();
        pending_frame_rate_ = parameters.framerate_fps;
        rates_pending_ = true;
    }

    void OnPacketLossRateUpdate(float) override {}
    void OnRttUpdate(int64_t) override {}
    void OnLossNotification(const LossNotification&) override {}

    EncoderInfo GetEncoderInfo() const override {
        EncoderInfo info;
        // Together with the native pixel format below, this lets frames arrive with their own
        // buffer; a buffer converted to raw pixels would be refused by Encode.
        info.supports_native_handle = true;
        info.implementation_name = kPassthroughEncoderName;
        // The pictures are already encoded, so their size cannot be changed here.
        info.scaling_settings = ScalingSettings::kOff;
        // Tells WebRTC to leave out its own frame dropper. A frame dropped before Encode would
        // look like a gap and hold the stream until a key frame.
        info.has_trusted_rate_controller = true;
        info.is_hardware_accelerated = false;
        info.supports_simulcast = false;
        info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kNative};
        return info;
    }

private:
    webrtc::SdpVideoFormat format_;
    webrtc::VideoCodecType codec_type_;
    webrtc::VideoCodec settings_;
    webrtc::EncodedImageCallback* callback_ = nullptr;
    webrtc::ScalableVideoControllerNoLayering layers_;
    std::vector<std::uint8_t> sequence_header_;
    // Guards the three pending fields below and nothing else.
    std::mutex rates_mutex_;
    std::uint64_t pending_bitrate_ = 0;
    double pending_frame_rate_ = 0.0;
    bool rates_pending_ = false;
    bool forwarding_ = false;
    bool have_last_ = false;
    // Used only for comparison and never dereferenced, so the source may be gone by then.
    const void* last_source_ = nullptr;
    std::uint64_t last_sequence_ = 0;
};

}  // namespace

PassthroughVideoEncoderFactory::PassthroughVideoEncoderFactory() {
    formats_.emplace_back("VP8");
    formats_.emplace_back("VP9", webrtc::SdpVideoFormat::Parameters{{"profile-id", "0"}});
    formats_.emplace_back(
        "AV1", webrtc::SdpVideoFormat::Parameters{{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}},
        absl::InlinedVector<webrtc::ScalabilityMode, webrtc::kScalabilityModeCount>{webrtc::ScalabilityMode::kL1T1});
    formats_.emplace_back(
        "H264", webrtc::SdpVideoFormat::Parameters{
                    {"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}});
    // Both names map to the same codec, so either spelling is offered.
    formats_.emplace_back("H265");
    formats_.emplace_back("HEVC");
}

std::vector<webrtc::SdpVideoFormat> PassthroughVideoEncoderFactory::GetSupportedFormats() const { return formats_; }

std::vector<webrtc::SdpVideoFormat> PassthroughVideoEncoderFactory::GetImplementations() const { return formats_; }

bool PassthroughVideoEncoderFactory::serves(const webrtc::SdpVideoFormat& format) const {
    // Only the codec counts, not its parameters: the producer decides what it sends.
    const auto wanted = codec_type_from_name(format.name);
    // Unknown names all map to generic and would compare equal to each other, so they are turned
    // away before the search.
    if (wanted == webrtc::kVideoCodecGeneric) return false;
    return std::any_of(formats_.begin(), formats_.end(),
                       [&](const webrtc::SdpVideoFormat& known) { return codec_type_from_name(known.name) == wanted; });
}

webrtc::VideoEncoderFactory::CodecSupport PassthroughVideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
    if (!serves(format)) return {false, false};
    // A missing mode is accepted, as is L1T1, the single layer that Encode describes for AV1.
    if (format.name == "AV1" && scalability_mode && *scalability_mode != "L1T1") return {false, false};
    return {true, true};
}

std::unique_ptr<webrtc::VideoEncoder> PassthroughVideoEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
    if (!serves(format)) return nullptr;
    return std::make_unique<PassthroughVideoEncoder>(format);
}

}  // namespace oru::video_codecs

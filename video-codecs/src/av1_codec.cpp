/*
 * Encodes AV1 with libaom and decodes it with dav1d behind WebRTC's codec interfaces, in software,
 * with one thread and one layer. Both directions are synchronous: an input frame is copied into
 * the library, the result is fetched in the same call and passed to the registered callback on the
 * caller's thread. The encoder needs InitEncode and a callback before Encode, the decoder
 * Configure and a callback before Decode; otherwise they answer UNINITIALIZED. Functions at the
 * end create both objects and state the formats offered in negotiation.
 */
#include "oru/video_codecs/av1_codec.hpp"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <dav1d/dav1d.h>

#include <algorithm>
#include <cstring>

#include "api/video/i420_buffer.h"
#include "modules/video_coding/codecs/av1/av1_svc_config.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/svc/create_scalability_structure.h"
#include "modules/video_coding/svc/scalable_video_controller.h"
#include "oru/video_codecs/av1_obu.hpp"
#include "oru/video_codecs/library_build.hpp"
#include "rtc_base/logging.h"

namespace oru::video_codecs {

namespace {

// Owns a libaom context and one input image that is refilled for each frame. open_ and
// image_ready_ record which of the two exist, so Release can clean up after a setup that stopped
// halfway.
class Av1Encoder final : public webrtc::VideoEncoder {
public:
    ~Av1Encoder() override { Release(); }

    int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
        if (codec == nullptr || codec->width < 1 || codec->height < 1 || codec->maxFramerate < 1) {
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
        // Frees an earlier context and image first; initialising over them would leak both.
        Release();
        aom_codec_enc_cfg_t config;
        if (aom_codec_enc_config_default(aom_codec_av1_cx(), &config, AOM_USAGE_REALTIME) != AOM_CODEC_OK) {
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        config.g_w = codec->width;
        config.g_h = codec->height;
        config.g_threads = 1;
        // Ticks of the 90 kHz RTP video clock, so Encode passes the frame's timestamp without
        // converting it.
        config.g_timebase = {1, 90000};
        // No look-ahead: the encoder doesn't hold frames back, which is why Encode can collect the
        // packet of a frame right after submitting it.
        config.g_lag_in_frames = 0;
        config.g_error_resilient = 0;
        config.rc_end_usage = AOM_CBR;
        // Both values are in kbps. A start rate of 0 becomes 30.
        config.rc_target_bitrate = std::max(codec->startBitrate, 30U);
        config.rc_min_quantizer = 10;
        config.rc_max_quantizer = 56;
        config.rc_undershoot_pct = 50;
        config.rc_overshoot_pct = 50;
        // The three buffer sizes are in milliseconds at the target rate, so they need no change
        // when SetRates moves it.
        config.rc_buf_initial_sz = 600;
        config.rc_buf_optimal_sz = 600;
        config.rc_buf_sz = 1000;
        config.kf_mode = AOM_KF_DISABLED;  // keyframes only when asked for
        if (aom_codec_enc_init(&context_, aom_codec_av1_cx(), &config, 0) != AOM_CODEC_OK) {
            RTC_LOG(LS_ERROR) << "libaom AV1 encoder failed to initialise";
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        // Set as soon as the context exists, so that the Release after a failed image allocation
        // also destroys the context.
        open_ = true;
        config_ = config;
        // The controls apply to an open context, so they must follow aom_codec_enc_init. Their
        // results are not checked; a control that a library build refuses leaves its default in
        // force.
        aom_codec_control(&context_, AOME_SET_CPUUSED, 10);
        aom_codec_control(&context_, AV1E_SET_ROW_MT, 0);
        aom_codec_control(&context_, AV1E_SET_ENABLE_ORDER_HINT, 0);
        aom_codec_control(&context_, AV1E_SET_AQ_MODE, 3);
        aom_codec_control(&context_, AV1E_SET_COEFF_COST_UPD_FREQ, 3);
        aom_codec_control(&context_, AV1E_SET_MODE_COST_UPD_FREQ, 3);
        aom_codec_control(&context_, AV1E_SET_MV_COST_UPD_FREQ, 3);
        if (aom_img_alloc(&image_, AOM_IMG_FMT_I420, codec->width, codec->height, 1) == nullptr) {
            Release();
            return WEBRTC_VIDEO_CODEC_MEMORY;
        }
        image_ready_ = true;
        width_ = codec->width;
        height_ = codec->height;
        // One spatial and one temporal layer. The controller encodes nothing; it supplies the
        // dependency information sent with each frame.
        structure_ = webrtc::CreateScalabilityStructure(webrtc::ScalabilityMode::kL1T1);
        keyframe_pending_ = true;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
        callback_ = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // The flags make repeated calls harmless, and the destructor, InitEncode and its error path
    // rely on that. The callback stays registered.
    int32_t Release() override {
        if (open_) aom_codec_destroy(&context_);
        if (image_ready_) aom_img_free(&image_);
        open_ = false;
        image_ready_ = false;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
        if (!open_ || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        bool keyframe = keyframe_pending_;
        if (types != nullptr) {
            // A keyframe request in any entry counts, not just in the first.
            for (auto type : *types) keyframe = keyframe || type == webrtc::VideoFrameType::kVideoFrameKey;
        }
        auto buffer = frame.video_frame_buffer()->ToI420();
        // Must come before the copies: copy_plane uses the configured size for both buffers and
        // would run past the end of a smaller frame.
        if (!buffer || buffer->width() != width_ || buffer->height() != height_) {
            RTC_LOG(LS_ERROR) << "AV1 encoder: unexpected input frame";
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        copy_plane(buffer->DataY(), buffer->StrideY(), AOM_PLANE_Y, width_, height_);
        // Chroma dimensions round up for odd sizes: a width of 641 has 321 chroma samples per row.
        copy_plane(buffer->DataU(), buffer->StrideU(), AOM_PLANE_U, (width_ + 1) / 2, (height_ + 1) / 2);
        copy_plane(buffer->DataV(), buffer->StrideV(), AOM_PLANE_V, (width_ + 1) / 2, (height_ + 1) / 2);

        // Has to be called before encoding, as OnEncodeDone below needs the layer configuration it
        // returns.
        auto layer = structure_->NextFrameConfig(keyframe);
        const aom_enc_frame_flags_t flags = keyframe ? AOM_EFLAG_FORCE_KF : 0;
        // Length of a frame in timebase ticks: 3000 at 30 fps. The max keeps a zero rate from
        // dividing.
        const std::uint32_t duration = 90000 / std::max(1U, framerate_);
        if (aom_codec_encode(&context_, &image_, frame.timestamp(), duration, flags) != AOM_CODEC_OK) {
            RTC_LOG(LS_ERROR) << "libaom AV1 encoder failed: " << aom_codec_error_detail(&context_);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        std::vector<std::uint8_t> unit;
        bool is_key = false;
        aom_codec_iter_t iter = nullptr;
        // The packet memory belongs to the encoder and lasts only until its next call, so the
        // bytes are appended to a local buffer. Packets of other kinds, such as statistics, are
        // skipped.
        while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&context_, &iter)) {
            if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
            const auto* data = static_cast<const std::uint8_t*>(packet->data.frame.buf);
            unit.insert(unit.end(), data, data + packet->data.frame.sz);
            is_key = is_key || (packet->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
        }
        // No output is not an error. The callback is not called, and keyframe_pending_ stays as it
        // was, so an initial keyframe not yet produced is requested again.
        if (unit.empty()) return WEBRTC_VIDEO_CODEC_OK;
        normalize_av1_access_unit(unit);  // no temporal delimiter on the wire
        keyframe_pending_ = false;

        webrtc::EncodedImage image;
        image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data(), unit.size()));
        image._encodedWidth = width_;
        image._encodedHeight = height_;
        image.SetTimestamp(frame.timestamp());
        image.ntp_time_ms_ = frame.ntp_time_ms();
        image.capture_time_ms_ = frame.render_time_ms();
        image.rotation_ = frame.rotation();
        image._frameType = is_key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
        int qp = -1;
        // If the query fails, qp_ keeps the default of a new EncodedImage.
        if (aom_codec_control(&context_, AOME_GET_LAST_QUANTIZER_64, &qp) == AOM_CODEC_OK) image.qp_ = qp;

        webrtc::CodecSpecificInfo info;
        info.codecType = webrtc::kVideoCodecAV1;
        info.end_of_picture = true;
        if (!layer.empty()) {
            // libaom may produce a keyframe that nobody requested. The configuration taken earlier
            // then describes a delta frame, so a new one is fetched with a restart to keep the
            // dependency information in line with the bitstream.
            if (is_key && !keyframe) layer = structure_->NextFrameConfig(true);
            info.generic_frame_info = structure_->OnEncodeDone(layer.front());
            // Receivers need the template structure to interpret the frame information that
            // follows, so it goes with each keyframe, where decoding can begin.
            if (is_key) info.template_structure = structure_->DependencyStructure();
        }
        auto result = callback_->OnEncodedImage(image, &info);
        return result.error == webrtc::EncodedImageCallback::Result::OK ? WEBRTC_VIDEO_CODEC_OK
                                                                        : WEBRTC_VIDEO_CODEC_ERROR;
    }

    void SetRates(const RateControlParameters& parameters) override {
        if (!open_) return;
        // Rounds to the nearest whole rate: 29.97 becomes 30. Rates below 1 keep the previous
        // value.
        if (parameters.framerate_fps >= 1.0) framerate_ = static_cast<unsigned>(parameters.framerate_fps + 0.5);
        const std::uint32_t kbps = parameters.bitrate.get_sum_bps() / 1000;
        // A sum below 1000 bps comes out as 0 kbps here and leaves the encoder at its present
        // rate, as does an unchanged value.
        if (kbps == 0 || kbps == config_.rc_target_bitrate) return;
        config_.rc_target_bitrate = kbps;
        // libaom takes the complete configuration, which is why config_ is kept after InitEncode.
        // The new rate stays stored there even if refused, so an equal request later is skipped.
        if (aom_codec_enc_config_set(&context_, &config_) != AOM_CODEC_OK) {
            RTC_LOG(LS_WARNING) << "libaom AV1 encoder refused the bitrate " << kbps << " kbps";
        }
    }

    EncoderInfo GetEncoderInfo() const override {
        EncoderInfo info;
        info.implementation_name = "libaom";
        info.supports_native_handle = false;
        info.is_hardware_accelerated = false;
        info.has_trusted_rate_controller = true;
        info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
        return info;
    }

private:
    // Copies row by row because source and destination may pad their rows differently. The width
    // is also the byte count, since samples are 8 bits.
    void copy_plane(const std::uint8_t* source, int stride, int plane, int width, int height) {
        for (int row = 0; row < height; ++row) {
            std::memcpy(image_.planes[plane] + static_cast<std::ptrdiff_t>(row) * image_.stride[plane],
                        source + static_cast<std::ptrdiff_t>(row) * stride, static_cast<std::size_t>(width));
        }
    }

    aom_codec_ctx_t context_{};
    aom_codec_enc_cfg_t config_{};
    aom_image_t image_{};
    bool open_ = false;
    bool image_ready_ = false;
    bool keyframe_pending_ = true;
    int width_ = 0;
    int height_ = 0;
    // Used only for the frame duration. It starts at 30 and changes only through SetRates;
    // InitEncode does not take it from the codec settings.
    unsigned framerate_ = 30;
    std::unique_ptr<webrtc::ScalableVideoController> structure_;
    webrtc::EncodedImageCallback* callback_ = nullptr;
};

// context_ doubles as the state: null means not configured, and Decode refuses to run.
class Av1Decoder final : public webrtc::VideoDecoder {
public:
    ~Av1Decoder() override { Release(); }

    bool Configure(const Settings&) override {
        Release();
        Dav1dSettings settings;
        dav1d_default_settings(&settings);
        // One thread and a frame delay of 1 keep dav1d from holding pictures back for parallel
        // decoding, so Decode can expect the picture of the data it has just sent.
        settings.n_threads = 1;
        settings.max_frame_delay = 1;
        if (dav1d_open(&context_, &settings) != 0) {
            RTC_LOG(LS_ERROR) << "dav1d AV1 decoder failed to open";
            context_ = nullptr;
            return false;
        }
        return true;
    }

    int32_t Decode(const webrtc::EncodedImage& image, bool, int64_t) override {
        if (context_ == nullptr || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        if (image.data() == nullptr || image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        Dav1dData data{};
        std::uint8_t* bytes = dav1d_data_create(&data, image.size());
        if (bytes == nullptr) return WEBRTC_VIDEO_CODEC_ERROR;
        // dav1d may hold on to the data after this call returns, while the image belongs to the
        // caller, so it gets a buffer of its own.
        std::memcpy(bytes, image.data(), image.size());
        if (int sent = dav1d_send_data(context_, &data); sent != 0 && sent != DAV1D_ERR(EAGAIN)) {
            dav1d_data_unref(&data);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        dav1d_data_unref(&data);
        Dav1dPicture picture{};
        const int got = dav1d_get_picture(context_, &picture);
        // EAGAIN means that no picture can be shown yet. That counts as success, just without a
        // callback.
        if (got == DAV1D_ERR(EAGAIN)) return WEBRTC_VIDEO_CODEC_OK;
        if (got != 0) return WEBRTC_VIDEO_CODEC_ERROR;
        // The copy below reads one byte per sample and half-size chroma planes; pictures with more
        // bits or another layout would be misread. The picture has to be released on this path
        // too.
        if (picture.p.bpc != 8 || picture.p.layout != DAV1D_PIXEL_LAYOUT_I420) {
            dav1d_picture_unref(&picture);
            RTC_LOG(LS_ERROR) << "dav1d gave a picture that is not 8-bit 4:2:0";
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        // Copying frees dav1d's picture at once instead of tying it to the lifetime of the WebRTC
        // frame. stride[1] appears twice because dav1d keeps one stride for both chroma planes.
        auto buffer = webrtc::I420Buffer::Copy(
            picture.p.w, picture.p.h, static_cast<const std::uint8_t*>(picture.data[0]),
            static_cast<int>(picture.stride[0]), static_cast<const std::uint8_t*>(picture.data[1]),
            static_cast<int>(picture.stride[1]), static_cast<const std::uint8_t*>(picture.data[2]),
            static_cast<int>(picture.stride[1]));
        dav1d_picture_unref(&picture);
        // Times and colour space come from the encoded image, not from dav1d, which fits because
        // each call fetches the picture for its own input.
        auto frame = webrtc::VideoFrame::Builder()
                         .set_video_frame_buffer(buffer)
                         .set_timestamp_rtp(image.Timestamp())
                         .set_ntp_time_ms(image.ntp_time_ms_)
                         .set_color_space(image.ColorSpace())
                         .build();
        callback_->Decoded(frame, absl::nullopt, absl::nullopt);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
        callback_ = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    // After this Decode reports UNINITIALIZED until Configure opens a new context. Calling it
    // twice does nothing the second time.
    int32_t Release() override {
        if (context_ != nullptr) dav1d_close(&context_);
        context_ = nullptr;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    DecoderInfo GetDecoderInfo() const override {
        DecoderInfo info;
        info.implementation_name = "dav1d";
        info.is_hardware_accelerated = false;
        return info;
    }
    const char* ImplementationName() const override { return "dav1d"; }

private:
    Dav1dContext* context_ = nullptr;
    webrtc::DecodedImageCallback* callback_ = nullptr;
};

}  // namespace

// Neither library is opened here; that happens in InitEncode and Configure.
std::unique_ptr<webrtc::VideoEncoder> create_av1_encoder() { return std::make_unique<Av1Encoder>(); }
std::unique_ptr<webrtc::VideoDecoder> create_av1_decoder() { return std::make_unique<Av1Decoder>(); }

// Offers just the one mode that InitEncode builds its scalability structure for.
std::vector<webrtc::SdpVideoFormat> Av1EncoderTemplateAdapter::SupportedFormats() {
    return {webrtc::SdpVideoFormat("AV1", {}, {webrtc::ScalabilityMode::kL1T1})};
}

// The decoder side lists all modes of WebRTC's libaom encoder, more than the encoder above
// produces, because the sender may be another implementation.
webrtc::SdpVideoFormat av1_decoder_format() {
    return webrtc::SdpVideoFormat("AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}},
                                  webrtc::LibaomAv1EncoderSupportedScalabilityModes());
}

}  // namespace oru::video_codecs

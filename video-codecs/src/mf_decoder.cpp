// H.264 decoding through the inbox decoder transform: one encoded image in, zero or more
// NV12 pictures out, cropped to their display aperture and handed on as I420 frames.

#include <cstring>
#include <fmt/format.h>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "libyuv/convert.h"
#include "mf_internal.hpp"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "oru/video_codecs/library_build.hpp"
#include "oru/video_codecs/mf.hpp"
#include "rtc_base/logging.h"

namespace oru::video_codecs {

namespace {

using mf::HRESULT;

// The default hardware adapter's device, the stand-in for a video-capable D3D11 device.
HRESULT create_video_device(GraphicsDevice* device) {
    auto system = current_adapter_system();
    std::int32_t status = kAdapterNotFound;
    for (const auto& adapter : system.enumerate()) {
        if (adapter.software) continue;
        *device = system.create_device(adapter, 0, true, &status);
        break;
    }
    if (*device) return mf::S_OK;
    return status != 0 ? status : kAdapterNotFound;
}

bool probe_mf_h264_decoder() {
    if (!ensure_com_for_thread() || !ensure_media_foundation()) return false;
    std::shared_ptr<mf::Transform> transform;
    if (HRESULT r = mf::platform().create_h264_decoder(&transform); mf::failed(r) || !transform) {
        RTC_LOG(LS_WARNING) << "Inbox H264 decoder MFT unavailable: " << hresult_text(r);
        return false;
    }
    GraphicsDevice device;
    if (HRESULT r = create_video_device(&device); mf::failed(r) || !device) {
        RTC_LOG(LS_WARNING) << "No video-capable D3D11 device; MF hardware decode unavailable: " << hresult_text(r);
        return false;
    }
    return true;
}

class MFH264DecoderImpl final : public webrtc::VideoDecoder {
public:
    MFH264DecoderImpl() : pool_(false, 300) {}
    ~MFH264DecoderImpl() override { Release(); }

    bool Configure(const Settings& settings) override {
        if (settings.codec_type() != webrtc::kVideoCodecH264) {
            RTC_LOG(LS_ERROR) << "initialization failed on codectype is not kVideoCodecH264";
            return false;
        }
        const auto resolution = settings.max_render_resolution();
        if (!resolution.Valid() || resolution.Width() <= 0 || resolution.Height() <= 0) {
            RTC_LOG(LS_ERROR) << "initialization failed on codec_settings width < 0 or height < 0";
            return false;
        }
        settings_ = settings;
        if (!ensure_com_for_thread() || !ensure_media_foundation()) return false;
        release_transform();
        std::shared_ptr<mf::Transform> transform;
        if (HRESULT r = mf::platform().create_h264_decoder(&transform); mf::failed(r) || !transform) {
            RTC_LOG(LS_ERROR) << "Failed to create inbox H264 decoder MFT: " << hresult_text(r);
            return false;
        }
        transform_ = std::move(transform);
        if (HRESULT r = transform_->get_stream_ids(&input_id_, &output_id_); r == mf::E_NOTIMPL) {
            input_id_ = output_id_ = 0;
        } else if (mf::failed(r)) {
            return false;
        }
        if (HRESULT r = setup_dxva(); mf::failed(r)) {
            RTC_LOG(LS_WARNING) << "D3D11 unavailable for H264 decode, falling back to software: " << hresult_text(r);
            device_.reset();
            manager_.reset();
            use_dxva_ = false;
        } else {
            use_dxva_ = true;
        }
        if (transform_->has_codec_api()) {
            (void)transform_->set_value(mf::CodecProperty::low_latency_mode, mf::Variant::boolean(true));
        }
        mf::MediaType input;
        input.video = true;
        input.subtype = mf::Subtype::h264;
        input.values["frame_size"] =
            mf::pack(static_cast<std::uint32_t>(resolution.Width()), static_cast<std::uint32_t>(resolution.Height()));
        if (HRESULT r = transform_->set_input_type(input_id_, input); mf::failed(r)) {
            RTC_LOG(LS_ERROR) << "Decoder SetInputType failed: " << hresult_text(r);
            return false;
        }
        if (HRESULT r = negotiate_output(); mf::failed(r)) {
            RTC_LOG(LS_ERROR) << "Decoder output negotiation failed: " << hresult_text(r);
            return false;
        }
        transform_->process_message(mf::Message::notify_begin_streaming);
        transform_->process_message(mf::Message::notify_start_of_stream);
        RTC_LOG(LS_INFO) << "MediaFoundation H264 decoder initialized (" << (use_dxva_ ? "DXVA hardware" : "software")
                         << ").";
        return true;
    }

    int32_t Decode(const webrtc::EncodedImage& image, bool, int64_t) override {
        if (!transform_) {
            RTC_LOG(LS_ERROR) << "decode failed: decoder not configured";
            return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        }
        if (callback_ == nullptr) {
            RTC_LOG(LS_ERROR) << "decode failed on not set decoded_complete_callback";
            return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        }
        if (image.data() == nullptr || image.size() == 0) {
            RTC_LOG(LS_ERROR) << "decode failed on input image is null";
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
        qp_parser_.ParseBitstream(rtc::ArrayView<const std::uint8_t>(image.data(), image.size()));
        const absl::optional<int> qp = qp_parser_.GetLastSliceQp();
        if (image.ColorSpace() != nullptr) color_space_ = *image.ColorSpace();
        mf::Sample sample;
        sample.bytes.assign(image.data(), image.data() + image.size());
        sample.time = static_cast<std::int64_t>(image.Timestamp()) * 1000 / 9;
        HRESULT r = transform_->process_input(input_id_, sample);
        if (r == mf::MF_E_NOTACCEPTING) {
            if (int drained = drain(qp); drained != 0) return drained;
            r = transform_->process_input(input_id_, sample);
        }
        if (mf::failed(r)) {
            RTC_LOG(LS_ERROR) << "Decoder ProcessInput failed: " << hresult_text(r);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        return drain(qp);
    }

    int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
        callback_ = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Release() override {
        release_transform();
        pool_.Release();
        return WEBRTC_VIDEO_CODEC_OK;
    }

    DecoderInfo GetDecoderInfo() const override {
        DecoderInfo info;
        info.implementation_name =
            use_dxva_ ? "MediaFoundation H264 Decoder (DXVA)" : "MediaFoundation H264 Decoder (software)";
        info.is_hardware_accelerated = use_dxva_;
        return info;
    }

    const char* ImplementationName() const override {
        return use_dxva_ ? "MediaFoundation H264 Decoder (DXVA)" : "MediaFoundation H264 Decoder (software)";
    }

private:
    HRESULT setup_dxva() {
        device_.reset();
        if (HRESULT r = create_video_device(&device_); mf::failed(r)) return r;
        platform_ = mf::platform();
        const auto& platform = platform_;
        // The transform decodes on its own threads into the device the program reads from.
        if (!platform.set_multithread_protected(device_)) return mf::E_NOINTERFACE;
        manager_.reset();
        std::uint32_t reset_token = 0;
        if (HRESULT r = platform.create_device_manager(&reset_token, &manager_); mf::failed(r)) return r;
        if (HRESULT r = platform.reset_device(*manager_, device_, reset_token); mf::failed(r)) return r;
        return transform_->process_message(mf::Message::set_d3d_manager, manager_);
    }

    HRESULT negotiate_output() {
        for (std::uint32_t index = 0;; ++index) {
            mf::MediaType type;
            if (HRESULT r = transform_->get_output_available_type(output_id_, index, &type); mf::failed(r)) return r;
            if (type.subtype != mf::Subtype::nv12) continue;
            if (HRESULT r = transform_->set_output_type(output_id_, type, false); mf::failed(r)) return r;
            mf::MediaType current;
            if (HRESULT r = transform_->get_output_current_type(output_id_, &current); mf::failed(r)) return r;
            const auto size = current.value("frame_size").value_or(0);
            out_width_ = static_cast<int>(size >> 32);
            out_height_ = static_cast<int>(size & 0xFFFFFFFF);
            has_aperture_ = false;
            if (auto found = current.blobs.find("aperture");
                found != current.blobs.end() && found->second.size() == 16) {
                std::memcpy(aperture_, found->second.data(), 16);
                has_aperture_ = true;
            }
            const auto stride = static_cast<std::int64_t>(current.value("default_stride").value_or(0));
            out_stride_ = stride < 1 ? out_width_ : static_cast<int>(stride);
            staging_.reset();  // made again at the new size
            return mf::S_OK;
        }
    }

    int drain(absl::optional<int> qp) {
        while (true) {
            mf::OutputStreamInfo info;
            if (mf::failed(transform_->get_output_stream_info(output_id_, &info))) return WEBRTC_VIDEO_CODEC_ERROR;
            std::optional<mf::Sample> own;
            if ((info.flags & (mf::kProvidesSamples | mf::kCanProvideSamples)) == 0) {
                own.emplace();
                own->alignment = info.alignment > 1 ? info.alignment - 1 : 0;
            }
            std::optional<mf::Sample> produced;
            const HRESULT r = transform_->process_output(output_id_, own ? &*own : nullptr, &produced);
            if (r == mf::MF_E_TRANSFORM_NEED_MORE_INPUT) return WEBRTC_VIDEO_CODEC_OK;
            if (r == mf::MF_E_TRANSFORM_STREAM_CHANGE) {
                if (HRESULT n = negotiate_output(); mf::failed(n)) {
                    RTC_LOG(LS_ERROR) << "Decoder output renegotiation failed: " << hresult_text(n);
                    return WEBRTC_VIDEO_CODEC_ERROR;
                }
                continue;
            }
            if (mf::failed(r)) {
                RTC_LOG(LS_ERROR) << "Decoder ProcessOutput failed: " << hresult_text(r);
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
            const mf::Sample* sample = own ? &*own : produced ? &*produced : nullptr;
            if (sample == nullptr) return WEBRTC_VIDEO_CODEC_ERROR;
            if (int result = read_sample(*sample, qp); result != 0) return result;
        }
    }

    int read_sample(const mf::Sample& sample, absl::optional<int> qp) {
        const auto rtp = static_cast<std::uint32_t>((sample.time * 9 + 500) / 1000);
        const int x = has_aperture_ ? aperture_[0] : 0;
        const int y = has_aperture_ ? aperture_[1] : 0;
        if (use_dxva_ && sample.texture) return read_texture(sample, x, y, rtp, qp);
        const int pitch = sample.pitch > 0 ? sample.pitch : out_stride_;
        if (pitch < 1) return WEBRTC_VIDEO_CODEC_ERROR;
        const std::size_t needed = static_cast<std::size_t>(pitch) * out_height_ * 3 / 2;
        if (sample.bytes.size() < needed) return WEBRTC_VIDEO_CODEC_ERROR;
        const std::uint8_t* base = sample.bytes.data();
        const std::uint8_t* luma = base + x + static_cast<std::ptrdiff_t>(y) * pitch;
        const std::uint8_t* chroma =
            base + static_cast<std::ptrdiff_t>(pitch) * out_height_ + x + static_cast<std::ptrdiff_t>(y / 2) * pitch;
        return deliver(luma, chroma, pitch, rtp, qp);
    }

    // A hardware-decoded picture lives in GPU memory: it is copied into a CPU-readable
    // texture of its size, kept while the size stays, and read from there.
    int read_texture(const mf::Sample& sample, int x, int y, std::uint32_t rtp, absl::optional<int> qp) {
        const auto size = platform_.texture_size(sample.texture);
        if (staging_ && (staging_size_.width != size.width || staging_size_.height != size.height)) staging_.reset();
        if (!staging_) {
            if (HRESULT r = platform_.create_staging_texture(device_, size.width, size.height, &staging_);
                mf::failed(r) || !staging_) {
                RTC_LOG(LS_ERROR) << "Failed to create staging texture: "
                                  << hresult_text(mf::failed(r) ? r : mf::E_FAIL);
                staging_.reset();
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
            staging_size_ = size;
        }
        platform_.copy_subresource(staging_, sample.texture, sample.subresource);
        mf::MappedTexture mapped;
        if (mf::failed(platform_.map_for_read(staging_, &mapped)) || mapped.data == nullptr || mapped.row_pitch < 1)
            return WEBRTC_VIDEO_CODEC_ERROR;
        const std::uint8_t* luma = mapped.data + x + static_cast<std::ptrdiff_t>(y) * mapped.row_pitch;
        const std::uint8_t* chroma = mapped.data + static_cast<std::ptrdiff_t>(size.height) * mapped.row_pitch + x +
                                     static_cast<std::ptrdiff_t>(y / 2) * mapped.row_pitch;
        const int result = deliver(luma, chroma, mapped.row_pitch, rtp, qp);
        platform_.unmap(staging_);
        return result;
    }

    int deliver(const std::uint8_t* luma, const std::uint8_t* chroma, int pitch, std::uint32_t rtp,
                absl::optional<int> qp) {
        const int width = has_aperture_ ? aperture_[2] : out_width_;
        const int height = has_aperture_ ? aperture_[3] : out_height_;
        auto buffer = pool_.CreateI420Buffer(width, height);
        if (!buffer) return WEBRTC_VIDEO_CODEC_ERROR;
        if (int code = libyuv::NV12ToI420(luma, pitch, chroma, pitch, buffer->MutableDataY(), buffer->StrideY(),
                                          buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(),
                                          buffer->StrideV(), width, height);
            code != 0) {
            RTC_LOG(LS_INFO) << "libyuv::NV12ToI420 failed. error:" << code;
        }
        auto builder = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(rtp);
        if (color_space_) builder.set_color_space(*color_space_);
        auto frame = builder.build();
        absl::optional<std::uint8_t> frame_qp;
        if (qp) frame_qp = static_cast<std::uint8_t>(*qp & 0xFF);
        callback_->Decoded(frame, absl::nullopt, frame_qp);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    void release_transform() {
        if (transform_) {
            transform_->process_message(mf::Message::notify_end_of_stream);
            transform_->process_message(mf::Message::command_flush);
            transform_->process_message(mf::Message::notify_end_streaming);
            transform_->process_message(mf::Message::set_d3d_manager, nullptr);
        }
        staging_.reset();
        transform_.reset();
        manager_.reset();
        device_.reset();
        use_dxva_ = false;
    }

    std::shared_ptr<mf::Transform> transform_;
    GraphicsDevice device_;
    std::shared_ptr<mf::DeviceManager> manager_;
    mf::Platform platform_;
    mf::Texture staging_;
    mf::TextureSize staging_size_;
    bool use_dxva_ = false;
    std::uint32_t input_id_ = 0;
    std::uint32_t output_id_ = 0;
    int out_width_ = 0;
    int out_height_ = 0;
    std::int32_t aperture_[4] = {0, 0, 0, 0};
    bool has_aperture_ = false;
    int out_stride_ = 0;
    Settings settings_;
    absl::optional<webrtc::ColorSpace> color_space_;
    webrtc::DecodedImageCallback* callback_ = nullptr;
    webrtc::VideoFrameBufferPool pool_;
    webrtc::H264BitstreamParser qp_parser_;
};

}  // namespace

bool mf_h264_decoder_available() {
    return mf_decoder_answer([] {
        const bool available = probe_mf_h264_decoder();
        if (available) RTC_LOG(LS_INFO) << "MediaFoundation hardware H264 decoder is available.";
        return available;
    });
}

MFVideoDecoderFactory::MFVideoDecoderFactory() {
    for (const char* mode : {"1", "0"}) {
        for (auto profile : {webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Profile::kProfileBaseline,
                             webrtc::H264Profile::kProfileMain, webrtc::H264Profile::kProfileHigh}) {
            formats_.push_back(webrtc::CreateH264Format(profile, webrtc::H264Level::kLevel5_1, mode));
        }
    }
}

std::unique_ptr<webrtc::VideoDecoder> MFVideoDecoderFactory::CreateVideoDecoder(const webrtc::SdpVideoFormat& format) {
    for (const auto& supported : formats_) {
        if (!supported.IsSameCodec(format)) continue;
        if (format.name != "H264") return nullptr;
        RTC_LOG(LS_INFO) << "Using MediaFoundation HW decoder (DXVA) for H264";
        return std::make_unique<MFH264DecoderImpl>();
    }
    return nullptr;
}

}  // namespace oru::video_codecs

#pragma once
// A frame buffer that carries an access unit that is already encoded; only the
// pass-through encoder can send it. Its producer may hand in a key-frame flag and a
// rate state through which the encoder asks for a key frame and reports its targets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/encoded_image.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_codec.h"

namespace oru::video_codecs {

// The codec numbering of pre-encoded units.
enum class EncodedVideoCodec : std::int32_t { h264 = 0, h265 = 1, vp8 = 2, vp9 = 3, av1 = 4 };
enum class EncodedFrameKind : std::int32_t { key = 0, delta = 1 };

// The library's codec type of a pre-encoded codec value; none outside the numbering.
[[nodiscard]] std::optional<webrtc::VideoCodecType> library_codec_type(EncodedVideoCodec codec);

// The rates the encoder last asked of the producer.
struct EncodedRateControlState {
    std::mutex mutex;
    bool updated = false;
    std::uint64_t target_bitrate_bps = 0;
    double frame_rate = 0.0;
};

class EncodedVideoFrameBuffer : public webrtc::VideoFrameBuffer {
public:
    EncodedVideoFrameBuffer(EncodedVideoCodec codec, EncodedFrameKind kind,
                            rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> payload, int width, int height,
                            std::shared_ptr<std::atomic<bool>> keyframe_request = nullptr,
                            std::shared_ptr<EncodedRateControlState> rate_control = nullptr)
        : codec_(codec),
          kind_(kind),
          payload_(std::move(payload)),
          width_(width),
          height_(height),
          keyframe_request_(std::move(keyframe_request)),
          rate_control_(std::move(rate_control)) {}

    Type type() const override { return Type::kNative; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    // The pixels are not at hand: the access unit is all there is.
    rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }

    EncodedVideoCodec codec() const { return codec_; }
    EncodedFrameKind kind() const { return kind_; }
    bool keyframe() const { return kind_ == EncodedFrameKind::key; }
    const rtc::scoped_refptr<webrtc::EncodedImageBufferInterface>& payload() const { return payload_; }
    std::size_t size() const { return payload_ ? payload_->size() : 0; }

    // Set by the video source that passes the frame on: who sent it and its number there.
    void set_origin(const void* source, std::uint64_t sequence) {
        source_ = source;
        sequence_ = sequence;
    }
    const void* source() const { return source_; }
    std::uint64_t sequence() const { return sequence_; }

    // Asks the producer for a key frame (nothing when it gave no flag).
    void request_key_frame() const {
        if (keyframe_request_) keyframe_request_->store(true);
    }
    // Tells the producer the encoder's targets (nothing when it gave no state).
    void publish_rates(std::uint64_t target_bitrate_bps, double frame_rate) const {
        if (!rate_control_) return;
        std::lock_guard lock(rate_control_->mutex);
        rate_control_->target_bitrate_bps = target_bitrate_bps;
        rate_control_->frame_rate = frame_rate;
        rate_control_->updated = true;
    }

private:
    EncodedVideoCodec codec_;
    EncodedFrameKind kind_;
    rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> payload_;
    int width_;
    int height_;
    std::shared_ptr<std::atomic<bool>> keyframe_request_;
    std::shared_ptr<EncodedRateControlState> rate_control_;
    const void* source_ = nullptr;
    std::uint64_t sequence_ = 0;
};

// The encoded buffer behind `buffer`, or null.
[[nodiscard]] inline EncodedVideoFrameBuffer* as_encoded_buffer(webrtc::VideoFrameBuffer* buffer) {
    if (buffer == nullptr || buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) return nullptr;
    return dynamic_cast<EncodedVideoFrameBuffer*>(buffer);
}
[[nodiscard]] inline const EncodedVideoFrameBuffer* as_encoded_buffer(const webrtc::VideoFrameBuffer* buffer) {
    return as_encoded_buffer(const_cast<webrtc::VideoFrameBuffer*>(buffer));
}

[[nodiscard]] inline std::optional<webrtc::VideoCodecType> library_codec_type(EncodedVideoCodec codec) {
    switch (codec) {
        case EncodedVideoCodec::h264: return webrtc::kVideoCodecH264;
        case EncodedVideoCodec::h265: return webrtc::kVideoCodecH265;
        case EncodedVideoCodec::vp8: return webrtc::kVideoCodecVP8;
        case EncodedVideoCodec::vp9: return webrtc::kVideoCodecVP9;
        case EncodedVideoCodec::av1: return webrtc::kVideoCodecAV1;
    }
    return std::nullopt;
}

}  // namespace oru::video_codecs

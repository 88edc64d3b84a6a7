#pragma once
// A frame buffer that carries an access unit that is already encoded; only the
// pass-through encoder can send it.

#include <cstdint>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_codec.h"

namespace oru::video_codecs {

class EncodedVideoFrameBuffer : public webrtc::VideoFrameBuffer {
public:
    EncodedVideoFrameBuffer(webrtc::VideoCodecType codec, std::vector<std::uint8_t> data, bool keyframe, int width,
                            int height)
        : codec_(codec), data_(std::move(data)), keyframe_(keyframe), width_(width), height_(height) {}

    Type type() const override { return Type::kNative; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    // The pixels are not at hand: the access unit is all there is.
    rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }

    webrtc::VideoCodecType codec() const { return codec_; }
    const std::vector<std::uint8_t>& data() const { return data_; }
    bool keyframe() const { return keyframe_; }

private:
    webrtc::VideoCodecType codec_;
    std::vector<std::uint8_t> data_;
    bool keyframe_;
    int width_;
    int height_;
};

// The encoded buffer behind `buffer`, or null.
[[nodiscard]] inline const EncodedVideoFrameBuffer* as_encoded_buffer(const webrtc::VideoFrameBuffer* buffer) {
    if (buffer == nullptr || buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) return nullptr;
    return dynamic_cast<const EncodedVideoFrameBuffer*>(buffer);
}

}  // namespace oru::video_codecs

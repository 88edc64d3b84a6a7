#pragma once
// What the hardware encoders share about the library's rate changes and their own
// description to it.

#include <cstdint>
#include <optional>
#include <string>

#include "api/video_codecs/video_encoder.h"

namespace oru::video_codecs {

// A rate change for an encoder that sends one layer: a zero bitrate pauses it and the
// first rate after a pause restarts it with a key frame. Answers the bitrate to apply,
// or nothing when the change pauses the encoder or is no rate at all (under 1 fps).
[[nodiscard]] inline std::optional<std::uint32_t> take_rate(
    const webrtc::VideoEncoder::RateControlParameters& parameters, bool& enabled, bool& keyframe_pending) {
    if (parameters.framerate_fps < 1.0) return std::nullopt;
    const std::uint32_t bitrate = parameters.bitrate.GetSpatialLayerSum(0);
    if (bitrate == 0) {
        enabled = false;
        return std::nullopt;
    }
    if (!enabled) keyframe_pending = true;
    enabled = true;
    return bitrate;
}

// An H.264 encoder on a graphics adapter: one layer, I420 in, no scaling of its own;
// the adapter's name, when known, follows the encoder's.
[[nodiscard]] inline webrtc::VideoEncoder::EncoderInfo hardware_encoder_info(const std::string& name,
                                                                             const std::string& adapter) {
    webrtc::VideoEncoder::EncoderInfo info;
    info.implementation_name = adapter.empty() ? name : name + " (" + adapter + ")";
    info.scaling_settings = webrtc::VideoEncoder::ScalingSettings::kOff;
    info.supports_native_handle = false;
    info.is_hardware_accelerated = true;
    info.supports_simulcast = false;
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
    return info;
}

}  // namespace oru::video_codecs

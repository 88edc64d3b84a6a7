#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "oru/webrtc_binding/native_audio_source.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"

namespace oru::media_engine::audio {

struct PcmFrame {
    std::span<const std::int16_t> data;
    std::uint32_t sample_rate;
    std::uint32_t channels;
    std::uint32_t samples_per_channel;
};

struct CaptureDone {};
struct CaptureNotComplete {};
using CaptureAnswer = std::variant<CaptureDone, webrtc_binding::RtcError, CaptureNotComplete>;

// One attempt to hand a block to a local audio source; never waits.
CaptureAnswer capture_frame_now(webrtc_binding::NativeAudioSource& source, const PcmFrame& frame);

}  // namespace oru::media_engine::audio

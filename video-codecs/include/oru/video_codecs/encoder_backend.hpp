#pragma once
// The encoder backend a video sender may be pinned to, carried as one extra format
// parameter, and the selector that makes the library switch onto it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "api/rtp_sender_interface.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace oru::video_codecs {

enum class VideoEncoderBackend : std::uint32_t {
    automatic = 0,
    software = 1,
    hardware = 2,
    nvenc = 3,
    vaapi = 4,
    videotoolbox = 5,
    preencoded = 6,
};

inline constexpr std::string_view kEncoderBackendKey = "x-deruvur-video-encoder-backend";

[[nodiscard]] std::optional<VideoEncoderBackend> parse_encoder_backend(const webrtc::SdpVideoFormat& format);
[[nodiscard]] std::string_view encoder_backend_name(VideoEncoderBackend backend);
[[nodiscard]] webrtc::SdpVideoFormat with_encoder_backend(const webrtc::SdpVideoFormat& format,
                                                          VideoEncoderBackend backend);
[[nodiscard]] webrtc::SdpVideoFormat without_encoder_backend(const webrtc::SdpVideoFormat& format);

// A selector pinned to one backend (never automatic).
[[nodiscard]] std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface> make_fixed_encoder_selector(
    VideoEncoderBackend backend);

// Installs a pin on a video sender, or clears it with `automatic`; other senders keep theirs.
void set_video_encoder_backend(webrtc::RtpSenderInterface& sender, VideoEncoderBackend backend);

}  // namespace oru::video_codecs

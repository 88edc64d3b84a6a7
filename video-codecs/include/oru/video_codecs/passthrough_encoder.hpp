#pragma once
// The encoder for frames that arrive already encoded: it checks each access unit, holds
// delta frames after a gap until the next key frame (asking the producer for one),
// repairs AV1 units into the form the packetizer takes, and hands the unit on as it is.

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace oru::video_codecs {

// The name `GetEncoderInfo` reports.
inline constexpr const char* kPassthroughEncoderName = "oru pre-encoded pass-through";

// Exact, case-sensitive: "H264", "H265"/"HEVC", "VP8", "VP9", "AV1"; anything else is generic.
[[nodiscard]] webrtc::VideoCodecType codec_type_from_name(const std::string& name);

class PassthroughVideoEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    PassthroughVideoEncoderFactory();

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override;
    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                   absl::optional<std::string> scalability_mode) const override;
    // This library's factory interface hands over the format only (no environment).
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

private:
    [[nodiscard]] bool serves(const webrtc::SdpVideoFormat& format) const;
    std::vector<webrtc::SdpVideoFormat> formats_;
};

}  // namespace oru::video_codecs

#pragma once
// AV1 for the library, which links no AV1 codec: libaom encodes, dav1d decodes.

#include <memory>
#include <vector>

#include "api/video_codecs/scalability_mode.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "oru/video_codecs/decoder_factory.hpp"

namespace oru::video_codecs {

[[nodiscard]] std::unique_ptr<webrtc::VideoEncoder> create_av1_encoder();
[[nodiscard]] std::unique_ptr<webrtc::VideoDecoder> create_av1_decoder();

// The software encoder factory's AV1 member.
struct Av1EncoderTemplateAdapter {
    static std::vector<webrtc::SdpVideoFormat> SupportedFormats();
    static std::unique_ptr<webrtc::VideoEncoder> CreateEncoder(const webrtc::SdpVideoFormat&) {
        return create_av1_encoder();
    }
    static bool IsScalabilityModeSupported(webrtc::ScalabilityMode mode) {
        return mode == webrtc::ScalabilityMode::kL1T1;
    }
};

// The AV1 format the decoder factory offers.
[[nodiscard]] webrtc::SdpVideoFormat av1_decoder_format();

}  // namespace oru::video_codecs

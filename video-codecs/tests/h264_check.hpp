#pragma once
// Test helpers: frames of one grey level, and a decoder that says what came out.

#include <cstdint>
#include <memory>
#include <vector>

#include "api/video/video_frame.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"

namespace oru::video_codecs::testing {

webrtc::VideoFrame grey_frame(int width, int height, std::uint8_t luma, std::uint32_t rtp_timestamp);
// A dark picture whose last row and last column are bright in luma and in blue, so that
// what a padded encode repeats past them can be told from the rest.
webrtc::VideoFrame edge_frame(int width, int height, std::uint32_t rtp_timestamp);
inline constexpr std::uint8_t kEdgeLuma = 200, kEdgeBlue = 200;

// Collects what an encoder delivers.
class EncodedSink final : public webrtc::EncodedImageCallback {
public:
    struct Output {
        std::vector<std::uint8_t> bytes;
        bool key = false;
        std::uint32_t rtp = 0;
    };
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override;
    std::vector<Output> outputs;
};

struct Decoded {
    int width = 0;
    int height = 0;
    int mean_luma = -1;
    std::uint32_t rtp = 0;
    // The mean luma of the last row and of the last column, and the mean blue of the
    // last chroma row.
    int last_row_luma = -1, last_column_luma = -1, last_row_blue = -1;
};

// Decodes each access unit in order with `decoder`; one entry per decoded picture.
std::vector<Decoded> decode_all(webrtc::VideoDecoder& decoder, webrtc::VideoCodecType type,
                                const std::vector<EncodedSink::Output>& units);

inline webrtc::VideoEncoder::Settings encoder_settings() {
    return webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
}

webrtc::VideoCodec codec_settings(webrtc::VideoCodecType type, int width, int height, unsigned kbps = 800);

}  // namespace oru::video_codecs::testing

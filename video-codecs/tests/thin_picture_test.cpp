// Pictures thinner than a codec's macroblock (a shared panel a few pixels high) are
// encoded by every software encoder the factory makes, and decode in their colour.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api/video_codecs/h264_profile_level_id.h"
#include "h264_check.hpp"
#include "modules/video_coding/include/video_error_codes.h"
#include "oru/video_codecs/decoder_factory.hpp"
#include "oru/video_codecs/diagnostics.hpp"
#include "oru/video_codecs/encoder_factory.hpp"

namespace oru::video_codecs {
namespace {

struct Codec {
    const char* name;
    webrtc::VideoCodecType type;
    bool padded;  // whether its encoder needs a side of 16
};

webrtc::SdpVideoFormat format_of(const Codec& codec) {
    if (codec.type == webrtc::kVideoCodecH264)
        return webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Level::kLevel3_1,
                                        "1");
    if (codec.type == webrtc::kVideoCodecVP9) return webrtc::SdpVideoFormat(codec.name, {{"profile-id", "0"}});
    return webrtc::SdpVideoFormat(codec.name);
}

webrtc::VideoCodec settings_of(const Codec& codec, int width, int height) {
    auto settings = testing::codec_settings(codec.type, width, height);
    if (codec.type == webrtc::kVideoCodecVP8) *settings.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
    if (codec.type == webrtc::kVideoCodecVP9) *settings.VP9() = webrtc::VideoEncoder::GetDefaultVp9Settings();
    return settings;
}

// Encodes three frames of `frame(rtp)` at `kbps` and decodes what came out: the pictures
// decoded, with the encoder's diagnostic lines meanwhile.
struct RoundTrip {
    std::vector<testing::Decoded> decoded;
    std::vector<std::string> lines;
};
template <typename MakeFrame>
RoundTrip round_trip(const Codec& codec, int width, int height, unsigned bps, MakeFrame frame) {
    RoundTrip out;
    set_diagnostic_sink([&](std::string_view line) { out.lines.emplace_back(line); });
    auto encoder = make_software_encoder_factory()->CreateVideoEncoder(format_of(codec));
    EXPECT_NE(encoder, nullptr);
    testing::EncodedSink sink;
    if (encoder) {
        encoder->RegisterEncodeCompleteCallback(&sink);
        auto settings = settings_of(codec, width, height);
        EXPECT_EQ(encoder->InitEncode(&settings, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
        webrtc::VideoBitrateAllocation allocation;
        allocation.SetBitrate(0, 0, bps);
        encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
        for (std::uint32_t i = 1; i <= 3; ++i)
            EXPECT_EQ(encoder->Encode(frame(3000 * i), nullptr), WEBRTC_VIDEO_CODEC_OK);
        encoder->Release();
    }
    set_diagnostic_sink({});
    EXPECT_FALSE(sink.outputs.empty()) << "nothing encoded";
    if (auto decoder = make_video_decoder_factory()->CreateVideoDecoder(format_of(codec)))
        out.decoded = testing::decode_all(*decoder, codec.type, sink.outputs);
    EXPECT_FALSE(out.decoded.empty()) << "nothing decoded";
    return out;
}

TEST(ThinPictures, EveryCodecCarriesThemAndH264PadsThemToItsMinimum) {
    const Codec codecs[] = {{"H264", webrtc::kVideoCodecH264, true},
                            {"VP8", webrtc::kVideoCodecVP8, false},
                            {"VP9", webrtc::kVideoCodecVP9, false},
                            {"AV1", webrtc::kVideoCodecAV1, false}};
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{640, 2}, {2, 480}, {640, 14}, {15, 15}, {1, 1}, {640, 16}};
    for (const auto& codec : codecs)
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::string(codec.name) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            const auto [decoded, lines] = round_trip(codec, size.width, size.height, 300000, [&](std::uint32_t rtp) {
                return testing::grey_frame(size.width, size.height, 180, rtp);
            });
            if (decoded.empty()) continue;
            const bool pads = codec.padded && (size.width < 16 || size.height < 16);
            EXPECT_EQ(decoded.back().width, pads ? std::max(size.width, 16) : size.width);
            EXPECT_EQ(decoded.back().height, pads ? std::max(size.height, 16) : size.height);
            // The padding repeats the picture's edge: the whole picture keeps its colour.
            EXPECT_NEAR(decoded.back().mean_luma, 180, 8);
            EXPECT_EQ(lines.size(), pads ? 1u : 0u);
        }
}

// What a padded picture carries past its edge is its last row and column, in luma and in
// colour: neither black nor a copy of its first row or column.
TEST(ThinPictures, TheH264PaddingRepeatsTheLastRowAndColumn) {
    const Codec h264{"H264", webrtc::kVideoCodecH264, true};
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{640, 2}, {2, 480}, {640, 6}, {6, 480}, {14, 14}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const auto decoded = round_trip(h264, size.width, size.height, 800000, [&](std::uint32_t rtp) {
                                 return testing::edge_frame(size.width, size.height, rtp);
                             }).decoded;
        if (decoded.empty()) continue;
        const auto& last = decoded.back();
        ASSERT_EQ(last.width, std::max(size.width, 16));
        ASSERT_EQ(last.height, std::max(size.height, 16));
        // The padded rows (or columns) are copies of the bright edge; the body is dark.
        if (size.height < 16) {
            EXPECT_NEAR(last.last_row_luma, testing::kEdgeLuma, 30);
            EXPECT_NEAR(last.last_row_blue, testing::kEdgeBlue, 30);
        }
        if (size.width < 16) {
            EXPECT_NEAR(last.last_column_luma, testing::kEdgeLuma, 30);
        }
    }
}

}  // namespace
}  // namespace oru::video_codecs

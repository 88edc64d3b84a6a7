#include "oru/video_codecs/av1_codec.hpp"

#include <gtest/gtest.h>

#include "h264_check.hpp"
#include "modules/video_coding/include/video_error_codes.h"
#include "oru/video_codecs/av1_obu.hpp"

namespace oru::video_codecs {
namespace {

TEST(Av1Codec, LibaomOutputDecodesWithDav1dWithoutTemporalDelimiters) {
    auto encoder = create_av1_encoder();
    testing::EncodedSink sink;
    encoder->RegisterEncodeCompleteCallback(&sink);
    auto codec = testing::codec_settings(webrtc::kVideoCodecAV1, 160, 96, 300);
    ASSERT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(encoder->Encode(testing::grey_frame(160, 96, 60, 3000 * (i + 1)), nullptr), WEBRTC_VIDEO_CODEC_OK);
    }
    const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
    ASSERT_EQ(encoder->Encode(testing::grey_frame(160, 96, 60, 15000), &key), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 5U);
    EXPECT_TRUE(sink.outputs[0].key);
    EXPECT_FALSE(sink.outputs[1].key);
    EXPECT_TRUE(sink.outputs[4].key);
    for (const auto& unit : sink.outputs) {
        auto copy = unit.bytes;
        normalize_av1_access_unit(copy);
        EXPECT_EQ(copy, unit.bytes);  // already packed, no delimiter left
        EXPECT_NE(unit.bytes[0] >> 3 & 15, 2);
    }
    auto decoder = create_av1_decoder();
    auto decoded = testing::decode_all(*decoder, webrtc::kVideoCodecAV1, sink.outputs);
    ASSERT_EQ(decoded.size(), 5U);
    EXPECT_EQ(decoded[0].width, 160);
    EXPECT_EQ(decoded[0].height, 96);
    EXPECT_EQ(decoded[3].rtp, 12000U);
    EXPECT_NEAR(decoded[4].mean_luma, 60, 6);
}

TEST(Av1Codec, DecoderFactoryOffersAv1OnceAndMakesDav1d) {
    auto factory = make_video_decoder_factory();
    int av1 = 0;
    for (const auto& format : factory->GetSupportedFormats()) av1 += format.name == "AV1" ? 1 : 0;
    EXPECT_EQ(av1, 1);
    auto decoder = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("AV1"));
    ASSERT_NE(decoder, nullptr);
    EXPECT_STREQ(decoder->ImplementationName(), "dav1d");
    EXPECT_NE(factory->CreateVideoDecoder(webrtc::SdpVideoFormat("VP8")), nullptr);
}

}  // namespace
}  // namespace oru::video_codecs

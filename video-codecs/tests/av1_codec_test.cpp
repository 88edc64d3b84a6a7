/*
 * Runs grey frames through the AV1 encoder and back through the decoder, then checks which formats
 * the decoder factory offers, supports and builds. In the round trip the sink collects the encoded
 * units, and those same units feed the decoder. Where H.264 matters, the probe outcome is passed
 * in by hand, so the working and the failing branches both run on any machine; the last test uses
 * the real probe instead.
 */
#include "oru/video_codecs/av1_codec.hpp"

#include <gtest/gtest.h>

#include "h264_check.hpp"
#include "log_lines.hpp"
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
    // Timestamps start at 3000 and rise by 3000, so the frame with i = 3 carries 12000, the value
    // expected of decoded[3] below.
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(encoder->Encode(testing::grey_frame(160, 96, 60, 3000 * (i + 1)), nullptr), WEBRTC_VIDEO_CODEC_OK);
    }
    // The fifth frame asks for a key frame outright, while the earlier ones pass no frame types.
    // Output 1 being a delta frame shows that the encoder does not simply make key frames all the
    // time.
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
        // The OBU type sits in bits 3 to 6 of the header byte, and type 2 is a temporal delimiter:
        // 0x12 >> 3 & 15 gives 2. The shift binds tighter than the mask.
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
    // Counts matches instead of stopping at the first, so a format listed twice fails the test.
    for (const auto& format : factory->GetSupportedFormats()) av1 += format.name == "AV1" ? 1 : 0;
    EXPECT_EQ(av1, 1);
    auto decoder = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("AV1"));
    ASSERT_NE(decoder, nullptr);
    EXPECT_STREQ(decoder->ImplementationName(), "dav1d");
    EXPECT_NE(factory->CreateVideoDecoder(webrtc::SdpVideoFormat("VP8")), nullptr);
}

// The built-in H.264 decoder is offered only when its probe found it working; a format no
// decoder takes gives none and says so.
TEST(DecoderFactory, OffersTheBuiltInH264DecoderOnlyWhenItsProbeSucceeded) {
    const auto h264 = webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}});
    const H264DecoderProbe cases[] = {H264DecoderProbe::NotCompiledIn, H264DecoderProbe::FfmpegMissing,
                                      H264DecoderProbe::CreateReturnedNull, H264DecoderProbe::ConfigureFailed};
    for (const auto outcome : cases) {
        // The capture opens before the factory is built, because the first warning counted is
        // written during construction.
        testing::LogLines log(rtc::LS_WARNING);
        auto factory = make_video_decoder_factory(outcome);
        EXPECT_EQ(log.count("Internal H264 decoder is unavailable, not advertising its formats"), 1);
        const auto formats = factory->GetSupportedFormats();
        // front() and back() on an empty list are undefined, hence the hard stop here.
        ASSERT_FALSE(formats.empty());
        EXPECT_EQ(formats.front().name, "VP8");
        EXPECT_EQ(formats.back().name, "AV1");
        for (const auto& f : formats) EXPECT_NE(f.name, "H264");
        EXPECT_FALSE(factory->QueryCodecSupport(h264, false).is_supported);
        EXPECT_EQ(factory->CreateVideoDecoder(h264), nullptr);
        EXPECT_EQ(log.count("No VideoDecoder found for"), 1);
    }

    testing::LogLines log(rtc::LS_WARNING);
    auto factory = make_video_decoder_factory(H264DecoderProbe::Available);
    EXPECT_EQ(log.count("not advertising"), 0);
    int offered = 0;
    for (const auto& f : factory->GetSupportedFormats()) offered += f.name == "H264" ? 1 : 0;
    EXPECT_GT(offered, 0);
    EXPECT_TRUE(factory->QueryCodecSupport(h264, false).is_supported);
}

TEST(DecoderFactory, ReferenceScalingOnlyForVp9AndAv1) {
    auto factory = make_video_decoder_factory(H264DecoderProbe::NotCompiledIn);
    EXPECT_FALSE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("VP8"), true).is_supported);
    EXPECT_TRUE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("VP8"), false).is_supported);
    EXPECT_TRUE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("VP9"), true).is_supported);
    EXPECT_TRUE(factory->QueryCodecSupport(av1_decoder_format(), true).is_supported);
    EXPECT_FALSE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("XYZ"), false).is_supported);
}

// The probe on this machine agrees with what the library can make.
TEST(DecoderFactory, TheProbeMatchesTheLibrary) {
    const auto outcome = probe_builtin_h264_decoder();
    auto factory = make_video_decoder_factory(outcome);
    auto decoder = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
    // Compares two booleans, so a decoder made despite a failed probe fails the test just as a
    // missing one does after a good probe.
    EXPECT_EQ(decoder != nullptr, outcome == H264DecoderProbe::Available);
}

}  // namespace
}  // namespace oru::video_codecs

/*
 * Covers how a backend choice travels inside an SDP format as a parameter, and how the fixed
 * selector uses it to ask for an encoder switch. The helper builds the same H.264 format with or
 * without that parameter, so the tests can compare whole formats rather than single fields.
 */
#include "oru/video_codecs/encoder_backend.hpp"

#include <gtest/gtest.h>

namespace oru::video_codecs {
namespace {

webrtc::SdpVideoFormat h264(std::optional<std::string> backend = std::nullopt) {
    webrtc::SdpVideoFormat format("H264", {{"packetization-mode", "1"}});
    if (backend) format.parameters[std::string(kEncoderBackendKey)] = *backend;
    return format;
}

TEST(EncoderBackend, ParameterReadsOnlyExactNames) {
    const std::pair<std::optional<std::string>, std::optional<VideoEncoderBackend>> cases[] = {
        {std::nullopt, std::nullopt},
        {"auto", std::nullopt},
        {"Software", std::nullopt},
        {"software", VideoEncoderBackend::software},
        {"videotoolbox", VideoEncoderBackend::videotoolbox},
        {"preencoded", VideoEncoderBackend::preencoded},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(parse_encoder_backend(h264(value)), expected) << value.value_or("(none)");
    }
}

TEST(EncoderBackend, WithOverwritesAndWithoutErases) {
    auto format = with_encoder_backend(h264("software"), VideoEncoderBackend::nvenc);
    EXPECT_EQ(format.parameters.size(), 2U);
    EXPECT_EQ(format.parameters.at(std::string(kEncoderBackendKey)), "nvenc");
    // Erasing has to remove the key itself, not blank its value, or the result would differ from a
    // format that never had it.
    EXPECT_EQ(without_encoder_backend(format), h264());
}

TEST(FixedEncoderSelector, AsksOncePerReportedEncoderAndAlwaysWhenBroken) {
    auto selector = make_fixed_encoder_selector(VideoEncoderBackend::hardware);
    const auto bitrate = webrtc::DataRate::KilobitsPerSec(500);
    const webrtc::RenderResolution resolution(640, 360);
    // Waiting: nothing known yet.
    EXPECT_FALSE(selector->OnAvailableBitrate(bitrate));
    EXPECT_FALSE(selector->OnEncoderBroken());

    // A report of an encoder without the wanted backend arms one request; later bitrate or
    // resolution events stay silent until another encoder is reported.
    selector->OnCurrentEncoder(h264());
    auto asked = selector->OnAvailableBitrate(bitrate);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, h264("hardware"));
    EXPECT_FALSE(selector->OnAvailableBitrate(bitrate));
    EXPECT_FALSE(selector->OnResolutionChange(resolution));

    selector->OnCurrentEncoder(h264("hardware"));
    EXPECT_FALSE(selector->OnResolutionChange(resolution));
    auto broken = selector->OnEncoderBroken();
    ASSERT_TRUE(broken);
    EXPECT_EQ(*broken, h264("hardware"));

    selector->OnCurrentEncoder(h264("software"));
    EXPECT_EQ(selector->OnResolutionChange(resolution), h264("hardware"));
    // Automatic names no backend to hold on to, so there is no selector.
    EXPECT_EQ(make_fixed_encoder_selector(VideoEncoderBackend::automatic), nullptr);
}

}  // namespace
}  // namespace oru::video_codecs

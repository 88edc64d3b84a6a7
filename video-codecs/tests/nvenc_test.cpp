#include "oru/video_codecs/nvenc.hpp"

#include <gtest/gtest.h>

#include "fake_nvenc.hpp"
#include "h264_check.hpp"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "test_env.hpp"

namespace oru::video_codecs {
namespace {

using testing::DiagnosticLines;
using testing::ScopedEnv;

class NvencTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("ORU_NVENC_PRESET", std::nullopt);
        env.set("ORU_NVENC_MIN_QP", std::nullopt);
        env.set("ORU_NVENC_TUNING", std::nullopt);
        env.set("ORU_NVENC_TEST_FAIL_INIT", std::nullopt);
        env.set("ORU_MF_GOP", std::nullopt);
        env.set("ORU_MF_VBV_MS", std::nullopt);
        testing::install_adapters({{0x8086, 0, false, "integrated"}, {0x10DE, 8ULL << 30, false, "GeForce"}});
        fake = &testing::install_fake_nvenc();
    }
    void TearDown() override {
        testing::remove_fake_nvenc();
        set_adapter_system({});
    }

    std::unique_ptr<webrtc::VideoEncoder> started_encoder(int width, int height, webrtc::H264Level level,
                                                          testing::EncodedSink* sink) {
        auto format = webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline, level, "1");
        auto encoder = create_nvenc_h264_encoder(format);
        auto codec = testing::codec_settings(webrtc::kVideoCodecH264, width, height);
        if (sink != nullptr) encoder->RegisterEncodeCompleteCallback(sink);
        EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
        return encoder;
    }

    ScopedEnv env;
    testing::FakeNvenc* fake = nullptr;
};

TEST_F(NvencTest, ProbeAnswersFromTheRuntimeAndTheAdapter) {
    struct Case {
        const char* name;
        std::uint32_t version;
        NVENCSTATUS open;
        bool h264;
        bool nvidia;
        bool available;
        const char* line;
    };
    const Case cases[] = {
        {"api 11.1", 177, NV_ENC_SUCCESS, true, true, true, "probe on GeForce: H.264 available (max level 51)"},
        {"api 11.0", 176, NV_ENC_SUCCESS, true, true, false, "NVENC API 11.0, 11.1 needed (NVIDIA driver 471.41"},
        {"session limit", 177, NV_ENC_ERR_OUT_OF_MEMORY, true, true, false,
         "open session failed: NV_ENC_ERR_OUT_OF_MEMORY (concurrent session limit reached?)"},
        {"no h264", 177, NV_ENC_SUCCESS, false, true, false, "H.264 missing"},
        {"no nvidia adapter", 177, NV_ENC_SUCCESS, true, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.nvidia) testing::install_adapters({{0x1002, 1, false, "Radeon"}});
        auto& runtime = testing::install_fake_nvenc();
        runtime.max_version = c.version;
        runtime.open_status = c.open;
        runtime.offers_h264 = c.h264;
        DiagnosticLines lines;
        EXPECT_EQ(nvenc_h264_available(), c.available);
        if (c.line != nullptr) {
            EXPECT_TRUE(lines.contains(c.line)) << ::testing::PrintToString(lines.lines);
        }
        if (!c.nvidia) {
            EXPECT_TRUE(lines.lines.empty()) << ::testing::PrintToString(lines.lines);
        }
        EXPECT_EQ(NvencVideoEncoderFactory().GetSupportedFormats().size(), c.available ? 1U : 0U);
        EXPECT_EQ(runtime.open_sessions, 0);  // the probe closes its session
    }
}

TEST_F(NvencTest, ProbeIsKeptUntilTheRuntimeIsLoadedAgain) {
    EXPECT_TRUE(nvenc_h264_available());
    fake->offers_h264 = false;
    EXPECT_TRUE(nvenc_h264_available());
    testing::install_fake_nvenc().offers_h264 = false;
    EXPECT_FALSE(nvenc_h264_available());
}

TEST_F(NvencTest, FactoryOffersTheLevelTheProbeReported) {
    const std::pair<int, const char*> cases[] = {{0, "42e02a"},  {51, "42e02a"}, {42, "42e02a"},
                                                 {41, "42e028"}, {40, "42e028"}, {31, "42e01f"}};
    for (const auto& [max_level, profile] : cases) {
        testing::install_fake_nvenc().max_level = max_level;
        NvencVideoEncoderFactory factory;
        ASSERT_EQ(factory.GetSupportedFormats().size(), 1U);
        const auto format = factory.GetSupportedFormats().front();
        EXPECT_EQ(format.parameters.at("profile-level-id"), profile) << max_level;
        EXPECT_EQ(format.parameters.at("packetization-mode"), "1");
        // Another packetization mode is another codec for this factory.
        auto mode0 = format;
        mode0.parameters["packetization-mode"] = "0";
        EXPECT_EQ(factory.CreateVideoEncoder(mode0), nullptr);
        EXPECT_NE(factory.CreateVideoEncoder(format), nullptr);
    }
}

TEST_F(NvencTest, EncodesH264ThatDecodes) {
    testing::EncodedSink sink;
    auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, &sink);
    for (std::uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 200, 3000 * (i + 1)), nullptr), WEBRTC_VIDEO_CODEC_OK);
    }
    ASSERT_EQ(sink.outputs.size(), 5U);
    EXPECT_TRUE(sink.outputs[0].key);
    EXPECT_FALSE(sink.outputs[1].key);
    EXPECT_EQ(sink.outputs[4].rtp, 15000U);
    auto decoder = webrtc::H264Decoder::Create();
    auto decoded = testing::decode_all(*decoder, webrtc::kVideoCodecH264, sink.outputs);
    ASSERT_EQ(decoded.size(), 5U);
    EXPECT_EQ(decoded[0].width, 320);
    EXPECT_EQ(decoded[0].height, 180);
    EXPECT_NEAR(decoded[4].mean_luma, 200, 6);
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "NVIDIA NVENC H264 Encoder (GeForce)");
    EXPECT_TRUE(encoder->GetEncoderInfo().is_hardware_accelerated);
}

TEST_F(NvencTest, SessionGetsTheLevelTheFrameNeeds) {
    struct Case {
        int width, height;
        webrtc::H264Level format_level;
        std::uint32_t level;
    };
    const Case cases[] = {{640, 360, webrtc::H264Level::kLevel5_1, 51},
                          {1920, 1080, webrtc::H264Level::kLevel3_1, 40},
                          {320, 180, webrtc::H264Level::kLevel1_b, 31}};
    for (const auto& c : cases) {
        auto encoder = started_encoder(c.width, c.height, c.format_level, nullptr);
        EXPECT_EQ(fake->last_config.encodeCodecConfig.h264Config.level, c.level) << c.width;
        EXPECT_EQ(fake->last_config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
        EXPECT_EQ(fake->last_config.gopLength, 3600U);
    }
}

TEST_F(NvencTest, GivesUpOnTheThirdFailedFrameInARow) {
    testing::EncodedSink sink;
    auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, &sink);
    DiagnosticLines lines;
    std::vector<int> results;
    auto frame = [n = 0U]() mutable { return testing::grey_frame(320, 180, 90, 3000 * ++n); };
    fake->fail_encodes = 2;
    for (int i = 0; i < 3; ++i) results.push_back(encoder->Encode(frame(), nullptr));
    fake->fail_encodes = 3;
    for (int i = 0; i < 3; ++i) results.push_back(encoder->Encode(frame(), nullptr));
    EXPECT_EQ(results, (std::vector<int>{-16, -16, 0, -16, -16, -13}));
    EXPECT_TRUE(lines.contains("[oru-nvenc] encode failed: NV_ENC_ERR_GENERIC fake detail"));
    EXPECT_TRUE(lines.contains("[oru-nvenc] 3 failed frames in a row; software fallback"));
    // The keyframe whose encode failed stayed pending: the one delivered frame is key.
    ASSERT_EQ(sink.outputs.size(), 1U);
    EXPECT_TRUE(sink.outputs[0].key);
}

TEST_F(NvencTest, RateUpdatesReconfigureAndAFailedOneIsTriedAgain) {
    testing::EncodedSink sink;
    auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, &sink);
    auto rates = [](std::uint32_t bps) {
        webrtc::VideoBitrateAllocation allocation;
        allocation.SetBitrate(0, 0, bps);
        return webrtc::VideoEncoder::RateControlParameters(allocation, 30.0);
    };
    DiagnosticLines lines;
    fake->reconfigured_bitrates.clear();
    encoder->SetRates(rates(500000));
    fake->fail_reconfigures = 1;
    encoder->SetRates(rates(300000));
    encoder->SetRates(rates(300000));  // tried again
    encoder->SetRates(rates(300000));  // now applied: nothing to do
    EXPECT_EQ(fake->reconfigured_bitrates, (std::vector<std::uint32_t>{500000, 300000}));
    EXPECT_TRUE(lines.contains("[oru-nvenc-rate] 800000 -> 500000 bps: NV_ENC_SUCCESS"));
    EXPECT_TRUE(lines.contains("[oru-nvenc-rate] 500000 -> 300000 bps: NV_ENC_ERR_INVALID_PARAM fake detail"));
    EXPECT_EQ(fake->last_config.rcParams.vbvBufferSize, 300000U * 66 / 1000);
    EXPECT_EQ(fake->last_config.rcParams.maxBitRate, 300000U);

    // Paused by a zero rate, re-enabled with a keyframe.
    ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 3000), nullptr), 0);
    ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 6000), nullptr), 0);
    encoder->SetRates(rates(0));
    EXPECT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 9000), nullptr), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
    encoder->SetRates(rates(300000));
    ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 12000), nullptr), 0);
    ASSERT_EQ(sink.outputs.size(), 3U);
    EXPECT_FALSE(sink.outputs[1].key);
    EXPECT_TRUE(sink.outputs[2].key);
}

TEST_F(NvencTest, TuningVariablesShapeTheSession) {
    struct Case {
        const char* preset;
        const char* min_qp;
        const char* tuning;
        const GUID* preset_guid;
        std::uint32_t enable_min_qp;
        std::uint32_t min_qp_value;
        NV_ENC_TUNING_INFO tuning_info;
    };
    const Case cases[] = {
        {"p5", "0", "ll", &NV_ENC_PRESET_P5_GUID, 0, 0, NV_ENC_TUNING_INFO_LOW_LATENCY},
        {"P5", "60", "LL", &NV_ENC_PRESET_P5_GUID, 1, 51, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY},
        {"9", "-5", "ll ", &NV_ENC_PRESET_P7_GUID, 0, 0, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY},
        {"p", "20", nullptr, &NV_ENC_PRESET_P1_GUID, 1, 20, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY},
        {nullptr, nullptr, nullptr, &NV_ENC_PRESET_P2_GUID, 1, 18, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset ? c.preset : "default");
        env.set("ORU_NVENC_PRESET", c.preset ? std::optional<std::string>(c.preset) : std::nullopt);
        env.set("ORU_NVENC_MIN_QP", c.min_qp ? std::optional<std::string>(c.min_qp) : std::nullopt);
        env.set("ORU_NVENC_TUNING", c.tuning ? std::optional<std::string>(c.tuning) : std::nullopt);
        auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, nullptr);
        EXPECT_EQ(std::memcmp(&fake->last_init.presetGUID, c.preset_guid, sizeof(GUID)), 0);
        EXPECT_EQ(fake->last_init.tuningInfo, c.tuning_info);
        EXPECT_EQ(fake->last_config.rcParams.enableMinQP, c.enable_min_qp);
        if (c.enable_min_qp != 0) {
            EXPECT_EQ(fake->last_config.rcParams.minQP.qpIntra, c.min_qp_value);
        }
    }
}

TEST_F(NvencTest, TestHookFailsEveryStartUntilTheSettingsAreReadAgain) {
    env.set("ORU_NVENC_TEST_FAIL_INIT", "1");
    testing::install_fake_nvenc();  // forgets the once-per-process settings
    auto encoder = create_nvenc_h264_encoder(
        webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Level::kLevel3_1, "1"));
    auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
    DiagnosticLines lines;
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_TRUE(lines.contains("[oru-nvenc] InitEncode failed on purpose (test hook)"));
    env.set("ORU_NVENC_TEST_FAIL_INIT", std::nullopt);
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERROR);
    testing::install_fake_nvenc();
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
}

TEST(NvencStatusName, NamesKnownCodesAndNumbersOthers) {
    EXPECT_EQ(nvenc_status_name(0), "NV_ENC_SUCCESS");
    EXPECT_EQ(nvenc_status_name(10), "NV_ENC_ERR_OUT_OF_MEMORY");
    EXPECT_EQ(nvenc_status_name(25), "NV_ENC_ERR_RESOURCE_NOT_MAPPED");
    EXPECT_EQ(nvenc_status_name(26), "NV_ENC_ERR_26");
}

}  // namespace
}  // namespace oru::video_codecs

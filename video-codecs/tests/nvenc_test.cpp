/*
 * Exercises the NVENC H.264 encoder, its factory and its probe against a fake runtime and a
 * made-up adapter list, so no NVIDIA card is needed. A test sets environment variables or fields
 * of the fake, starts an encoder, feeds it grey frames, then compares return codes, captured
 * diagnostic lines, the structures the fake received and the frames that reached the sink. Two
 * kinds of state decide the order of steps: the probe answer and some settings are kept until the
 * fake is installed again, while other variables are read at each start. Some tests also decode
 * the output with a real H.264 decoder.
 */
#include "oru/video_codecs/nvenc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_nvenc.hpp"
#include "h264_check.hpp"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "test_env.hpp"

namespace oru::video_codecs {
namespace {

using testing::DiagnosticLines;
using testing::ScopedEnv;

// Gives each test cleared variables, an adapter list with one NVIDIA card and a fresh fake. A test
// that installs the fake again works through the newly returned reference, or not through the fake
// at all, rather than through the older pointer in the fixture.
class NvencTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unset first, so that values from the shell that runs the tests cannot change the
        // defaults the tests expect, such as preset P2 and minimum QP 18.
        env.set("ORU_NVENC_PRESET", std::nullopt);
        env.set("ORU_NVENC_MIN_QP", std::nullopt);
        env.set("ORU_NVENC_TUNING", std::nullopt);
        env.set("ORU_NVENC_TEST_FAIL_INIT", std::nullopt);
        env.set("ORU_NVENC_MULTIPASS", std::nullopt);
        env.set("ORU_NVENC_INPUT", std::nullopt);
        env.set("ORU_NVENC_TRACE", std::nullopt);
        env.set("ORU_MF_GOP", std::nullopt);
        env.set("ORU_MF_VBV_MS", std::nullopt);
        // The NVIDIA card (vendor 0x10DE) stands second, behind an Intel one (0x8086), so code
        // that simply took the first adapter would fail. The ULL suffix matters: 8 shifted left by
        // 30 does not fit a 32-bit int.
        testing::install_adapters({{0x8086, 0, false, "integrated"}, {0x10DE, 8ULL << 30, false, "GeForce"}});
        fake = &testing::install_fake_nvenc();
    }
    void TearDown() override {
        testing::remove_fake_nvenc();
        set_adapter_system({});
    }

    // Returns an encoder with an open session. The sink is held by raw pointer, so callers declare
    // it before the encoder, which makes it outlive the encoder at the end of the test. A null
    // sink suits tests that start a session but encode nothing.
    std::unique_ptr<webrtc::VideoEncoder> started_encoder(int width, int height, webrtc::H264Level level,
                                                          testing::EncodedSink* sink) {
        auto format = webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline, level, "1");
        auto encoder = create_nvenc_h264_encoder(format);
        auto codec = testing::codec_settings(webrtc::kVideoCodecH264, width, height);
        if (sink != nullptr) encoder->RegisterEncodeCompleteCallback(sink);
        // ASSERT_EQ would not compile here because it returns without a value. After a failed
        // start the test therefore carries on with an encoder that has no session.
        EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
        return encoder;
    }

    // For tests that expect InitEncode to fail, or that need to call it themselves while
    // diagnostics are being captured.
    static std::unique_ptr<webrtc::VideoEncoder> unstarted_encoder() {
        return create_nvenc_h264_encoder(webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline,
                                                                  webrtc::H264Level::kLevel3_1, "1"));
    }

    // Keeps "unset" apart from "set but empty": null becomes nullopt, while "" stays an empty
    // string. Building a std::string straight from null would be undefined behaviour.
    static std::optional<std::string> text(const char* value) {
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

    ScopedEnv env;
    testing::FakeNvenc* fake = nullptr;
};

// Versions pack the major number above four bits of minor number: 11 * 16 + 1 = 177 is API 11.1,
// the lowest accepted, and 176 is 11.0. A null line means the probe must stay silent, as it does
// on a machine without an NVIDIA adapter.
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
        // The Radeon list is not undone inside the loop, so this row has to stay last. A row after
        // it would run without the GeForce that SetUp installed.
        if (!c.nvidia) testing::install_adapters({{0x1002, 1, false, "Radeon"}});
        // A new install drops the answer kept from the previous row. The fields below must be set
        // before the first availability call, since that call runs the probe.
        auto& runtime = testing::install_fake_nvenc();
        runtime.max_version = c.version;
        runtime.open_status = c.open;
        runtime.offers_h264 = c.h264;
        // Capture starts before the probe, because later calls use the kept answer and would have
        // nothing new to log.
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

// The second call still says true although the fake no longer offers H.264, which shows that the
// answer was not asked for again. Installing the fake anew forces a new probe, and that one sees
// the change.
TEST_F(NvencTest, ProbeIsKeptUntilTheRuntimeIsLoadedAgain) {
    EXPECT_TRUE(nvenc_h264_available());
    fake->offers_h264 = false;
    EXPECT_TRUE(nvenc_h264_available());
    testing::install_fake_nvenc().offers_h264 = false;
    EXPECT_FALSE(nvenc_h264_available());
}

// The last two hex digits of profile-level-id are the level times ten: 2a is 42, 28 is 40 and 1f
// is 31. The offer is capped at 4.2 even when 51 is reported, 41 goes down to 4.0, and a reported
// 0 gives 4.2 rather than no format.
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

// RTP time runs at 90 kHz, so steps of 3000 are 30 frames per second and the fifth frame carries
// 15000. No frame types are requested, so the keyframe at the start is the encoder's own choice.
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
    // Checks the last frame because it depends on the delta frames before it. The margin of 6
    // allows for lossy coding.
    EXPECT_NEAR(decoded[4].mean_luma, 200, 6);
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "NVIDIA NVENC H264 Encoder (GeForce)");
    EXPECT_TRUE(encoder->GetEncoderInfo().is_hardware_accelerated);
}

// The session level is the higher of what the format asks and what the frame needs. 1920x1080 is
// 120 * 68 = 8160 macroblocks, above the 3600 of level 3.1 but within the 8192 of 4.0, so 31
// becomes 40. A request for 5.1 is kept for a small frame. 320x180 ends at 31 although its 240
// macroblocks would fit a lower level, so 3.1 acts as a floor.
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

// In the results, -16 is an encoder failure that WebRTC may carry on from, and -13 asks it to
// switch to software. Five frames fail in total, but the success after the first two clears the
// count, so -13 comes on the third failure of the second run.
TEST_F(NvencTest, GivesUpOnTheThirdFailedFrameInARow) {
    testing::EncodedSink sink;
    auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, &sink);
    DiagnosticLines lines;
    std::vector<int> results;
    // The counter lives in the lambda, so timestamps keep rising over failed frames too, as they
    // would from a live source.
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

// A new rate counts as applied once the runtime accepts it. A refused rate leaves the old one in
// force, so the same request later is a real change and is sent again.
TEST_F(NvencTest, RateUpdatesReconfigureAndAFailedOneIsTriedAgain) {
    testing::EncodedSink sink;
    auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, &sink);
    auto rates = [](std::uint32_t bps) {
        webrtc::VideoBitrateAllocation allocation;
        allocation.SetBitrate(0, 0, bps);
        return webrtc::VideoEncoder::RateControlParameters(allocation, 30.0);
    };
    DiagnosticLines lines;
    // Drops whatever the start recorded, leaving just the changes made below.
    fake->reconfigured_bitrates.clear();
    encoder->SetRates(rates(500000));
    fake->fail_reconfigures = 1;
    encoder->SetRates(rates(300000));
    encoder->SetRates(rates(300000));  // tried again
    encoder->SetRates(rates(300000));  // now applied: nothing to do
    // Three calls ask for 300000 but it is listed once: the first was refused, the second
    // accepted, and the third found nothing to change.
    EXPECT_EQ(fake->reconfigured_bitrates, (std::vector<std::uint32_t>{500000, 300000}));
    EXPECT_TRUE(lines.contains("[oru-nvenc-rate] 800000 -> 500000 bps: NV_ENC_SUCCESS"));
    EXPECT_TRUE(lines.contains("[oru-nvenc-rate] 500000 -> 300000 bps: NV_ENC_ERR_INVALID_PARAM fake detail"));
    // The buffer holds 66 ms at the target rate: 300000 * 66 / 1000 = 19800 bits. It has to follow
    // the bitrate on each reconfigure, or a lower rate would keep the larger buffer of the old
    // one.
    EXPECT_EQ(fake->last_config.rcParams.vbvBufferSize, 300000U * 66 / 1000);
    EXPECT_EQ(fake->last_config.rcParams.maxBitRate, 300000U);

    // Paused by a zero rate, re-enabled with a keyframe.
    ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 3000), nullptr), 0);
    // This second frame is a delta frame, which shows that the later keyframe comes from the pause
    // and not from encoding keyframes throughout.
    ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 6000), nullptr), 0);
    encoder->SetRates(rates(0));
    EXPECT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 9000), nullptr), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
    // The same rate as before the pause, so resuming must be noticed even though the bitrate
    // itself ends up unchanged.
    encoder->SetRates(rates(300000));
    ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 12000), nullptr), 0);
    ASSERT_EQ(sink.outputs.size(), 3U);
    EXPECT_FALSE(sink.outputs[1].key);
    EXPECT_TRUE(sink.outputs[2].key);
}

// Covers parsing and clamping of the tuning variables. Preset takes upper or lower case, "9"
// clamps to P7, and "p" without a digit gives P1 rather than the unset default P2. Minimum QP 60
// clamps to 51, while 0 and -5 switch it off. Low latency needs exactly "ll"; "LL" and "ll " stay
// at ultra low. Multipass 7 clamps to full resolution and -1 to disabled, while empty or unset
// keeps the preset's mode.
TEST_F(NvencTest, TuningVariablesShapeTheSession) {
    struct Case {
        const char* preset;
        const char* min_qp;
        const char* tuning;
        const char* multipass;
        const GUID* preset_guid;
        std::uint32_t enable_min_qp;
        std::uint32_t min_qp_value;
        NV_ENC_TUNING_INFO tuning_info;
        NV_ENC_MULTI_PASS multipass_mode;  // the fake's preset says two passes at quarter resolution
    };
    const Case cases[] = {
        {"p5", "0", "ll", "2", &NV_ENC_PRESET_P5_GUID, 0, 0, NV_ENC_TUNING_INFO_LOW_LATENCY,
         NV_ENC_TWO_PASS_FULL_RESOLUTION},
        {"P5", "60", "LL", "7", &NV_ENC_PRESET_P5_GUID, 1, 51, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY,
         NV_ENC_TWO_PASS_FULL_RESOLUTION},
        {"9", "-5", "ll ", "-1", &NV_ENC_PRESET_P7_GUID, 0, 0, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY,
         NV_ENC_MULTI_PASS_DISABLED},
        {"p", "20", nullptr, "", &NV_ENC_PRESET_P1_GUID, 1, 20, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY,
         NV_ENC_TWO_PASS_QUARTER_RESOLUTION},
        {nullptr, nullptr, nullptr, nullptr, &NV_ENC_PRESET_P2_GUID, 1, 18, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY,
         NV_ENC_TWO_PASS_QUARTER_RESOLUTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset ? c.preset : "default");
        env.set("ORU_NVENC_PRESET", text(c.preset));
        env.set("ORU_NVENC_MIN_QP", text(c.min_qp));
        env.set("ORU_NVENC_TUNING", text(c.tuning));
        env.set("ORU_NVENC_MULTIPASS", text(c.multipass));
        // The fake is not installed again between rows, so this also shows that these four
        // variables are read at each start.
        auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, nullptr);
        EXPECT_EQ(std::memcmp(&fake->last_init.presetGUID, c.preset_guid, sizeof(GUID)), 0);
        EXPECT_EQ(fake->last_init.tuningInfo, c.tuning_info);
        EXPECT_EQ(fake->last_config.rcParams.multiPass, c.multipass_mode);
        EXPECT_EQ(fake->last_config.rcParams.enableMinQP, c.enable_min_qp);
        // The QP value is compared just where the limit is enabled; otherwise the enable flag
        // alone decides the row.
        if (c.enable_min_qp != 0) {
            EXPECT_EQ(fake->last_config.rcParams.minQP.qpIntra, c.min_qp_value);
        }
    }
}

// The hook variable is read once and kept. Clearing it does not help the second start, and the
// third succeeds because installing the fake makes the settings be read anew. The same encoder
// object serves all three, so a failed start must leave it fit to be started again.
TEST_F(NvencTest, TestHookFailsEveryStartUntilTheSettingsAreReadAgain) {
    env.set("ORU_NVENC_TEST_FAIL_INIT", "1");
    testing::install_fake_nvenc();  // forgets the once-per-process settings
    auto encoder = unstarted_encoder();
    auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
    DiagnosticLines lines;
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_TRUE(lines.contains("[oru-nvenc] InitEncode failed on purpose (test hook)"));
    env.set("ORU_NVENC_TEST_FAIL_INIT", std::nullopt);
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERROR);
    testing::install_fake_nvenc();
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
}

TEST_F(NvencTest, TraceLinesOnlyWhenTheVariableIsOne) {
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"2", false}, {"0", false}, {nullptr, false}};
    for (const auto& [value, traced] : cases) {
        SCOPED_TRACE(value ? value : "unset");
        env.set("ORU_NVENC_TRACE", text(value));
        testing::install_fake_nvenc();  // the variable is read once per process
        testing::EncodedSink sink;
        auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, &sink);
        // Created after the start, so the lines checked below come from the Encode call alone.
        DiagnosticLines lines;
        ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 3000), nullptr), WEBRTC_VIDEO_CODEC_OK);
        ASSERT_EQ(sink.outputs.size(), 1U);
        // The byte count ties the trace line to the frame the sink received. The text stops at
        // "qp=" because the test does not fix that value.
        const auto expected = fmt::format("bytes={} idr=1 qp=", sink.outputs[0].bytes.size());
        EXPECT_EQ(lines.contains("[oru-nvenc-trace] t="), traced);
        EXPECT_EQ(lines.contains(expected), traced) << ::testing::PrintToString(lines.lines);
        EXPECT_EQ(lines.contains("target_bps=800000 upload_us="), traced);
    }
}

// With just the Intel adapter present no device can be made, and 0x887A0002 is
// DXGI_ERROR_NOT_FOUND. The start has to stop there, before a session is opened.
TEST_F(NvencTest, NoDeviceOnAnNvidiaAdapterFailsTheStart) {
    testing::install_adapters({{0x8086, 0, false, "integrated"}});
    auto encoder = unstarted_encoder();
    auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
    DiagnosticLines lines;
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_TRUE(lines.contains("[oru-nvenc] no D3D11 device on an NVIDIA adapter: 0x887A0002"))
        << ::testing::PrintToString(lines.lines);
    EXPECT_EQ(fake->open_sessions, 0);
}

// Any value other than the exact lower-case word falls back to NVENC's own buffers, including a
// trailing space and an empty string.
TEST_F(NvencTest, InputVariableSelectsTexturesOnlyWhenExactlyTexture) {
    const std::pair<const char*, bool> cases[] = {{"texture", true}, {"Texture", false}, {"texture ", false},
                                                  {"buffer", false}, {"", false},        {nullptr, false}};
    for (const auto& [value, texture] : cases) {
        SCOPED_TRACE(value ? value : "unset");
        env.set("ORU_NVENC_INPUT", text(value));
        // The list keeps descriptions of textures from earlier starts and one fake serves all
        // rows, so it is cleared to count this start alone. The registered count needs no reset,
        // as the previous row's encoder is destroyed when its iteration ends.
        fake->textures.clear();
        DiagnosticLines lines;
        auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, nullptr);
        // Texture input makes two textures, one for the GPU and one for staging, but registers one
        // of them with NVENC.
        EXPECT_EQ(fake->textures.size(), texture ? 2U : 0U);
        EXPECT_EQ(fake->registered, texture ? 1 : 0);
        EXPECT_TRUE(lines.contains(texture ? "min QP 18, D3D11 texture input" : "min QP 18, NVENC buffer input"))
            << ::testing::PrintToString(lines.lines);
    }
}

// A frame is written by the CPU into the staging texture, copied to the GPU texture, and that one
// is mapped for the encoder. The tests below rely on the creation order, GPU texture first.
TEST_F(NvencTest, TextureInputWritesTheStagingTextureAndEncodesTheMappedGpuTexture) {
    env.set("ORU_NVENC_INPUT", "texture");
    testing::EncodedSink sink;
    auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, &sink);

    ASSERT_EQ(fake->textures.size(), 2U);
    const auto& gpu = fake->textures[0];
    const auto& staging = fake->textures[1];
    for (const auto& desc : fake->textures) {
        EXPECT_EQ(desc.width, 320U);
        EXPECT_EQ(desc.height, 180U);
        EXPECT_EQ(desc.format, d3d11::kFormatNv12);
        EXPECT_EQ(desc.mip_levels, 1U);
        EXPECT_EQ(desc.array_size, 1U);
        EXPECT_EQ(desc.sample_count, 1U);
    }
    // Direct3D 11 splits the roles: a default texture can be bound but is not written by the CPU
    // here, while a staging texture takes CPU writes and may have no bind flags. Both have to
    // match in size and format for the copy.
    EXPECT_EQ(gpu.usage, d3d11::Usage::default_usage);
    EXPECT_EQ(gpu.bind_flags, d3d11::kBindRenderTarget);
    EXPECT_EQ(gpu.cpu_access_flags, 0U);
    EXPECT_EQ(staging.usage, d3d11::Usage::staging);
    EXPECT_EQ(staging.bind_flags, 0U);
    EXPECT_EQ(staging.cpu_access_flags, d3d11::kCpuAccessWrite);
    EXPECT_EQ(fake->last_register.resourceType, NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX);
    EXPECT_EQ(fake->last_register.width, 320U);
    EXPECT_EQ(fake->last_register.height, 180U);
    // NVENC expects pitch 0 when a DirectX texture is registered, since the driver knows the
    // layout of the texture itself.
    EXPECT_EQ(fake->last_register.pitch, 0U);
    EXPECT_EQ(fake->last_register.bufferFormat, NV_ENC_BUFFER_FORMAT_NV12);
    EXPECT_EQ(fake->last_register.bufferUsage, NV_ENC_INPUT_IMAGE);

    // Levels that change per frame show each frame went through both textures, and the
    // decoded level shows the planes sat at the staging texture's own row pitch.
    const std::uint8_t levels[] = {200, 60, 140};
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, levels[i], 3000 * (i + 1)), nullptr),
                  WEBRTC_VIDEO_CODEC_OK);
        EXPECT_EQ(fake->mapped, 0);  // handed back after each frame
        EXPECT_EQ(fake->last_picture.inputPitch, 320U);
        EXPECT_EQ(fake->last_picture.bufferFmt, NV_ENC_BUFFER_FORMAT_NV12);
    }
    EXPECT_FALSE(fake->misused);
    auto decoder = webrtc::H264Decoder::Create();
    auto decoded = testing::decode_all(*decoder, webrtc::kVideoCodecH264, sink.outputs);
    ASSERT_EQ(decoded.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(decoded[i].mean_luma, levels[i], 8) << i;
    EXPECT_TRUE(sink.outputs[0].key);

    // The encoder object is still alive here, so the zero counts below are the work of Release and
    // not of the destructor. Encoding afterwards has to report an uninitialised encoder instead of
    // touching the closed session.
    EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(fake->registered, 0);
    EXPECT_EQ(fake->live_textures, 0);
    EXPECT_EQ(fake->open_sessions, 0);
    EXPECT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 12000), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

// Starts a running encoder a second time without Release in between. InitEncode must tear down the
// old session itself, or the open session count would be 2 and the old textures would stay alive.
TEST_F(NvencTest, EachStartReadsTheInputKindAgain) {
    env.set("ORU_NVENC_INPUT", "texture");
    testing::EncodedSink sink;
    auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, &sink);
    ASSERT_EQ(fake->registered, 1);
    env.set("ORU_NVENC_INPUT", "buffer");
    auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
    ASSERT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
    // The first session's textures went with it.
    EXPECT_EQ(fake->registered, 0);
    EXPECT_EQ(fake->live_textures, 0);
    EXPECT_EQ(fake->open_sessions, 1);
    ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 3000), nullptr), WEBRTC_VIDEO_CODEC_OK);
    // This is a history of textures made, so it stays at 2 from the first session, while
    // live_textures above counts those that still exist.
    EXPECT_EQ(fake->textures.size(), 2U);  // none made for the second session
    EXPECT_EQ(fake->registered, 0);
    // The callback was registered once, before the first start, and still receives frames after
    // the second.
    ASSERT_EQ(sink.outputs.size(), 1U);
}

// Each row stops the start one step further on, so there is more to undo: no texture yet, then the
// GPU texture, then both textures with the session open. refuse_texture is the index of the
// texture to refuse, and -1 refuses none. The codes are E_INVALIDARG (0x80070057) and E_NOTIMPL
// (0x80004001).
TEST_F(NvencTest, ATextureStartThatFailsLeavesNothingBehind) {
    struct Case {
        const char* name;
        int refuse_texture;
        NVENCSTATUS register_status;
        bool machine_layer;
        const char* line;
    };
    const Case cases[] = {
        {"gpu texture refused", 0, NV_ENC_SUCCESS, false, "[oru-nvenc] NV12 texture 320x180 failed: 0x80070057"},
        {"staging texture refused", 1, NV_ENC_SUCCESS, false, "[oru-nvenc] NV12 texture 320x180 failed: 0x80070057"},
        {"register refused", -1, NV_ENC_ERR_RESOURCE_REGISTER_FAILED, false,
         "[oru-nvenc] register texture failed: NV_ENC_ERR_RESOURCE_REGISTER_FAILED fake detail"},
        // This machine has no Direct3D: texture input cannot start, and the chain uses software.
        {"no direct3d", -1, NV_ENC_SUCCESS, true, "[oru-nvenc] NV12 texture 320x180 failed: 0x80004001"},
    };
    env.set("ORU_NVENC_INPUT", "texture");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& runtime = testing::install_fake_nvenc();
        runtime.refuse_texture = c.refuse_texture;
        runtime.register_status = c.register_status;
        if (c.machine_layer) d3d11::set_layer({});
        testing::EncodedSink sink;
        auto encoder = unstarted_encoder();
        // With a sink in place, the uninitialised result from Encode below is due to the failed
        // start and not to a missing callback.
        encoder->RegisterEncodeCompleteCallback(&sink);
        auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
        DiagnosticLines lines;
        EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERROR);
        EXPECT_TRUE(lines.contains(c.line)) << ::testing::PrintToString(lines.lines);
        // A failed start must not also log the line that announces a running encoder.
        EXPECT_FALSE(lines.contains("H.264 encoder on"));
        EXPECT_EQ(runtime.open_sessions, 0);
        EXPECT_EQ(runtime.registered, 0);
        EXPECT_EQ(runtime.live_textures, 0);
        EXPECT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 3000), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    }
}

// Failures of the staging map, the NVENC map and the encode share one count, so three different
// causes in a row give -13 on the third. The encoder remains usable after that: the fourth frame
// succeeds and clears the count, which is why the fifth gives -16 and not -13.
TEST_F(NvencTest, TextureUploadFailuresCountTowardsTheSoftwareFallback) {
    env.set("ORU_NVENC_INPUT", "texture");
    testing::EncodedSink sink;
    auto encoder = started_encoder(320, 180, webrtc::H264Level::kLevel3_1, &sink);
    DiagnosticLines lines;
    auto frame = [n = 0U]() mutable { return testing::grey_frame(320, 180, 90, 3000 * ++n); };
    std::vector<int> results;
    // Each fail field is a number of calls to refuse, so setting it to 1 spoils just the next
    // frame.
    fake->fail_staging_maps = 1;
    results.push_back(encoder->Encode(frame(), nullptr));
    fake->fail_maps = 1;
    results.push_back(encoder->Encode(frame(), nullptr));
    // The map itself was refused here, so there is nothing to hand back, and an unmap without a
    // map would be wrong too.
    EXPECT_EQ(fake->mapped, 0);
    // An encode that fails after the texture was mapped still hands it back.
    fake->fail_encodes = 1;
    results.push_back(encoder->Encode(frame(), nullptr));
    EXPECT_EQ(fake->mapped, 0);
    results.push_back(encoder->Encode(frame(), nullptr));
    fake->fail_maps = 1;
    results.push_back(encoder->Encode(frame(), nullptr));  // the count started again
    EXPECT_EQ(results, (std::vector<int>{-16, -16, -13, 0, -16}));
    EXPECT_TRUE(lines.contains("[oru-nvenc] staging map failed: 0x8007000E")) << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(lines.contains("[oru-nvenc] map texture failed: NV_ENC_ERR_MAP_FAILED fake detail"));
    EXPECT_TRUE(lines.contains("[oru-nvenc] 3 failed frames in a row; software fallback"));
    EXPECT_FALSE(fake->misused);
    // The first frame's keyframe stayed pending through the failures.
    ASSERT_EQ(sink.outputs.size(), 1U);
    EXPECT_TRUE(sink.outputs[0].key);
}

// Needs neither the fixture nor the fake, as it maps a number to text. A code without a known name
// keeps its number, as 26 does, so a log line still identifies a status added by a newer runtime.
TEST(NvencStatusName, NamesKnownCodesAndNumbersOthers) {
    EXPECT_EQ(nvenc_status_name(0), "NV_ENC_SUCCESS");
    EXPECT_EQ(nvenc_status_name(10), "NV_ENC_ERR_OUT_OF_MEMORY");
    EXPECT_EQ(nvenc_status_name(25), "NV_ENC_ERR_RESOURCE_NOT_MAPPED");
    EXPECT_EQ(nvenc_status_name(26), "NV_ENC_ERR_26");
}

}  // namespace
}  // namespace oru::video_codecs

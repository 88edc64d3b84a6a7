/*
 * Checks how the H.264 encoder families are ordered, which formats the factory offers, and how a
 * running stream moves from a hardware encoder to the next one. The ordering tests use stub
 * families with chosen probe results; the chain tests run the NVENC, AMF and Media Foundation code
 * over fake runtimes that can be told to fail. Environment variables, the minimum frame size, the
 * adapters and the fakes are shared by the whole process, so the fixtures set them before a
 * factory is built and clean up afterwards.
 */
#include "oru/video_codecs/encoder_factory.hpp"

#include <gtest/gtest.h>

#include "api/video_codecs/h264_profile_level_id.h"
#include "fake_amf.hpp"
#include "fake_mf.hpp"
#include "fake_nvenc.hpp"
#include "h264_check.hpp"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "oru/video_codecs/encoded_frame_buffer.hpp"
#include "oru/video_codecs/nvenc.hpp"
#include "rtc_base/logging.h"
#include "test_env.hpp"

namespace oru::video_codecs {
namespace {

using testing::DiagnosticLines;
using testing::ScopedEnv;

// Only the level varies between the formats made here, which lets a test tell by the level which
// family a format came from.
webrtc::SdpVideoFormat h264_format(webrtc::H264Level level) {
    return webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline, level, "1");
}

// A hardware family that offers one H.264 format and whose encoders refuse to start.
class StubFamilyFactory final : public webrtc::VideoEncoderFactory {
public:
    explicit StubFamilyFactory(webrtc::H264Level level) : format_(h264_format(level)) {}
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {format_}; }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override {
        return webrtc::H264Encoder::Create(cricket::VideoCodec(format_));
    }

private:
    webrtc::SdpVideoFormat format_;
};

// The cases below fill this by position: {true, false, true} means NVENC and MF usable, AMF not,
// and no NVIDIA adapter. The vector behind probed is not owned and must outlive the families built
// from it, since their probes append to it.
struct Probes {
    bool nvenc = false, amf = false, mf = false, nvidia = false;
    std::vector<std::string>* probed = nullptr;
};

HardwareFamilies families(Probes probes) {
    HardwareFamilies f;
    // The inner lambdas capture by value because they run after families() has returned; only the
    // vector behind probed is shared with the test. The name is recorded before the result is
    // returned, so a family that turns out unusable still counts as probed.
    auto family = [probes](const char* name, bool usable, webrtc::H264Level level) {
        HardwareFamily one;
        one.available = [probes, name, usable] {
            if (probes.probed) probes.probed->push_back(name);
            return usable;
        };
        one.make_factory = [level] { return std::make_unique<StubFamilyFactory>(level); };
        return one;
    };
    f.nvenc = family("nvenc", probes.nvenc, webrtc::H264Level::kLevel4_2);
    f.amf = family("amf", probes.amf, webrtc::H264Level::kLevel4);
    f.mf = family("mf", probes.mf, webrtc::H264Level::kLevel3_1);
    f.has_vendor = [probes](std::uint32_t vendor) { return vendor == kVendorNvidia && probes.nvidia; };
    return f;
}

class EncoderFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"ORU_ENCODER", "ORU_MF_ENCODER", "ORU_HW_MIN_PIXELS", "DERUVUR_PREFERRED_HW_ENCODER"}) {
            env.set(name, std::nullopt);
        }
        // Comes after the variables are cleared, so that a minimum left over from an earlier test
        // does not decide which encoder this one gets.
        reset_hardware_min_pixels();
    }
    void TearDown() override { reset_hardware_min_pixels(); }
    ScopedEnv env;
};

TEST_F(EncoderFactoryTest, OrdersTheUsableFamilies) {
    struct Case {
        const char* encoder;
        const char* mf_encoder;
        Probes probes;
        const char* line;
        std::vector<std::string> probed;
    };
    const std::vector<std::string> all = {"nvenc", "amf", "mf"};
    // Without a named encoder all three families are probed, and NVENC leads when usable. AMF goes
    // before MF unless NVENC is usable or an NVIDIA adapter is present, in which case MF goes
    // first. A set ORU_MF_ENCODER moves MF to the front. ORU_ENCODER ignores case and limits
    // probing to the family it names, but must match exactly otherwise: " nvenc" and "nvenc2" are
    // treated as if nothing had been named. Naming software probes nothing.
    const Case cases[] = {
        {nullptr, nullptr, {true, false, true}, "NVENC, MF, software", all},
        {nullptr, "intel", {true, false, true}, "MF, NVENC, software", all},
        {nullptr, nullptr, {false, true, true, false}, "AMF, MF, software", all},
        {nullptr, nullptr, {false, true, true, true}, "MF, AMF, software", all},
        {nullptr, nullptr, {true, true, true}, "NVENC, MF, AMF, software", all},
        {nullptr, nullptr, {}, "software", all},
        {"software", nullptr, {true, true, true}, "software (ORU_ENCODER=software)", {}},
        {"AMF", nullptr, {true, true, true}, "AMF, software", {"amf"}},
        {"Mf", nullptr, {true, true, true}, "MF, software", {"mf"}},
        {" nvenc", nullptr, {true, true, true}, "NVENC, MF, AMF, software", all},
        {"nvenc2", nullptr, {false, true, false}, "AMF, software", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        env.set("ORU_ENCODER", c.encoder ? std::optional<std::string>(c.encoder) : std::nullopt);
        env.set("ORU_MF_ENCODER", c.mf_encoder ? std::optional<std::string>(c.mf_encoder) : std::nullopt);
        std::vector<std::string> probed;
        Probes probes = c.probes;
        probes.probed = &probed;
        DiagnosticLines lines;
        auto list = build_hardware_encoder_list(families(probes));
        // Comparing the whole vector also proves that the order is reported once and that nothing
        // else is logged.
        EXPECT_EQ(lines.lines, (std::vector<std::string>{std::string("[oru] H.264 encoders: ") + c.line}));
        EXPECT_EQ(probed, c.probed);
        // With no hardware family left the list is null rather than empty. The prefix test covers
        // both the plain "software" line and the one that names ORU_ENCODER.
        EXPECT_EQ(list == nullptr, std::string(c.line).starts_with("software"));
    }
}

TEST_F(EncoderFactoryTest, HardwareFormatsAreOfferedAfterTheSoftwareOnesAndTagged) {
    VideoEncoderFactory factory(families({true, true, true}), nullptr);
    const auto formats = factory.GetSupportedFormats();
    const auto software = make_software_encoder_factory()->GetSupportedFormats();
    // Each of the three usable families adds its one format, and these are not merged with the
    // software H.264 formats although only the level may differ. The first of them has level 4.2
    // because NVENC leads the order.
    ASSERT_EQ(formats.size(), software.size() + 3);
    EXPECT_EQ(formats[software.size()], h264_format(webrtc::H264Level::kLevel4_2));
    bool has_av1 = false;
    for (const auto& format : software) has_av1 = has_av1 || format.name == "AV1";
    EXPECT_TRUE(has_av1);

    // The order is the reverse of the supported formats: hardware comes first and software last,
    // each tagged with its backend.
    const auto implementations = factory.GetImplementations();
    EXPECT_EQ(implementations.front(),
              with_encoder_backend(h264_format(webrtc::H264Level::kLevel4_2), VideoEncoderBackend::hardware));
    EXPECT_EQ(implementations.back().parameters.at(std::string(kEncoderBackendKey)), "software");

    auto support = factory.QueryCodecSupport(h264_format(webrtc::H264Level::kLevel3_1), absl::nullopt);
    EXPECT_TRUE(support.is_supported);
    EXPECT_FALSE(support.is_power_efficient);  // the software template answers first
    // The same format with the hardware tag passes over the software answer, so the result now
    // reports power efficiency.
    support = factory.QueryCodecSupport(
        with_encoder_backend(h264_format(webrtc::H264Level::kLevel3_1), VideoEncoderBackend::hardware), absl::nullopt);
    EXPECT_TRUE(support.is_supported && support.is_power_efficient);
}

// Frames small enough for the gate and a chain NVENC -> software over the fake runtime.
class ChainTest : public EncoderFactoryTest {
protected:
    // The base fixture runs first because it clears the environment; the adapter and the fake
    // runtime must then be in place before chain() builds a factory that probes them.
    void SetUp() override {
        EncoderFactoryTest::SetUp();
        testing::install_adapters({{0x10DE, 1, false, "GeForce"}});
        fake = &testing::install_fake_nvenc();
    }
    void TearDown() override {
        testing::remove_fake_nvenc();
        set_adapter_system({});
        EncoderFactoryTest::TearDown();
    }

    // Only the NVENC family is filled in, so the hardware part of the chain has at most one entry.
    // The factory stays in the fixture, which keeps it alive while a test uses the returned
    // encoder and lets the test ask it for another.
    std::unique_ptr<webrtc::VideoEncoder> chain(std::optional<VideoEncoderBackend> backend = std::nullopt) {
        HardwareFamilies f;
        f.nvenc.available = nvenc_h264_available;
        f.nvenc.make_factory = [] { return std::make_unique<NvencVideoEncoderFactory>(); };
        factory = std::make_unique<VideoEncoderFactory>(f, nullptr);
        auto format = h264_format(webrtc::H264Level::kLevel3_1);
        if (backend) format = with_encoder_backend(format, *backend);
        return factory->CreateVideoEncoder(format);
    }

    // The callback is registered before initialization so that no output can be lost. The result
    // of InitEncode is handed back unchecked, because some tests need to see it.
    int start(webrtc::VideoEncoder& encoder, int width, int height) {
        encoder.RegisterEncodeCompleteCallback(&sink);
        auto codec = testing::codec_settings(webrtc::kVideoCodecH264, width, height);
        return encoder.InitEncode(&codec, testing::encoder_settings());
    }

    testing::FakeNvenc* fake = nullptr;
    std::unique_ptr<VideoEncoderFactory> factory;
    testing::EncodedSink sink;
};

TEST_F(ChainTest, FramesBelowTheMinimumGoToTheNextEncoder) {
    struct Case {
        const char* min_pixels;
        int width, height;
        bool hardware;
    };
    // With the variable unset, 960x540 (518400 pixels) stays on hardware and 960x539 (517440) does
    // not. The limit itself is allowed: 320x180 is exactly 57600. For "abc" a small frame still
    // reaches hardware, as with "0", while "-5" turns 640x480 away just as the default does.
    const Case cases[] = {{nullptr, 960, 540, true}, {nullptr, 960, 539, false}, {nullptr, 640, 480, false},
                          {"0", 320, 180, true},     {"abc", 320, 180, true},    {"-5", 640, 480, false},
                          {"57600", 320, 180, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                     (c.min_pixels ? c.min_pixels : ""));
        env.set("ORU_HW_MIN_PIXELS", c.min_pixels ? std::optional<std::string>(c.min_pixels) : std::nullopt);
        // Needed after each change of the variable, or this case could run with the minimum of the
        // one before.
        reset_hardware_min_pixels();
        auto encoder = chain();
        ASSERT_NE(encoder, nullptr);
        DiagnosticLines lines;
        ASSERT_EQ(start(*encoder, c.width, c.height), WEBRTC_VIDEO_CODEC_OK);
        const auto name = encoder->GetEncoderInfo().implementation_name;
        EXPECT_EQ(name.find("NVENC") != std::string::npos, c.hardware) << name;
        // The notice has to appear exactly when the frame size pushed the stream to software, and
        // must be absent when hardware took it.
        EXPECT_EQ(lines.contains("is below the hardware encoders' minimum; using the next encoder"), !c.hardware);
        encoder->Release();
    }
}

TEST_F(ChainTest, ThirdFailedFrameHandsOverToSoftwareAndTheStreamStillDecodes) {
    env.set("ORU_HW_MIN_PIXELS", "0");
    auto encoder = chain();
    ASSERT_EQ(start(*encoder, 320, 180), WEBRTC_VIDEO_CODEC_OK);
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, 800000);
    encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
    EXPECT_NE(encoder->GetEncoderInfo().implementation_name.find("NVENC"), std::string::npos);
    std::vector<int> results;
    std::uint32_t rtp = 0;
    // The timestamp is captured by reference and advances before each call, so failed frames use
    // up a timestamp too and no two frames share one.
    auto next = [&] { return encoder->Encode(testing::grey_frame(320, 180, 150, rtp += 3000), nullptr); };
    results.push_back(next());
    results.push_back(next());
    // The next three hardware encodes fail. The first two failures are returned to the caller and
    // those frames are lost; on the third the software encoder takes over and encodes that same
    // frame, so the call returns 0. Seven calls less two lost frames leave five outputs, and
    // outputs[2] is the first from software.
    fake->fail_encodes = 3;
    for (int i = 0; i < 5; ++i) results.push_back(next());
    EXPECT_EQ(results, (std::vector<int>{0, 0, -16, -16, 0, 0, 0}));
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name.find("NVENC"), std::string::npos);
    ASSERT_EQ(sink.outputs.size(), 5U);
    EXPECT_TRUE(sink.outputs[2].key);  // the software encoder starts with a keyframe
    // One decoder takes all five outputs, so it crosses from the NVENC frames to the software ones
    // without a restart. That works only because the new encoder opens with a keyframe: a delta
    // frame would refer to pictures it never produced.
    auto decoder = webrtc::H264Decoder::Create();
    auto decoded = testing::decode_all(*decoder, webrtc::kVideoCodecH264, sink.outputs);
    ASSERT_EQ(decoded.size(), 5U);
    EXPECT_NEAR(decoded.back().mean_luma, 150, 6);
    encoder->Release();
}

TEST_F(ChainTest, SoftwarePinNeverReachesHardware) {
    env.set("ORU_HW_MIN_PIXELS", "0");
    auto encoder = chain(VideoEncoderBackend::software);
    ASSERT_NE(encoder, nullptr);
    ASSERT_EQ(start(*encoder, 320, 180), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name.find("NVENC"), std::string::npos);
    // The size gate is open here, so the absence of a session is due to the pin and not to the
    // small frame.
    EXPECT_EQ(fake->open_sessions, 0);
    encoder->Release();
}

TEST_F(ChainTest, PreEncodedFramesAreDroppedByRealEncoders) {
    env.set("ORU_HW_MIN_PIXELS", "0");
    auto encoder = chain();
    ASSERT_EQ(start(*encoder, 320, 180), WEBRTC_VIDEO_CODEC_OK);
    // A start code and a single NAL header byte of type 5 (0x65 & 31), an IDR slice. There is no
    // picture data behind it, which is enough because no encoder here is expected to read it.
    const std::uint8_t idr[] = {0, 0, 0, 1, 0x65};
    auto buffer = rtc::make_ref_counted<EncodedVideoFrameBuffer>(
        EncodedVideoCodec::h264, EncodedFrameKind::key, webrtc::EncodedImageBuffer::Create(idr, sizeof idr), 320, 180);
    auto frame = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(90).build();
    // Dropping the frame is not reported as an error, so the handover, which counts failed frames,
    // is not set off by it.
    EXPECT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(sink.outputs.empty());
    encoder->Release();
    // With nothing to pass them through, a pre-encoded request gets no encoder at all.
    auto pinned = factory->CreateVideoEncoder(
        with_encoder_backend(h264_format(webrtc::H264Level::kLevel3_1), VideoEncoderBackend::preencoded));
    // Creation still returns an object; the refusal shows only when InitEncode is called.
    ASSERT_NE(pinned, nullptr);
    auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
    // The count is compared with a snapshot rather than with zero, so the check does not depend on
    // what the first encoder left behind.
    const int sessions = fake->open_sessions;
    EXPECT_NE(pinned->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(fake->open_sessions, sessions);
    pinned->Release();
}

// A pass-through factory that serves H265 and AV1 as HEVC and av1.
class StubPassthrough final : public webrtc::VideoEncoderFactory {
public:
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        return {webrtc::SdpVideoFormat("HEVC"), webrtc::SdpVideoFormat("av1"), webrtc::SdpVideoFormat("VP8")};
    }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
        // Records what the factory was asked for before refusing, so the test can inspect requests
        // that produced no encoder.
        requested.push_back(format);
        return nullptr;
    }
    std::vector<webrtc::SdpVideoFormat> requested;
};

TEST_F(EncoderFactoryTest, PassThroughFormatsNeedARealEncoderOfTheCodec) {
    auto passthrough = std::make_unique<StubPassthrough>();
    // Taken before the move, since the unique_ptr is empty afterwards. The pointer stays valid
    // while the factory, which now owns the stub, is alive.
    auto* stub = passthrough.get();
    VideoEncoderFactory factory(families({}), std::move(passthrough));
    std::vector<std::string> names;
    for (const auto& format : factory.GetSupportedFormats()) names.push_back(format.name);
    // The pass-through's "av1" is accepted because the software encoders offer "AV1" and codec
    // names match without regard to case. It keeps its own spelling, which lets the test tell the
    // two entries apart.
    EXPECT_EQ(std::count(names.begin(), names.end(), "av1"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "HEVC"), 0);  // no real H.265 encoder
    for (const auto& format : factory.GetImplementations()) EXPECT_NE(format.name, "av1");

    auto encoder = factory.CreateVideoEncoder(
        with_encoder_backend(webrtc::SdpVideoFormat("AV1"), VideoEncoderBackend::preencoded));
    ASSERT_NE(encoder, nullptr);
    auto codec = testing::codec_settings(webrtc::kVideoCodecAV1, 320, 180);
    // The pass-through makes nothing here, and a pre-encoded request never falls back to libaom.
    EXPECT_NE(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_FALSE(stub->requested.empty());
    for (const auto& format : stub->requested) {
        EXPECT_EQ(format, webrtc::SdpVideoFormat("AV1"));  // the parameter never reaches a factory
    }
    encoder->Release();
    EXPECT_TRUE(codec_names_match("h265", "HEVC"));
    EXPECT_TRUE(codec_names_match("HEVC", "H265"));
    EXPECT_FALSE(codec_names_match("H264", "H265"));
    EXPECT_TRUE(codec_names_match("h264", "H264"));
}

// The system's families over the fake AMF runtime and the fake Media Foundation platform:
// AMF hands over to software on its third failed frame; a Media Foundation transform that
// cannot start hands over at once.
class SystemChainTest : public EncoderFactoryTest {
protected:
    void SetUp() override {
        EncoderFactoryTest::SetUp();
        env.set("ORU_HW_MIN_PIXELS", "0");
        env.set("ORU_MF_DROP_MS", "0");
        reset_hardware_min_pixels();
        testing::install_adapters({{0x1002, 1, false, "Radeon"}});
        amf = &testing::install_fake_amf();
        mf = &testing::install_fake_mf();
    }
    // The encoder goes first, then its factory, and only then the fakes they run on. The null
    // check matters when a test stopped before an encoder was made.
    void TearDown() override {
        if (encoder) encoder->Release();  // the library's adapters must be released before they go
        encoder.reset();
        factory.reset();
        testing::remove_fake_amf();
        testing::remove_fake_mf();
        set_adapter_system({});
        EncoderFactoryTest::TearDown();
    }

    // Returns -100 when no encoder was made, so the caller's assertion fails instead of a null
    // pointer being used. The factory is replaced before the encoder, so a test that starts twice
    // first releases and resets the old encoder. Building a new factory also lets the second start
    // see changes made to the fakes.
    int start() {
        factory = std::make_unique<VideoEncoderFactory>(system_hardware_families(), nullptr);
        encoder = factory->CreateVideoEncoder(h264_format(webrtc::H264Level::kLevel3_1));
        if (!encoder) return -100;
        encoder->RegisterEncodeCompleteCallback(&sink);
        auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
        return encoder->InitEncode(&codec, testing::encoder_settings());
    }

    std::string name() const { return encoder->GetEncoderInfo().implementation_name; }

    testing::FakeAmf* amf = nullptr;
    testing::FakeMf* mf = nullptr;
    std::unique_ptr<VideoEncoderFactory> factory;
    std::unique_ptr<webrtc::VideoEncoder> encoder;
    testing::EncodedSink sink;
};

TEST_F(SystemChainTest, AmfHandsOverToSoftwareOnTheThirdFailedFrame) {
    // With no transforms in the fake, Media Foundation drops out of the order and AMF is followed
    // directly by software.
    mf->transforms.clear();
    DiagnosticLines lines;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(lines.contains("[oru] H.264 encoders: AMF, software"));
    EXPECT_NE(name().find("AMD AMF"), std::string::npos) << name();
    std::uint32_t rtp = 0;
    auto next = [&] { return encoder->Encode(testing::grey_frame(320, 180, 140, rtp += 3000), nullptr); };
    // Calls inside a braced list run from left to right, so the two frames are encoded in
    // timestamp order.
    std::vector<int> results = {next(), next()};
    // As in the NVENC chain, two failures are returned and the third is absorbed by software: six
    // calls give four outputs.
    amf->fail_submits = 3;
    for (int i = 0; i < 4; ++i) results.push_back(next());
    EXPECT_EQ(results, (std::vector<int>{0, 0, -16, -16, 0, 0}));
    EXPECT_EQ(name().find("AMD AMF"), std::string::npos) << name();
    ASSERT_EQ(sink.outputs.size(), 4U);
    auto decoder = webrtc::H264Decoder::Create();
    EXPECT_EQ(testing::decode_all(*decoder, webrtc::kVideoCodecH264, sink.outputs).size(), 4U);
}

TEST_F(SystemChainTest, MediaFoundationComesFirstWhenNamedAndATransformThatCannotStartHandsOver) {
    // Any usable AMF would otherwise come before Media Foundation here, as the installed adapter
    // is not an NVIDIA one.
    env.set("ORU_MF_ENCODER", "fake");
    DiagnosticLines lines;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(lines.contains("[oru] H.264 encoders: MF, AMF, software"));
    EXPECT_NE(name().find("MediaFoundation"), std::string::npos) << name();
    encoder->Release();
    encoder.reset();
    // The transform is there for the probe but refuses to start for the encoder: AMF next.
    mf->transforms = {{.codec_api = false}};
    // The transform's refusal stays inside the chain: initialization as a whole still succeeds
    // because AMF accepts the same settings.
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_NE(name().find("AMD AMF"), std::string::npos) << name();
    EXPECT_EQ(encoder->Encode(testing::grey_frame(320, 180, 90, 3000), nullptr), WEBRTC_VIDEO_CODEC_OK);
    // The sink is shared by both starts, but no frame was encoded after the first, so the single
    // output comes from AMF.
    EXPECT_EQ(sink.outputs.size(), 1U);
}

}  // namespace
}  // namespace oru::video_codecs

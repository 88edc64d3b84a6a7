/*
 * Drives the AMF H.264 encoder, its probe and its factory against a fake AMF runtime and a made-up
 * adapter list, so no AMD hardware is needed. The fixture installs the fakes before each test; a
 * test sets switches on the fake, runs the encoder, and reads back the properties, submit counts
 * and forced IDR flags the fake recorded. Encoded frames collect in a sink and can be decoded to
 * prove that they hold real pictures. Environment settings are read once per process, so a test
 * sets them first, then calls reload, then start.
 */
#include "oru/video_codecs/amf.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/video/video_bitrate_allocation.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "fake_amf.hpp"
#include "h264_check.hpp"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "test_env.hpp"

namespace oru::video_codecs {
namespace {

using testing::DiagnosticLines;
using testing::ScopedEnv;

// A clock that moves only when the encoder waits (half a millisecond a wait) or a test says so.
struct ManualClock {
    // Both functions capture this object's address, so it has to stay in place until the
    // destructor takes them out again.
    ManualClock() {
        set_encoder_clock({[this] { return now_us; },
                           [this] {
                               // The encoder's 500 ms limit therefore takes exactly 1000 waits, a
                               // number the timeout tests rely on.
                               now_us += 500;
                               ++waits;
                           }});
    }
    ~ManualClock() { set_encoder_clock({}); }
    // One billion microseconds is 1000000 ms, the time the trace test expects to see printed.
    std::int64_t now_us = 1'000'000'000;
    int waits = 0;
};

class AmfTest : public ::testing::Test {
protected:
    // The variables are cleared before the fake is installed, because installing it makes the
    // encoder read its settings again. In the other order, values from the developer's shell could
    // decide the results.
    void SetUp() override {
        for (const char* name :
             {"ORU_AMF_MIN_QP", "ORU_AMF_MAX_QP", "ORU_AMF_PRESET", "ORU_AMF_MAX_PENDING", "ORU_AMF_DROP_MS",
              "ORU_AMF_TRACE", "ORU_AMF_TEST_FAIL_INIT", "ORU_AMF_ADAPTER", "ORU_MF_GOP", "ORU_MF_VBV_MS"}) {
            env.set(name, std::nullopt);
        }
        // The AMD adapter (vendor 0x1002) comes second, so finding "Radeon" in a name or a line
        // shows that it was picked by vendor and not by position.
        testing::install_adapters({{0x8086, 0, false, "integrated"}, {0x1002, 8ULL << 30, false, "Radeon"}});
        fake = &testing::install_fake_amf();
    }
    void TearDown() override {
        // The encoder gives up its AMF objects when destroyed, so it must go before the live
        // objects are counted and before the fake is removed.
        encoder.reset();
        EXPECT_EQ(fake->live_objects, 0) << "AMF objects left unreleased";
        testing::remove_fake_amf();
        set_adapter_system({});
    }

    // Settings read once per process are read again after this.
    void reload() { testing::install_fake_amf(); }

    // Returns what InitEncode answered, so tests can expect failures too. The format is fixed at
    // constrained baseline, level 3.1, packetization mode 1, whatever size or bitrate is asked
    // for.
    int start(int width = 320, int height = 180, unsigned kbps = 800) {
        auto format = webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline,
                                               webrtc::H264Level::kLevel3_1, "1");
        encoder = create_amf_h264_encoder(format);
        auto codec = testing::codec_settings(webrtc::kVideoCodecH264, width, height, kbps);
        encoder->RegisterEncodeCompleteCallback(&sink);
        return encoder->InitEncode(&codec, testing::encoder_settings());
    }

    // The timestamp moves on by 3000 per call, one frame of a 90 kHz clock at 30 frames a second,
    // so call number n carries 3000 times n. It moves on failed calls as well, which lets tests
    // tell whose output arrived.
    int encode(std::uint8_t luma = 120, const std::vector<webrtc::VideoFrameType>* types = nullptr) {
        return encoder->Encode(testing::grey_frame(320, 180, luma, rtp += 3000), types);
    }

    // The whole rate sits in spatial layer 0, temporal layer 0, at a fixed 30 frames a second.
    void set_rate(std::uint32_t bps) {
        webrtc::VideoBitrateAllocation allocation;
        allocation.SetBitrate(0, 0, bps);
        encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
    }

    // Each call decodes from the first output with a new decoder, so the sink has to begin with a
    // keyframe.
    std::vector<testing::Decoded> decoded() {
        auto decoder = webrtc::H264Decoder::Create();
        return testing::decode_all(*decoder, webrtc::kVideoCodecH264, sink.outputs);
    }

    ScopedEnv env;
    testing::FakeAmf* fake = nullptr;
    std::unique_ptr<webrtc::VideoEncoder> encoder;
    testing::EncodedSink sink;
    std::uint32_t rtp = 0;
};

// Each case changes one thing in a working setup and states what the probe reports, which line it
// prints and which version it asks AMFInit for.
TEST_F(AmfTest, RuntimeAndProbeAnswerFromTheDriverAndTheAdapter) {
    // The defaults describe a working runtime 1.5.3 with level 51, so a case names only what
    // differs from that.
    struct Case {
        const char* name;
        bool amd = true;
        bool exports = true;
        std::uint64_t version = amf::make_version(1, 5, 3, 0);
        amf::AMF_RESULT init = amf::AMF_OK;
        amf::AMF_RESULT dx11 = amf::AMF_OK;
        amf::AMF_RESULT component = amf::AMF_OK;
        amf::AMF_RESULT caps = amf::AMF_OK;
        std::optional<amf::AMFVariantStruct> level = amf::variant_int(51);
        bool available = true;
        std::int64_t max_level = 51;
        const char* line = nullptr;
        // Zero in the cases where the probe has to stop before it calls AMFInit.
        std::uint64_t asked = amf::make_version(1, 5, 3, 0);
    };
    // The level capability may arrive in another variant type. A double of 41.0 must be read as
    // 41, while a rectangle holds no number and gives level 0 without making the encoder
    // unavailable.
    amf::AMFVariantStruct as_double{};
    as_double.type = amf::AMF_VARIANT_DOUBLE;
    as_double.doubleValue = 41.0;
    amf::AMFVariantStruct as_rect{};
    as_rect.type = amf::AMF_VARIANT_RECT;
    std::vector<Case> cases(11);
    cases[0] = {.name = "runtime 1.5.3", .line = "[oru-amf] probe on Radeon: H.264 available (max level 51)"};
    cases[1] = {.name = "no AMD adapter", .amd = false, .available = false, .max_level = 0, .asked = 0};
    cases[2] = {.name = "no exports",
                .exports = false,
                .available = false,
                .max_level = 0,
                .line = "[oru-amf] runtime has no AMFQueryVersion/AMFInit",
                .asked = 0};
    // The version is judged before AMFInit, so a runtime that is too old is not initialised at
    // all.
    cases[3] = {.name = "1.4.8",
                .version = amf::make_version(1, 4, 8, 0),
                .available = false,
                .max_level = 0,
                .line = "[oru-amf] runtime 1.4.8 is too old",
                .asked = 0};
    // A newer runtime is still asked for 1.5.3: the asked version keeps its default although the
    // driver reports 1.5.9.
    cases[4] = {
        .name = "newer runtime", .version = amf::make_version(1, 5, 9, 2), .line = "[oru-amf] runtime 1.5.9 loaded"};
    cases[5] = {.name = "init fails",
                .init = 17,
                .available = false,
                .max_level = 0,
                .line = "[oru-amf] AMFInit failed: AMF_NO_DEVICE"};
    cases[6] = {.name = "no context",
                .dx11 = 18,
                .available = false,
                .max_level = 0,
                .line = "[oru-amf] probe: no AMF context on Radeon"};
    cases[7] = {.name = "no component",
                .component = 36,
                .available = false,
                .max_level = 0,
                .line = "[oru-amf] probe on Radeon: H.264 AMF_ENCODER_NOT_PRESENT (max level 0)"};
    // Without capabilities the level is unknown, but the encoder still counts as available. The
    // factory test below shows that level 0 leads to an offer of 4.2.
    cases[8] = {.name = "caps fail",
                .caps = amf::AMF_FAIL,
                .max_level = 0,
                .line = "probe on Radeon: H.264 available (max level 0)"};
    cases[9] = {.name = "double level", .level = as_double, .max_level = 41};
    cases[10] = {.name = "no number", .level = as_rect, .max_level = 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.amd) {
            testing::install_adapters({{0x1002, 1, false, "Radeon"}});
        } else {
            testing::install_adapters({{0x10DE, 1, false, "GeForce"}});
        }
        // A fresh fake for each case also discards the answer remembered from the case before.
        fake = &testing::install_fake_amf();
        fake->exports = c.exports;
        fake->version = c.version;
        fake->init_result = c.init;
        fake->dx11_result = c.dx11;
        fake->component_result = c.component;
        fake->caps_result = c.caps;
        fake->max_level = c.level;
        DiagnosticLines lines;
        const auto probe = amf_probe_result();
        EXPECT_EQ(probe.available, c.available);
        EXPECT_EQ(probe.max_level, c.max_level);
        EXPECT_EQ(amf_h264_available(), c.available);
        EXPECT_EQ(fake->init_version_asked, c.asked);
        if (c.line != nullptr) {
            EXPECT_TRUE(lines.contains(c.line)) << ::testing::PrintToString(lines.lines);
        }
        // A machine without an AMD adapter is an ordinary one, so the probe has to stay silent
        // there.
        if (!c.amd) {
            EXPECT_TRUE(lines.lines.empty()) << ::testing::PrintToString(lines.lines);
        }
        EXPECT_EQ(fake->live_objects, 0);
        // Asked again, the process keeps its first answer.
        fake->component_result = c.available ? 36 : amf::AMF_OK;
        EXPECT_EQ(amf_h264_available(), c.available);
    }
}

// Covers how a reported level becomes the offered one, and which formats the factory agrees to
// build an encoder for.
TEST_F(AmfTest, FactoryOffersTheLevelTheProbeReportedAndOnlyItsFormat) {
    struct Case {
        std::optional<std::int64_t> max_level;
        webrtc::H264Level offered;
    };
    // Levels from 42 up are offered as 4.2, 40 and 41 as 4.0, and lower ones as 3.1. A missing
    // level or zero means unknown and gives 4.2, while -3 is taken as a low number and gives 3.1.
    const Case cases[] = {{std::nullopt, webrtc::H264Level::kLevel4_2},
                          {0, webrtc::H264Level::kLevel4_2},
                          {42, webrtc::H264Level::kLevel4_2},
                          {51, webrtc::H264Level::kLevel4_2},
                          {40, webrtc::H264Level::kLevel4},
                          {41, webrtc::H264Level::kLevel4},
                          {39, webrtc::H264Level::kLevel3_1},
                          {31, webrtc::H264Level::kLevel3_1},
                          {-3, webrtc::H264Level::kLevel3_1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_level ? std::to_string(*c.max_level) : "none");
        fake = &testing::install_fake_amf();
        // An empty optional makes the fake report no level at all, which differs from reporting
        // zero.
        fake->max_level = c.max_level ? std::optional(amf::variant_int(*c.max_level)) : std::nullopt;
        AmfVideoEncoderFactory factory;
        const auto formats = factory.GetSupportedFormats();
        ASSERT_EQ(formats.size(), 1U);
        const auto parsed = webrtc::ParseSdpForH264ProfileLevelId(formats[0].parameters);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->level, c.offered);
        EXPECT_EQ(parsed->profile, webrtc::H264Profile::kProfileConstrainedBaseline);
        EXPECT_EQ(formats[0].parameters.at("packetization-mode"), "1");
        EXPECT_EQ(factory.GetImplementations(), formats);
    }
    // The last case left the fake at level -3, so this factory offers 3.1, the level requested
    // below. The refusals that follow therefore come from the packetization mode, the profile or
    // the codec.
    AmfVideoEncoderFactory factory;
    EXPECT_NE(factory.CreateVideoEncoder(webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline,
                                                                  webrtc::H264Level::kLevel3_1, "1")),
              nullptr);
    EXPECT_EQ(factory.CreateVideoEncoder(webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline,
                                                                  webrtc::H264Level::kLevel3_1, "0")),
              nullptr);
    EXPECT_EQ(factory.CreateVideoEncoder(
                  webrtc::CreateH264Format(webrtc::H264Profile::kProfileHigh, webrtc::H264Level::kLevel3_1, "1")),
              nullptr);
    EXPECT_EQ(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")), nullptr);

    // With no encoder component the probe fails, and the factory offers nothing.
    fake = &testing::install_fake_amf();
    fake->component_result = 36;
    EXPECT_TRUE(AmfVideoEncoderFactory().GetSupportedFormats().empty());
}

// Runs the whole path at a very low bitrate: the pictures must decode, and the properties must
// hold the defaults for 320x180 at 30 frames a second.
TEST_F(AmfTest, EncodesRealH264ThatDecodesWithTheConfiguredSettings) {
    ManualClock clock;
    ASSERT_EQ(start(320, 180, 60), WEBRTC_VIDEO_CODEC_OK);
    // The luma climbs from 60 to 160 in steps of 20, so each picture can be told from its
    // neighbours after decoding.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(encode(static_cast<std::uint8_t>(60 + i * 20)), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 6U);
    EXPECT_TRUE(sink.outputs[0].key);
    EXPECT_FALSE(sink.outputs[1].key);
    for (std::size_t i = 0; i < sink.outputs.size(); ++i) EXPECT_EQ(sink.outputs[i].rtp, 3000U * (i + 1));
    // Only the first frame is forced to be an IDR; later ones are left to the component.
    EXPECT_EQ(fake->forced_idr, (std::vector<bool>{true, false, false, false, false, false}));
    const auto pictures = decoded();
    ASSERT_EQ(pictures.size(), 6U);
    EXPECT_EQ(pictures[0].width, 320);
    EXPECT_EQ(pictures[0].height, 180);
    EXPECT_NEAR(pictures[0].mean_luma, 60, 8);
    EXPECT_NEAR(pictures[5].mean_luma, 160, 25);  // 60 kbps converges slowly

    const auto& p = fake->properties;
    EXPECT_EQ(p.at("Usage"), 1);
    EXPECT_EQ(p.at("Profile"), 256);
    EXPECT_EQ(p.at("ProfileLevel"), 31);
    // Two numbers share one 64-bit value: width above height here, and numerator above denominator
    // for the frame rate below.
    EXPECT_EQ(p.at("FrameSize"), (320LL << 32) | 180);
    EXPECT_EQ(p.at("FrameRate"), (30LL << 32) | 1);
    EXPECT_EQ(p.at("BPicturesPattern"), 0);
    EXPECT_EQ(p.at("QualityPreset"), 1);
    EXPECT_EQ(p.at("RateControlMethod"), 1);
    // 66 ms of 60000 bps would be 3960 bits, and of 100000 bps 6600. Both are under 8000, so this
    // value shows the lower limit of the buffer size.
    EXPECT_EQ(p.at("VBVBufferSize"), 8000);
    EXPECT_EQ(p.at("InitialVBVBufferFullness"), 64);
    EXPECT_EQ(p.at("EnforceHRD"), 1);
    EXPECT_EQ(p.at("FillerDataEnable"), 0);
    EXPECT_EQ(p.at("RateControlSkipFrameEnable"), 0);
    EXPECT_EQ(p.at("MinQP"), 18);
    EXPECT_EQ(p.at("MaxQP"), 51);
    // The header spacing follows the IDR period but stops at 1000: a period of 3600 or 5000 gives
    // 1000, and a period of 1 gives 1.
    EXPECT_EQ(p.at("IDRPeriod"), 3600);
    EXPECT_EQ(p.at("HeaderInsertionSpacing"), 1000);
    EXPECT_EQ(p.at("LowLatencyInternal"), 1);
    // A 60 kbps start is configured at the floor; the rate the library then allocates is
    // applied unchanged, below the floor too.
    EXPECT_EQ(fake->target_bitrates, (std::vector<std::int64_t>{100000, 60000}));
    EXPECT_EQ(p.at("PeakBitrate"), 60000);
    // The adapter's name joins the encoder's name only after a successful start; the release test
    // checks the short form before that.
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "AMD AMF H264 Encoder (Radeon)");
    EXPECT_TRUE(encoder->GetEncoderInfo().is_hardware_accelerated);
}

// Each case sets variables and checks only the properties they influence, including those that
// must then be left out.
TEST_F(AmfTest, SettingsFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::map<std::string, std::int64_t> expected;
        std::vector<std::string> absent;
    };
    // A GOP of 0 is raised to 1. A buffer time of 0 leaves out all three buffer properties, and
    // 100 ms at 800 kbps gives 80000 bits. QP values are handed on as written. Preset names are
    // case sensitive, so "Quality" falls back to the default preset 1.
    const Case cases[] = {
        {{{"ORU_MF_GOP", "5000"}}, {{"IDRPeriod", 5000}, {"HeaderInsertionSpacing", 1000}}, {}},
        {{{"ORU_MF_GOP", "0"}}, {{"IDRPeriod", 1}, {"HeaderInsertionSpacing", 1}}, {}},
        {{{"ORU_MF_VBV_MS", "0"}}, {}, {"VBVBufferSize", "InitialVBVBufferFullness", "EnforceHRD"}},
        {{{"ORU_MF_VBV_MS", "100"}}, {{"VBVBufferSize", 80000}}, {}},
        {{{"ORU_AMF_PRESET", "balanced"}, {"ORU_AMF_MIN_QP", "-4"}, {"ORU_AMF_MAX_QP", "60"}},
         {{"QualityPreset", 0}, {"MinQP", -4}, {"MaxQP", 60}},
         {}},
        {{{"ORU_AMF_PRESET", "quality"}}, {{"QualityPreset", 2}}, {}},
        {{{"ORU_AMF_PRESET", "Quality"}}, {{"QualityPreset", 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.vars));
        for (const auto& [name, value] : c.vars) env.set(name, value);
        // Must come after the variables are set and before the encoder starts, or the start would
        // use the values read earlier.
        reload();
        ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
        for (const auto& [name, value] : c.expected) EXPECT_EQ(fake->properties.at(name), value) << name;
        for (const auto& name : c.absent) EXPECT_FALSE(fake->properties.contains(name)) << name;
        // Released while its own fake is still installed, because the next case replaces the fake.
        encoder.reset();
        // Unset again, so that one case's variables do not reach the next.
        for (const auto& [name, value] : c.vars) env.set(name, std::nullopt);
    }
}

// A refused property is reported but does not stop the start, while a refused component Init does.
TEST_F(AmfTest, RefusedPropertiesArePrintedAndBaselineReplacesConstrainedBaseline) {
    // The two stand for the two ways of handling a refusal: one property has a second value to
    // try, the other is only reported.
    fake->refused_properties = {"Profile", "MinQP"};
    DiagnosticLines lines;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(lines.contains("[oru-amf] MinQP = 18 rejected: AMF_INVALID_ARG"));
    EXPECT_FALSE(lines.contains("Profile = "));  // the profile has its own fallback, not a line
    // Constrained baseline refused, then baseline tried.
    EXPECT_EQ(std::count(fake->property_order.begin(), fake->property_order.end(), "Profile"), 2);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);

    fake->refused_properties.clear();
    // The properties are accepted again, so the failure below comes from Init alone, and its line
    // names the size and frame rate that were tried.
    fake->init_component_result = 29;
    encoder.reset();
    DiagnosticLines init_lines;
    EXPECT_EQ(start(), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_TRUE(init_lines.contains("[oru-amf] Init 320x180@30 failed: AMF_INVALID_RESOLUTION"));
}

// A rate of zero pauses the encoder without closing it. Since the receiver missed frames, the
// first one after the pause has to be a keyframe.
TEST_F(AmfTest, ZeroBitrateStopsOutputAndTheNextRateForcesAKeyframe) {
    ManualClock clock;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    set_rate(0);
    // Taken after the pause begins, so that an unchanged count proves the frame was not submitted.
    const int submits = fake->submits;
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
    EXPECT_EQ(fake->submits, submits);  // the component is not touched
    DiagnosticLines lines;
    set_rate(500000);
    // The old rate in the line is 800000, not 0: the pause does not replace the last rate given to
    // the component.
    EXPECT_TRUE(lines.contains("[oru-amf-rate] 800000 -> 500000 bps: AMF_OK/AMF_OK/AMF_OK"));
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    // Three entries for four calls, since the paused frame was not submitted and left no entry.
    EXPECT_EQ(fake->forced_idr, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(sink.outputs.back().key);
    EXPECT_EQ(fake->properties.at("VBVBufferSize"), 33000);  // 500 kbps over 66 ms

    // A key request in the frame types forces an IDR; only the first entry counts; an empty
    // first entry means no output at all.
    const std::vector<webrtc::VideoFrameType> key_first = {webrtc::VideoFrameType::kVideoFrameKey,
                                                           webrtc::VideoFrameType::kVideoFrameDelta};
    const std::vector<webrtc::VideoFrameType> key_second = {webrtc::VideoFrameType::kVideoFrameDelta,
                                                            webrtc::VideoFrameType::kVideoFrameKey};
    const std::vector<webrtc::VideoFrameType> empty = {webrtc::VideoFrameType::kEmptyFrame};
    ASSERT_EQ(encode(120, &key_second), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(120, &key_first), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encode(120, &empty), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
    // The fourth entry belongs to the list with the key second and is false, the fifth to the list
    // with the key first. The empty frame adds none.
    EXPECT_EQ(fake->forced_idr, (std::vector<bool>{true, false, true, false, true}));
    // Every output decodes, so neither the pause nor the empty frame left a delta without its
    // reference.
    EXPECT_EQ(decoded().size(), sink.outputs.size());
}

// Counts failures across the different stages of a frame. WebRTC's code -16 reports an encoder
// failure, and -13 asks for the software fallback.
TEST_F(AmfTest, ThirdFailedFrameInARowAsksForSoftwareAndAnOutputRestartsTheCount) {
    ManualClock clock;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    DiagnosticLines lines;
    std::vector<int> results;
    // Two failures stay below the limit of three, so both frames report a plain failure.
    fake->fail_submits = 2;
    results.push_back(encode());
    results.push_back(encode());
    results.push_back(encode());  // delivered: the count starts again
    // Allocation comes before submission and submission before the query, so the three faults hit
    // three successive frames. Different kinds of failure still add up to one count.
    fake->fail_allocs = 1;
    fake->fail_submits = 1;
    fake->fail_queries = 1;
    results.push_back(encode());
    results.push_back(encode());
    results.push_back(encode());
    // The count is not reset by asking for software: this fourth failure returns -13 again, and
    // its line says 4.
    fake->fail_submits = 1;
    results.push_back(encode());
    // Two failures, one delivery that clears the count, two more failures, and then the third and
    // fourth in a row, which ask for software.
    EXPECT_EQ(results, (std::vector<int>{-16, -16, 0, -16, -16, -13, -13}));
    EXPECT_TRUE(lines.contains("[oru-amf] SubmitInput failed: AMF_FAIL"));
    EXPECT_TRUE(lines.contains("[oru-amf] AllocSurface failed: AMF_OUT_OF_MEMORY"));
    EXPECT_TRUE(lines.contains("[oru-amf] QueryOutput failed: AMF_FAIL"));
    EXPECT_TRUE(lines.contains("[oru-amf] 3 failed frames in a row; software fallback"));
    EXPECT_TRUE(lines.contains("[oru-amf] 4 failed frames in a row; software fallback"));
}

TEST_F(AmfTest, AFrameWithoutOutputInHalfASecondFailsOnTheManualClock) {
    ManualClock clock;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    // The component takes the input but gives nothing back, so the encoder waits until its limit.
    fake->hold_outputs = true;
    DiagnosticLines lines;
    const std::int64_t before = clock.now_us;
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
    EXPECT_TRUE(lines.contains("[oru-amf] no output after 500 ms (1 in flight)"));
    EXPECT_EQ(clock.now_us - before, 500'000);
    EXPECT_EQ(clock.waits, 1000);
    // Outputs that arrive later still find their frames.
    fake->hold_outputs = false;
    // One call delivers two outputs: the frame that timed out was still in flight, and its output
    // comes out together with the new one.
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 2U);
    // Each output carries the timestamp of its own frame, so the late one is not mistaken for the
    // second.
    EXPECT_EQ(sink.outputs[0].rtp, 3000U);
    EXPECT_EQ(sink.outputs[1].rtp, 6000U);
}

// Goes through a full input queue, a skipped frame and a full set of pending frames on one
// encoder. The counts of waits and outputs therefore carry over from step to step.
TEST_F(AmfTest, FramesInFlightAndSlowOutputsKeepTheirTimestamps) {
    ManualClock clock;
    env.set("ORU_AMF_MAX_PENDING", "2");
    reload();
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 1U);

    // The input queue is full twice: the encoder drains, waits a little and submits again.
    int submits = fake->submits;
    fake->input_full = 2;
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    // Two refused submits and the accepted one, with one wait after each refusal.
    EXPECT_EQ(fake->submits, submits + 3);
    EXPECT_EQ(clock.waits, 2);
    ASSERT_EQ(sink.outputs.size(), 2U);

    // The component skips a frame: its record is dropped and the next output keeps its own times.
    fake->skip_next_frames = 1;
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 3U);
    // The skipped frame had timestamp 9000 and the one after it 12000. If the skipped record
    // stayed in the queue, this output would be given 9000.
    EXPECT_EQ(sink.outputs[2].rtp, rtp);

    // Two frames may stay in the component; a third waits for one of them.
    fake->repeat_before_output = 1000000;
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    // Still the two waits from the full queue: with at most two frames pending, the encoder
    // returns without waiting for their outputs.
    EXPECT_EQ(clock.waits, 2);
    EXPECT_EQ(sink.outputs.size(), 3U);
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
    // The third frame waits for a free place until the 500 ms limit, which adds 1000 waits to the
    // 2 from before.
    EXPECT_EQ(clock.waits, 1002);
}

// The component leaves out the parameter sets, and the encoder has to put the ones it knows in
// front of the keyframe.
TEST_F(AmfTest, KeyframesWithoutParameterSetsGetTheLastOnes) {
    ManualClock clock;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    fake->strip_parameter_sets = true;
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
    // The requested keyframe sits in the middle of the stream and has its own brightness, so
    // decoding it alone cannot be confused with the frames at luma 120.
    ASSERT_EQ(encode(200, &key), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 3U);
    ASSERT_TRUE(sink.outputs[2].key);
    // The repaired keyframe decodes on its own.
    const std::vector<testing::EncodedSink::Output> alone = {sink.outputs[2]};
    auto decoder = webrtc::H264Decoder::Create();
    const auto pictures = testing::decode_all(*decoder, webrtc::kVideoCodecH264, alone);
    ASSERT_EQ(pictures.size(), 1U);
    EXPECT_NEAR(pictures[0].mean_luma, 200, 8);
}

// The window is a bucket that coded bits fill and passing time drains. Frames that do not fit are
// dropped before they are submitted.
TEST_F(AmfTest, TheDropWindowDropsDeltaFramesButNeverKeyframes) {
    ManualClock clock;
    env.set("ORU_AMF_DROP_MS", "100");
    reload();
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    set_rate(10000);  // a window of 1000 bits: every picture overfills it
    DiagnosticLines lines;
    // Frames come without time passing: the bucket fills and delta frames are dropped.
    int dropped = 0;
    for (int i = 0; i < 12; ++i) {
        const int before = fake->submits;
        ASSERT_EQ(encode(static_cast<std::uint8_t>(i * 20)), WEBRTC_VIDEO_CODEC_OK);
        // A dropped frame also returns OK, so an unchanged submit count is the only sign of it
        // here.
        if (fake->submits == before) ++dropped;
    }
    // How many frames drop depends on the size of the coded pictures, so only the fact that some
    // do is checked.
    EXPECT_GT(dropped, 0);
    EXPECT_TRUE(lines.contains("[oru-amf-drop] dropped 1 frames since last log (total 1)"));
    const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
    const int before = fake->submits;
    ASSERT_EQ(encode(50, &key), WEBRTC_VIDEO_CODEC_OK);
    // No time has passed since the drops, so the key request gets through a bucket that is still
    // full.
    EXPECT_EQ(fake->submits, before + 1);
    // Seconds later the bucket has drained at the target rate.
    clock.now_us += 10'000'000;
    const int after = fake->submits;
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(fake->submits, after + 1);
}

// Follows the life of an encoder: settings refused before the first start, a release, a second
// start, and a start made to fail.
TEST_F(AmfTest, InitRefusalsAndRelease) {
    auto format =
        webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Level::kLevel3_1, "1");
    encoder = create_amf_h264_encoder(format);
    // Before a start no adapter has been chosen, so the name has no adapter part.
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "AMD AMF H264 Encoder");
    auto vp8 = testing::codec_settings(webrtc::kVideoCodecVP8, 320, 180);
    EXPECT_EQ(encoder->InitEncode(&vp8, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    auto no_rate = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
    no_rate.maxFramerate = 0;
    EXPECT_EQ(encoder->InitEncode(&no_rate, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(encoder->InitEncode(nullptr, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    // Each size has one zero dimension, so that width and height are checked separately.
    for (auto [width, height] : {std::pair{0, 180}, std::pair{320, 0}}) {
        auto sizeless = testing::codec_settings(webrtc::kVideoCodecH264, width, height);
        EXPECT_EQ(encoder->InitEncode(&sizeless, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER)
            << width << "x" << height;
    }

    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
    // Frames are refused after Release until InitEncode is called again.
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    // The context made for the first configuration serves the next one.
    auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(fake->contexts_made, 1);
    // Release gives up the component but keeps the context, so two starts need two components and
    // one context.
    EXPECT_EQ(fake->components_made, 2);

    encoder.reset();
    env.set("ORU_AMF_TEST_FAIL_INIT", "1");
    // The hook is one of the settings read once, so it takes effect only after this.
    reload();
    DiagnosticLines lines;
    // A general error and not a parameter error: the settings were accepted and the start itself
    // failed.
    EXPECT_EQ(start(), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_TRUE(lines.contains("[oru-amf] InitEncode failed on purpose (test hook)"));
}

TEST_F(AmfTest, TraceLinesWhenAsked) {
    ManualClock clock;
    env.set("ORU_AMF_TRACE", "1");
    reload();
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    // Opened after the start, so the trace lines checked here come from the frame itself.
    DiagnosticLines lines;
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    // The number of bytes is left open, because it depends on the coded picture.
    EXPECT_TRUE(lines.contains("[oru-amf-trace] t=1000000 bytes=")) << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(lines.contains("idr=1"));
    // The encoding time is 0 because the output was there at once and the manual clock did not
    // move. Nothing is pending after the delivery, and without a drop window the bucket stays at
    // 0.
    EXPECT_TRUE(lines.contains("target_bps=800000 enc_us=0 pending=0 bucket_ms=0"));
}

}  // namespace
}  // namespace oru::video_codecs

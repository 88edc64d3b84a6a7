/*
 * Runs the Media Foundation H.264 encoder and decoder against a fake runtime and, where timing
 * matters, a clock moved by hand. A typical test plans the fake's transforms, starts an encoder
 * through the fixture, sends grey frames, and then checks what the fake recorded, which diagnostic
 * lines were printed and whether the output decodes. Settings that are read once per process are
 * read again after a new fake is installed, so their variables are set before install_fake_mf or
 * reload. The encoder is destroyed before the fake it works with is removed.
 */
#include "oru/video_codecs/mf.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api/video/video_bitrate_allocation.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "fake_mf.hpp"
#include "oru/video_codecs/av1_codec.hpp"
#include "h264_check.hpp"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "log_lines.hpp"
#include "test_env.hpp"

namespace oru::video_codecs {
namespace {

using mf::CodecProperty;
using testing::DiagnosticLines;
using testing::ScopedEnv;

// Replaces the encoder's time source and its wait. A wait takes no real time: it moves the clock
// on by 500 us and is counted, so a timeout of half a second shows as 1000 waits. Otherwise time
// stands still unless a test adds to now_us.
struct ManualMfClock {
    ManualMfClock() {
        set_encoder_clock({[this] { return now_us; },
                           [this] {
                               now_us += 500;
                               ++waits;
                           }});
    }
    // The lambdas hold this object's address, and the fixture's encoder lives on until TearDown,
    // so the clock has to be taken back here.
    ~ManualMfClock() { set_encoder_clock({}); }
    std::int64_t now_us = 1'000'000'000;
    int waits = 0;
};

class MfTest : public ::testing::Test {
protected:
    // Clears the variables first, so that settings in the environment of the person or machine
    // running the tests cannot change a result, and installs the fake last, so that the first
    // encoder reads the cleared values.
    void SetUp() override {
        for (const char* name :
             {"ORU_MF_ENCODER", "ORU_MF_RC", "ORU_MF_GOP", "ORU_MF_VBV_MS", "ORU_MF_PEAK_PCT", "ORU_MF_MIN_QP",
              "ORU_MF_QVS", "ORU_MF_LOW_LATENCY", "ORU_MF_TIMER_RES", "ORU_MF_MAX_PENDING", "ORU_MF_DROP_MS",
              "ORU_MF_TRACE", "ORU_MF_RATE_UPDATE", "ORU_MF_TEST_STEPS", "ORU_MF_TEST_STEP_MS"}) {
            env.set(name, std::nullopt);
        }
        env.set("ORU_MF_DROP_MS", "0");  // tests of the bucket turn it on
        // The last number is the adapter's LUID. The factory test below picks the Radeon by its
        // 0x5678.
        testing::install_adapters({{0x10DE, 1, false, "GeForce", 0x1234}, {0x1002, 1, false, "Radeon", 0x5678}});
        fake = &testing::install_fake_mf();
    }
    // The encoder goes first, while the fake and the adapters it was built on are still installed.
    // Left to the member's destructor, it would be destroyed after both were gone.
    void TearDown() override {
        encoder.reset();
        testing::remove_fake_mf();
        set_adapter_system({});
    }

    // Settings read once per process are read again after this; the transforms stay.
    void reload() {
        // A new fake starts from its defaults, so the planned transforms are saved and put back.
        // Other switches, such as hold_outputs, are lost and have to be set after this call.
        auto transforms = fake->transforms;
        fake = &testing::install_fake_mf();
        fake->transforms = transforms;
    }

    webrtc::SdpVideoFormat format(webrtc::H264Profile profile = webrtc::H264Profile::kProfileConstrainedBaseline,
                                  webrtc::H264Level level = webrtc::H264Level::kLevel3_1) {
        return webrtc::CreateH264Format(profile, level, "1");
    }

    int start(int width = 320, int height = 180, unsigned kbps = 800, double fps = 30,
              webrtc::SdpVideoFormat wanted = webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline,
                                                                       webrtc::H264Level::kLevel3_1, "1")) {
        // The assignment destroys an earlier encoder only after the new one exists. Tests that
        // need the old one gone first, for example before the fake is replaced, reset it
        // themselves.
        encoder = create_mf_h264_encoder(wanted);
        auto codec = testing::codec_settings(webrtc::kVideoCodecH264, width, height, kbps);
        // Overrides the 30 of codec_settings. The field is a whole number, so a fraction in fps is
        // cut off here; set_rate passes fractions through.
        codec.maxFramerate = static_cast<std::uint32_t>(fps);
        encoder->RegisterEncodeCompleteCallback(&sink);
        // Kept for encode(), whose frames must have the configured size.
        width_ = width;
        height_ = height;
        return encoder->InitEncode(&codec, testing::encoder_settings());
    }

    // Timestamps step by 3000, one frame at 30 fps on the 90 kHz clock, so the first frame carries
    // 3000 and the second 6000. They run on when a test starts a second encoder. Without types no
    // keyframe is asked for.
    int encode(std::uint8_t luma = 120, const std::vector<webrtc::VideoFrameType>* types = nullptr) {
        return encoder->Encode(testing::grey_frame(width_, height_, luma, rtp += 3000), types);
    }

    // The whole rate goes to spatial layer 0, temporal layer 0, so the sum the encoder sees is bps
    // itself.
    void set_rate(std::uint32_t bps, double fps = 30.0) {
        webrtc::VideoBitrateAllocation allocation;
        allocation.SetBitrate(0, 0, bps);
        encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, fps));
    }

    // Decodes all that was collected with the library's own H.264 decoder, not the Media
    // Foundation one, so a mistake shared by the encoder and decoder under test cannot hide. Tests
    // that change the stream's size clear the sink in between.
    std::vector<testing::Decoded> decoded() {
        auto decoder = webrtc::H264Decoder::Create();
        return testing::decode_all(*decoder, webrtc::kVideoCodecH264, sink.outputs);
    }

    // Tells a property that has no value from one set to zero: a GOP of 0 compares equal to 0,
    // while an empty result means the fake holds no entry for it.
    std::optional<std::uint64_t> value(CodecProperty property) {
        auto found = fake->values.find(property);
        return found == fake->values.end() ? std::nullopt : std::optional(found->second);
    }

    // Counts entries in the list of sets, so it also shows that a property was left alone, which
    // the final value cannot.
    int sets_of(CodecProperty property) {
        return static_cast<int>(std::count_if(fake->sets.begin(), fake->sets.end(),
                                              [&](const auto& set) { return set.first == property; }));
    }

    ScopedEnv env;
    testing::FakeMf* fake = nullptr;
    std::unique_ptr<webrtc::VideoEncoder> encoder;
    testing::EncodedSink sink;
    std::uint32_t rtp = 0;
    int width_ = 320;
    int height_ = 180;
};

// Without a variable the NVIDIA transform wins by its vendor, although it is second. "#1" selects
// by index, and other text is searched in the name without regard to case: "QUICK" finds the
// third, and "sync" finds "AsyncMFT Intel" before "QuickSync" because the first match wins. A text
// or index that fits nothing falls back to 0 and says so.
TEST_F(MfTest, TheTransformIsChosenByTheVariableOrAnNvidiaVendor) {
    struct Case {
        std::optional<std::string> variable;
        std::size_t count;
        std::size_t chosen;
        bool unmatched;
    };
    const Case cases[] = {{std::nullopt, 3, 1, false}, {"nothing-like-it", 3, 0, true}, {"#1", 3, 1, false},
                          {"#7", 3, 0, true},          {"QUICK", 3, 2, false},          {"sync", 3, 0, false},
                          {std::nullopt, 0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("unset"));
        env.set("ORU_MF_ENCODER", c.variable);
        std::vector<testing::FakeMfTransformPlan> specs = {
            {.name = u"AsyncMFT Intel", .vendor = u"VEN_8086"},
            {.name = u"NVIDIA H.264 Encoder MFT", .vendor = u"VEN_10DE"},
            {.name = u"AMDh264Encoder QuickSync", .vendor = u"VEN_1002"}};
        // The cases use the first `count` of these three; zero leaves an empty list.
        specs.resize(c.count);
        fake->transforms = specs;
        std::vector<std::shared_ptr<mf::Activate>> list;
        ASSERT_EQ(mf::platform().enumerate_h264_encoders(&list), mf::S_OK);
        DiagnosticLines lines;
        EXPECT_EQ(select_h264_mft(list, true), c.chosen);
        EXPECT_EQ(lines.contains("(ORU_MF_ENCODER matched nothing)"), c.unmatched);
        // The line appears for the empty list too, with #0. The returned index alone therefore
        // does not prove that there is a transform to open.
        EXPECT_EQ(lines.contains("[oru] using H264 MFT #" + std::to_string(c.chosen)), true);
        if (c.count > 1) {
            EXPECT_TRUE(lines.contains("[oru] H264 MFT #1: NVIDIA H.264 Encoder MFT (VEN_10DE)"));
        }
        DiagnosticLines quiet;
        // The flag controls only the printing; the choice must be the same without it.
        EXPECT_EQ(select_h264_mft(list, false), c.chosen);
        EXPECT_TRUE(quiet.lines.empty());
    }
}

// A transform gets the device through a manager: the device is made safe for use from two
// threads, a manager is made and handed the device under its reset token, and only then
// is it given to the transform. A failed step ends the attachment with its code and line.
TEST_F(MfTest, TheDeviceReachesTheTransformThroughAManagerHandedItUnderItsToken) {
    // create and reset are what the fake answers to those two steps, answer is what the attachment
    // must return, and given is how often the transform got a manager.
    struct Case {
        const char* name;
        mf::HRESULT create, reset, answer;
        const char* line;
        int given;
    };
    const Case cases[] = {
        {"every step", mf::S_OK, mf::S_OK, mf::S_OK, nullptr, 1},
        {"no manager", mf::E_FAIL, mf::S_OK, mf::E_FAIL, "[oru] MFCreateDXGIDeviceManager failed: 0x80004005", 0},
        {"reset refused", mf::S_OK, mf::E_INVALIDARG, mf::E_INVALIDARG, "[oru] ResetDevice failed: 0x80070057", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so that its counters and messages start empty.
        fake = &testing::install_fake_mf();
        fake->transforms = {{.vendor = u"VEN_10DE", .needs_d3d = true}};
        fake->create_manager = c.create;
        fake->reset_device = c.reset;
        std::vector<std::shared_ptr<mf::Activate>> list;
        ASSERT_EQ(mf::platform().enumerate_h264_encoders(&list), mf::S_OK);
        std::shared_ptr<mf::Transform> transform;
        ASSERT_EQ(list[0]->activate(&transform), mf::S_OK);
        GraphicsDevice device;
        std::shared_ptr<mf::DeviceManager> manager;
        DiagnosticLines lines;
        EXPECT_EQ(attach_d3d_manager(list[0], *transform, &device, &manager), c.answer);
        // The device is made and protected before the manager is attempted, so both hold in the
        // failing cases as well.
        ASSERT_TRUE(device);
        EXPECT_EQ(fake->protected_devices, 1);
        EXPECT_EQ(fake->managers_given, c.given);
        if (c.line) {
            EXPECT_TRUE(lines.contains(c.line)) << ::testing::PrintToString(lines.lines);
            // After a failed step the transform must not have been sent the manager message, or it
            // would work with a manager that has no device.
            EXPECT_EQ(std::ranges::count(fake->messages, mf::Message::set_d3d_manager), 0);
            continue;
        }
        ASSERT_TRUE(manager);
        EXPECT_EQ(manager->device, device);
        // The manager accepts a device only under the token that came with its creation, so the
        // two have to match.
        EXPECT_EQ(manager->reset_token, fake->reset_token);
        EXPECT_EQ(fake->messages, std::vector<mf::Message>{mf::Message::set_d3d_manager});
    }
}

// The advertised level is found by trial: 4.2 at 1080p60 first, then 4.0 at 1080p30, and 3.1 if
// both are refused. A transform that stops at 41 refuses 42 and accepts 40, so 4.0 is advertised;
// one that stops at 31 refuses both.
TEST_F(MfTest, TheFactoryAdvertisesTheLevelTheTransformAccepts) {
    struct Case {
        const char* name;
        testing::FakeMfTransformPlan plan;
        std::optional<webrtc::H264Level> level;
        std::vector<const char*> lines;
        int managers;
    };
    // The LUID bytes are little-endian, so 0x78, 0x56 is 0x5678, the Radeon. It is chosen although
    // the vendor string names NVIDIA: a LUID outranks the vendor.
    const Case cases[] = {
        {"4.2",
         {.max_level = 52},
         webrtc::H264Level::kLevel4_2,
         {"[oru] level probe 42 (1920x1080@60): accepted (d3d manager not needed)"},
         0},
        {"4.0",
         {.max_level = 41},
         webrtc::H264Level::kLevel4,
         {"[oru] level probe 42 (1920x1080@60): 0x80070057 (d3d manager not needed)",
          "[oru] level probe 40 (1920x1080@30): accepted"},
         0},
        {"3.1", {.max_level = 31}, webrtc::H264Level::kLevel3_1, {"level probe 40 (1920x1080@30): 0x80070057"}, 0},
        {"d3d",
         {.vendor = u"VEN_10DE", .needs_d3d = true},
         webrtc::H264Level::kLevel4_2,
         {"[oru] D3D adapter for MFT: GeForce (vendor 0x10de)",
          "[oru] level probe 42 (1920x1080@60): accepted (d3d manager 0x00000000)"},
         1},
        {"by luid",
         {.vendor = u"VEN_10DE", .luid = {0x78, 0x56, 0, 0, 0, 0, 0, 0}, .needs_d3d = true},
         webrtc::H264Level::kLevel4_2,
         {"[oru] D3D adapter for MFT: Radeon (vendor 0x1002)"},
         1},
        {"cannot activate", {.activate_result = mf::E_FAIL}, std::nullopt, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = &testing::install_fake_mf();
        fake->transforms = {c.plan};
        DiagnosticLines lines;
        MFVideoEncoderFactory factory;
        const auto formats = factory.GetSupportedFormats();
        // A transform that cannot be activated is as good as none: no format is offered and the
        // encoder counts as unavailable.
        if (!c.level) {
            EXPECT_TRUE(formats.empty());
            EXPECT_FALSE(mf_h264_available());
            continue;
        }
        ASSERT_EQ(formats.size(), 1U);
        auto parsed = webrtc::ParseSdpForH264ProfileLevelId(formats[0].parameters);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->level, *c.level);
        EXPECT_EQ(parsed->profile, webrtc::H264Profile::kProfileConstrainedBaseline);
        for (const char* line : c.lines)
            EXPECT_TRUE(lines.contains(line)) << line << ::testing::PrintToString(lines.lines);
        EXPECT_EQ(fake->managers_given, c.managers);
        EXPECT_TRUE(mf_h264_available());
        // The probe's transform is closed again.
        EXPECT_EQ(fake->shutdowns, 2);
    }
    fake = &testing::install_fake_mf();
    MFVideoEncoderFactory factory;
    auto lower = format();
    lower.name = "h264";
    // The format name is compared exactly, so "h264" gets no encoder. The High profile is refused
    // as well, since only Constrained Baseline was advertised.
    EXPECT_EQ(factory.CreateVideoEncoder(lower), nullptr);
    EXPECT_NE(factory.CreateVideoEncoder(format()), nullptr);
    EXPECT_EQ(factory.CreateVideoEncoder(format(webrtc::H264Profile::kProfileHigh)), nullptr);

    // No transform at all: nothing offered, and the answer holds for the process.
    fake->transforms.clear();
    testing::remove_fake_mf();
    EXPECT_FALSE(mf_h264_available());
    EXPECT_TRUE(MFVideoEncoderFactory().GetSupportedFormats().empty());
}

// S_OK and S_FALSE both count as a successful CoInitializeEx and need one CoUninitialize.
// RPC_E_CHANGED_MODE means COM already runs on the thread in another mode: it can be used, but
// undoing it here would take it from whoever started it.
TEST_F(MfTest, ComIsUndoneOnlyOnThreadsThatStartedIt) {
    for (mf::HRESULT answer : {mf::S_OK, mf::S_FALSE, mf::RPC_E_CHANGED_MODE, mf::E_FAIL}) {
        SCOPED_TRACE(answer);
        fake = &testing::install_fake_mf();
        fake->co_initialize = answer;
        bool usable = false, again = false;
        // What was done is remembered per thread, so each answer gets a thread of its own. The
        // undoing happens as that thread ends, and join() makes sure it is over before the
        // counters are read.
        std::thread([&] {
            usable = ensure_com_for_thread();
            // The second call must give the first one's answer without starting COM again, hence
            // the single co_inits below.
            again = ensure_com_for_thread();
        }).join();
        EXPECT_EQ(usable, answer != mf::E_FAIL);
        EXPECT_EQ(again, usable);
        EXPECT_EQ(fake->co_inits, 1);
        EXPECT_EQ(fake->co_uninits, answer == mf::S_OK || answer == mf::S_FALSE ? 1 : 0);
    }
    fake = &testing::install_fake_mf();
    fake->startup = mf::E_FAIL;
    EXPECT_FALSE(ensure_media_foundation());
    fake->startup = mf::S_OK;
    EXPECT_FALSE(ensure_media_foundation());  // kept for the process
    EXPECT_EQ(start(), WEBRTC_VIDEO_CODEC_ERROR);
}

// The plain path with all settings at their defaults: one output per frame, in order, with the
// frame's own timestamp, and a keyframe only at the start.
TEST_F(MfTest, EncodesThroughASynchronousTransformAndTheOutputDecodes) {
    ManualMfClock clock;
    DiagnosticLines lines;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    // Luma runs 40, 80, 120, 160, 200; the last value is looked for in the decoded picture below.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(encode(static_cast<std::uint8_t>(40 + i * 40)), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 5U);
    EXPECT_TRUE(sink.outputs[0].key);
    EXPECT_FALSE(sink.outputs[1].key);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sink.outputs[i].rtp, 3000U * (i + 1));
    EXPECT_EQ(fake->forced_keys, (std::vector<bool>{true, false, false, false, false}));
    const auto pictures = decoded();
    ASSERT_EQ(pictures.size(), 5U);
    // The margin of 8 leaves room for the loss of coding.
    EXPECT_NEAR(pictures[4].mean_luma, 200, 8);
    EXPECT_EQ(pictures[0].width, 320);

    // An Intel transform with nothing set: CBR, no maximum, a 66 ms buffer, no minimum QP.
    EXPECT_EQ(value(CodecProperty::rate_control_mode), 0U);
    EXPECT_EQ(value(CodecProperty::mean_bitrate), 800000U);
    EXPECT_EQ(value(CodecProperty::max_bitrate), std::nullopt);
    // 800000 bps x 66 ms / 1000 = 52800 bits.
    EXPECT_EQ(value(CodecProperty::buffer_size), 52800U);
    EXPECT_EQ(value(CodecProperty::min_qp), std::nullopt);
    // At 30 fps this is a keyframe every two minutes, so in practice keyframes come from requests.
    EXPECT_EQ(value(CodecProperty::gop_size), 3600U);
    EXPECT_EQ(value(CodecProperty::low_latency_mode), 1U);
    EXPECT_TRUE(
        lines.contains("[oru] vendor 0x8086: pre-type GOP ok, RC mode 0 ok, bitrate 800000 ok, max skip, "
                       "low-latency=1 ok, rate update=0, drop 0 ms"));
    EXPECT_TRUE(lines.contains("[oru] VBV 66 ms -> 52800 bits at 800000 bps: ok"));
    EXPECT_TRUE(lines.contains("[oru] SDP level 31, format needs 31, MFT gets 31"));
    EXPECT_TRUE(lines.contains("[oru-api] configured MeanBitRate: supported=ok modifiable=yes value=800000"));
    EXPECT_TRUE(lines.contains("[oru] timeBeginPeriod(1): ok, power throttling opt-out: ok"));
    const auto& output = fake->output_types.back();
    EXPECT_EQ(output.value("mpeg2_profile"), 66U);
    EXPECT_EQ(output.value("mpeg2_level"), 31U);
    // Media Foundation keeps width and height in one 64-bit attribute, which is why both are
    // compared as a single packed value.
    EXPECT_EQ(output.value("frame_size"), mf::pack(320, 180));
    EXPECT_EQ(output.value("max_keyframe_spacing"), 3600U);
    EXPECT_EQ(fake->input_type.value("offered"), 1U);  // the transform's own NV12 type
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "MediaFoundation H264 Encoder (Fake H264 Encoder MFT)");

    // A second configuration holds the timer already.
    DiagnosticLines again;
    auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
    ASSERT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_FALSE(again.contains("timeBeginPeriod"));
}

// Properties not named in a case are not checked. An expected nullopt means that the property must
// not be set at all, which is how a buffer of 0 ms is told from a buffer of 0 bits.
TEST_F(MfTest, VendorDefaultsAndEnvironmentVariables) {
    struct Case {
        const char* name;
        std::u16string vendor;
        std::map<std::string, std::string> vars;
        std::map<CodecProperty, std::optional<std::uint64_t>> expected;
    };
    // On AMD the maximum is 150 % of the mean: 800000 becomes 1200000, and with ORU_MF_PEAK_PCT at
    // 200 it becomes 1600000. At 50 it stays 800000, because the maximum does not go below the
    // mean. The upper-case "PCVBR" gives mode 0 even on AMD, whose default is mode 1. Intel in its
    // default mode sets no maximum; the quality mode or the full update brings it in, equal to the
    // mean.
    const Case cases[] = {
        {"amd",
         u"VEN_1002",
         {},
         {{CodecProperty::rate_control_mode, 1},
          {CodecProperty::max_bitrate, 1200000},
          {CodecProperty::min_qp, 30},
          {CodecProperty::gop_size, 3600}}},
        {"rc upper case", u"VEN_1002", {{"ORU_MF_RC", "PCVBR"}}, {{CodecProperty::rate_control_mode, 0}}},
        {"rc quality",
         u"VEN_8086",
         {{"ORU_MF_RC", "quality"}},
         {{CodecProperty::rate_control_mode, 3}, {CodecProperty::max_bitrate, 800000}}},
        {"full update", u"VEN_8086", {{"ORU_MF_RATE_UPDATE", "full"}}, {{CodecProperty::max_bitrate, 800000}}},
        {"peak 50", u"VEN_1002", {{"ORU_MF_PEAK_PCT", "50"}}, {{CodecProperty::max_bitrate, 800000}}},
        {"peak 200", u"VEN_1002", {{"ORU_MF_PEAK_PCT", "200"}}, {{CodecProperty::max_bitrate, 1600000}}},
        {"gop 0", u"VEN_8086", {{"ORU_MF_GOP", "0"}}, {{CodecProperty::gop_size, 0}}},
        {"no buffer", u"VEN_8086", {{"ORU_MF_VBV_MS", "0"}}, {{CodecProperty::buffer_size, std::nullopt}}},
        {"min qp",
         u"VEN_8086",
         {{"ORU_MF_MIN_QP", "22"}, {"ORU_MF_QVS", "70"}},
         {{CodecProperty::min_qp, 22}, {CodecProperty::quality_vs_speed, 70}}},
        {"latency off", u"VEN_8086", {{"ORU_MF_LOW_LATENCY", "off"}}, {{CodecProperty::low_latency_mode, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the new fake is installed, so that the encoder reads them afresh.
        for (const auto& [name, text] : c.vars) env.set(name, text);
        fake = &testing::install_fake_mf();
        fake->transforms = {{.vendor = c.vendor}};
        ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
        for (const auto& [property, expected] : c.expected) {
            EXPECT_EQ(value(property), expected) << static_cast<int>(property);
        }
        // The next pass replaces the fake, so the encoder goes first; the variables are then
        // cleared so that they do not reach the next case.
        encoder.reset();
        for (const auto& [name, text] : c.vars) env.set(name, std::nullopt);
    }
    // The buffer rule: 300 kbps over 66 ms, and the floor at 100 kbps.
    fake = &testing::install_fake_mf();
    ASSERT_EQ(start(320, 180, 300), WEBRTC_VIDEO_CODEC_OK);
    // 300000 x 66 / 1000 = 19800 bits.
    EXPECT_EQ(value(CodecProperty::buffer_size), 19800U);
    encoder.reset();
    ASSERT_EQ(start(320, 180, 100), WEBRTC_VIDEO_CODEC_OK);
    // 100000 x 66 / 1000 would be 6600 bits, so the floor of 8000 applies.
    EXPECT_EQ(value(CodecProperty::buffer_size), 8000U);
}

// The transform gets the higher of the level in the SDP and the level the picture size needs.
// 1920x1080 is 120 x 68 = 8160 macroblocks, at 30 fps 244800 a second, which is more than level
// 3.1 allows and just within 4.0. A transform that refuses the type is tried again without a
// level, or with a device manager if it asks for one.
TEST_F(MfTest, LevelsProfilesAndRefusedTypes) {
    struct Case {
        const char* name;
        webrtc::H264Profile profile;
        webrtc::H264Level level;
        int width, height;
        // H.264 profile numbers: 66 Baseline, 77 Main, 100 High.
        std::uint64_t mf_profile;
        // Empty means that the accepted type carries no level at all.
        std::optional<std::uint64_t> mf_level;
        testing::FakeMfTransformPlan plan;
        const char* line;
    };
    const Case cases[] = {
        {"5.1 small",
         webrtc::H264Profile::kProfileConstrainedBaseline,
         webrtc::H264Level::kLevel5_1,
         640,
         360,
         66,
         51,
         {},
         "[oru] SDP level 51, format needs 31, MFT gets 51"},
        {"3.1 at 1080p",
         webrtc::H264Profile::kProfileConstrainedBaseline,
         webrtc::H264Level::kLevel3_1,
         1920,
         1080,
         66,
         40,
         {},
         "[oru] SDP level 31, format needs 40, MFT gets 40"},
        {"high", webrtc::H264Profile::kProfileHigh, webrtc::H264Level::kLevel3_1, 320, 180, 100, 31, {}, nullptr},
        {"main", webrtc::H264Profile::kProfileMain, webrtc::H264Level::kLevel3_1, 320, 180, 77, 31, {}, nullptr},
        {"level refused",
         webrtc::H264Profile::kProfileConstrainedBaseline,
         webrtc::H264Level::kLevel3_1,
         320,
         180,
         66,
         std::nullopt,
         {.refuses_levels = true},
         "[oru] SetOutputType without level: ok"},
        {"needs d3d",
         webrtc::H264Profile::kProfileConstrainedBaseline,
         webrtc::H264Level::kLevel3_1,
         320,
         180,
         66,
         31,
         {.vendor = u"VEN_10DE", .needs_d3d = true},
         "[oru] MFT requires D3D; device manager: ok, SetOutputType retry: ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = &testing::install_fake_mf();
        fake->transforms = {c.plan};
        DiagnosticLines lines;
        width_ = c.width;
        height_ = c.height;
        ASSERT_EQ(start(c.width, c.height, 800, 30, format(c.profile, c.level)), WEBRTC_VIDEO_CODEC_OK);
        // Refused attempts may come before it, so the last type is the one in force.
        const auto& type = fake->output_types.back();
        EXPECT_EQ(type.value("mpeg2_profile"), c.mf_profile);
        EXPECT_EQ(type.value("mpeg2_level"), c.mf_level);
        if (c.line != nullptr) {
            EXPECT_TRUE(lines.contains(c.line)) << ::testing::PrintToString(lines.lines);
        }
        ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
        // A later configuration gives the transform the same device manager again.
        if (c.plan.needs_d3d) {
            auto codec = testing::codec_settings(webrtc::kVideoCodecH264, c.width, c.height);
            ASSERT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
            EXPECT_EQ(fake->managers_given, 2);
        }
        encoder.reset();
        // The sink belongs to the fixture; without this, streams of different sizes would pile up
        // in it.
        sink.outputs.clear();
    }
    // No NV12 input type offered: a bare one is made.
    fake = &testing::install_fake_mf();
    fake->offers_nv12_input = false;
    width_ = 320;
    height_ = 180;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(fake->input_type.subtype, mf::Subtype::nv12);
    // The "offered" mark is on types that the transform proposes, so its absence shows that the
    // encoder built this one itself.
    EXPECT_FALSE(fake->input_type.value("offered"));
    encoder.reset();
    // The rate-control mode refused after the types fails the configuration.
    fake->refused_streaming.clear();
    fake->refused = {};
    fake = &testing::install_fake_mf();
    DiagnosticLines lines;
    fake->refused_streaming = {CodecProperty::rate_control_mode};
    // Refused only once the transform streams is not this case: refuse it outright.
    fake->refused = {CodecProperty::rate_control_mode};
    EXPECT_EQ(start(), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_TRUE(lines.contains("[oru] rate control mode 0 rejected: 0x80070057"));
}

// Three disturbances on one running encoder: a refused input, a change of the output format, and a
// frame that yields no output. Except where the format changes twice, Encode must still report
// success.
TEST_F(MfTest, SynchronousTransformsThatRefuseInputOrChangeTheirOutput) {
    ManualMfClock clock;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    // The next input is refused once. The encoder takes out what is ready and offers the same
    // sample again, so the count of accepted inputs rises by one, not two.
    fake->not_accepting = 1;
    const int inputs = fake->inputs;
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(fake->inputs, inputs + 1);  // the same sample again after draining
    ASSERT_EQ(sink.outputs.size(), 2U);
    fake->stream_changes = 1;
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 3U);
    // One format change within a call is survived, as just shown. Two in a row end the call with a
    // failure, which keeps a transform that changes without end from holding the encoder in a
    // loop.
    fake->stream_changes = 2;
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
    // The transform skips a frame: its record goes and the next output keeps its own times.
    fake->skip_next_frames = 1;
    const std::size_t before = sink.outputs.size();
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    // Had the skipped frame's record stayed in the queue, this output would carry the timestamp of
    // the frame before it.
    EXPECT_EQ(sink.outputs.back().rtp, rtp);
    EXPECT_GE(sink.outputs.size(), before + 1);
    // No picture is lost in decoding, so the skipped frame left no gap in the references.
    EXPECT_EQ(decoded().size(), sink.outputs.size());
}

// An asynchronous transform takes input and gives output by events, so a frame may still be inside
// it when Encode returns. The tests set how many may stay there and how long Encode waits for one
// to come out.
TEST_F(MfTest, AnAsynchronousTransformKeepsFramesInFlightAndTimesOutOnTheManualClock) {
    ManualMfClock clock;
    fake->transforms = {{.async = true}};
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(encode(static_cast<std::uint8_t>(50 + 30 * i)), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 4U);
    EXPECT_EQ(sink.outputs[3].rtp, rtp);
    EXPECT_EQ(decoded().size(), 4U);

    // Outputs held: four may stay in flight, the fifth waits half a second and fails.
    fake->hold_outputs = true;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    // The first four calls return without waiting, since the limit is not exceeded yet.
    EXPECT_EQ(clock.waits, 0);
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
    // 1000 waits of 500 us are the half second, spent on the manual clock only.
    EXPECT_EQ(clock.waits, 1000);

    // With no frame allowed in flight, Encode returns only once the output came.
    encoder.reset();
    // Read again by the reload that follows; the encoder has to be gone by then, as the fake is
    // replaced.
    env.set("ORU_MF_MAX_PENDING", "0");
    reload();
    sink.outputs.clear();
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(sink.outputs.size(), 1U);
    // Set after reload, which put it back to off. With no frame allowed in flight the very first
    // held output is a timeout.
    fake->hold_outputs = true;
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
}

// The fake leaves the parameter sets out of its keyframes, and without them a receiver that joins
// at a keyframe cannot decode it. The encoder has to put in the sequence header it finds on the
// output type.
TEST_F(MfTest, KeyframesWithoutParameterSetsGetTheOutputTypesSequenceHeader) {
    ManualMfClock clock;
    fake->strip_parameter_sets = true;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
    ASSERT_EQ(encode(210, &key), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 3U);
    ASSERT_TRUE(sink.outputs[2].key);
    // The second keyframe is given alone to a new decoder. Decoding the whole stream would prove
    // less, since a decoder remembers the parameter sets of the first keyframe.
    const std::vector<testing::EncodedSink::Output> alone = {sink.outputs[2]};
    auto decoder = webrtc::H264Decoder::Create();
    const auto pictures = testing::decode_all(*decoder, webrtc::kVideoCodecH264, alone);
    ASSERT_EQ(pictures.size(), 1U);
    EXPECT_NEAR(pictures[0].mean_luma, 210, 8);
    EXPECT_EQ(decoded().size(), 3U);
}

TEST_F(MfTest, RunTimeBitrateChangesAndTheirLog) {
    ManualMfClock clock;
    ASSERT_EQ(start(320, 180, 1000), WEBRTC_VIDEO_CODEC_OK);
    DiagnosticLines lines;
    set_rate(1200000);
    EXPECT_EQ(value(CodecProperty::mean_bitrate), 1200000U);
    // The buffer follows the rate: 1200000 x 66 / 1000 = 79200 bits.
    EXPECT_EQ(value(CodecProperty::buffer_size), 79200U);
    // The default mode sets no maximum, neither at the start nor on a change.
    EXPECT_EQ(sets_of(CodecProperty::max_bitrate), 0);
    EXPECT_TRUE(
        lines.contains("1000000 -> 1200000 bps: mean ok rb=1200000 | max skip rb=n/a(0x80004001) | vbv ok "
                       "rb=79200 (+0 updates not logged)"));
    // After ten lines a second, further changes are counted and shown on the next line.
    for (std::uint32_t i = 0; i < 12; ++i) set_rate(1300000 + i * 1000);
    // The clock stood still so far, so all changes fell into one second: the first line and nine
    // of these twelve make ten, and three are only counted. A second later the next line reports
    // them.
    clock.now_us += 1'000'000;
    set_rate(2000000);
    EXPECT_TRUE(lines.contains("(+3 updates not logged)")) << ::testing::PrintToString(lines.lines);

    // Zero turns sending off; the next rate asks for a keyframe.
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    set_rate(0);
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
    set_rate(900000);
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    // Three entries for four calls: the frame sent at rate zero never reached the transform. The
    // third is forced because sending had stopped before it.
    EXPECT_EQ(fake->forced_keys, (std::vector<bool>{true, false, true}));

    // A frame rate of 29.97 gives samples 344827 apart.
    set_rate(900000, 29.97);
    // Sample times count units of 100 ns and the frame rate is cut to a whole number: 10000000 /
    // 29 = 344827.
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);

    // An AMD transform also moves the maximum, to 150 %.
    encoder.reset();
    fake = &testing::install_fake_mf();
    fake->transforms = {{.vendor = u"VEN_1002"}};
    ASSERT_EQ(start(320, 180, 1000), WEBRTC_VIDEO_CODEC_OK);
    set_rate(1200000);
    // 1200000 x 150 / 100 = 1800000.
    EXPECT_EQ(value(CodecProperty::max_bitrate), 1800000U);
}

// In this mode a new rate does not touch the running transform. A fresh one is opened once the
// target has been far enough away for 300 ms, and not within a second of the last reopening, so a
// target that moves about does not cause one reopening after another.
TEST_F(MfTest, ReopeningWithHysteresisOnTheManualClock) {
    ManualMfClock clock;
    env.set("ORU_MF_RATE_UPDATE", "reinit");
    reload();
    ASSERT_EQ(start(320, 180, 1000), WEBRTC_VIDEO_CODEC_OK);
    DiagnosticLines lines;
    const int activations = fake->activations;
    // Sends one frame per 50 ms of manual time. The decision to reopen is made while encoding, so
    // moving the clock without frames would change nothing.
    auto frames_for = [&](int ms) {
        for (int t = 0; t < ms; t += 50) {
            ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
            clock.now_us += 50'000;
        }
    };
    set_rate(1250000);  // 25 % away: never reopened
    frames_for(1000);
    EXPECT_EQ(fake->activations, activations);
    // The transform keeps its old rate, which shows that the change was not applied at run time
    // either.
    EXPECT_EQ(value(CodecProperty::mean_bitrate), 1000000U);
    set_rate(1400000);  // 40 % away, for 300 ms
    frames_for(250);
    EXPECT_EQ(fake->activations, activations);
    // Counted from the change of rate, the earlier frames fell at 0 to 200 ms; these fall at 250
    // and 300, and the one at 300 reopens.
    frames_for(100);
    EXPECT_EQ(fake->activations, activations + 1);
    // Opening the transform does not move the manual clock, hence 0 ms.
    EXPECT_TRUE(lines.contains("[oru-reinit] #1 1000000 -> 1400000 bps in 0 ms"));
    EXPECT_TRUE(lines.contains("[oru-reinit] first frame after re-init"));
    EXPECT_EQ(value(CodecProperty::mean_bitrate), 1400000U);
    EXPECT_FALSE(lines.contains("[oru] vendor"));  // first-time lines only before any reopening
    // A second large change soon after waits until a second has passed since the first.
    set_rate(3000000);
    frames_for(400);
    // On the same count the first reopening was at 300 ms and these frames end at 700. The target
    // has been far away for long enough, but the next reopening is held until 1300, which falls in
    // the 700 ms that follow.
    EXPECT_EQ(fake->activations, activations + 1);
    frames_for(700);
    EXPECT_EQ(fake->activations, activations + 2);
    // A reopened transform starts with a keyframe, so one decoder can read straight across both
    // changes.
    EXPECT_EQ(decoded().size(), sink.outputs.size());
}

TEST_F(MfTest, ATransformThatRefusesRunTimeChangesIsReopenedInstead) {
    ManualMfClock clock;
    ASSERT_EQ(start(320, 180, 1000), WEBRTC_VIDEO_CODEC_OK);
    // Set after start(), so the rate is accepted during configuration and refused only while the
    // transform streams.
    fake->refused_streaming = {CodecProperty::mean_bitrate};
    DiagnosticLines lines;
    set_rate(2000000);
    set_rate(2100000);
    EXPECT_TRUE(
        lines.contains("[oru-rate] runtime MeanBitRate 2000000 rejected (0x80070057); falling back to re-init"));
    // The first refusal is remembered: the second change is not tried on the transform, and so
    // prints no second line.
    EXPECT_EQ(
        std::count_if(lines.lines.begin(), lines.lines.end(),
                      [](const std::string& line) { return line.find("runtime MeanBitRate") != std::string::npos; }),
        1);
    const int activations = fake->activations;
    // The frames span 0 to 350 ms, enough to pass the 300 ms after which a distant target reopens
    // the transform.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
        clock.now_us += 50'000;
    }
    EXPECT_EQ(fake->activations, activations + 1);
    // After reopening, run-time changes are tried again (and refused again here).
    fake->refused_streaming.clear();
    // The reopened transform has forgotten the refusal, so this change goes straight to it without
    // another reopening.
    set_rate(2200000);
    EXPECT_EQ(value(CodecProperty::mean_bitrate), 2200000U);
}

TEST_F(MfTest, TheTestScheduleOverridesTheTarget) {
    EXPECT_EQ(parse_test_steps("500,1000"), (std::vector<std::uint32_t>{500000, 1000000}));
    // Values are in kbps. Leading spaces are skipped and a zero is left out. "700x" still counts
    // as 700, but the list ends at the x, so 900 is lost.
    EXPECT_EQ(parse_test_steps(" 300, 0,700x,900"), (std::vector<std::uint32_t>{300000, 700000}));
    EXPECT_TRUE(parse_test_steps("abc").empty());
    EXPECT_TRUE(parse_test_steps(nullptr).empty());

    ManualMfClock clock;
    env.set("ORU_MF_TEST_STEPS", "500,1000");
    reload();
    ASSERT_EQ(start(320, 180, 800), WEBRTC_VIDEO_CODEC_OK);
    // The first step applies from the configuration on, in place of the 800 kbps asked for.
    EXPECT_EQ(value(CodecProperty::mean_bitrate), 500000U);
    EXPECT_EQ(fake->output_types.back().value("avg_bitrate"), 800000U);  // the type keeps the target
    set_rate(2000000);
    // While a schedule runs, the target from SetRates does not reach the transform.
    EXPECT_EQ(value(CodecProperty::mean_bitrate), 500000U);
    // Three seconds are one step with ORU_MF_TEST_STEP_MS unset. The encoder looks at the schedule
    // when a frame comes, hence the encode before the check.
    clock.now_us += 3'000'000;
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(value(CodecProperty::mean_bitrate), 1000000U);
    clock.now_us += 3'000'000;
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    // After the last step the schedule starts again from the first.
    EXPECT_EQ(value(CodecProperty::mean_bitrate), 500000U);
}

// Frames that would overfill the window are left out before they reach the transform, and Encode
// still returns success, so a drop can be seen only in the fake's count of inputs.
TEST_F(MfTest, TheDropWindowDropsDeltaFramesButNeverKeyframes) {
    ManualMfClock clock;
    env.set("ORU_MF_DROP_MS", "100");
    reload();
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    set_rate(10000);  // a window of 1000 bits
    DiagnosticLines lines;
    int dropped = 0;
    for (int i = 0; i < 10; ++i) {
        const int before = fake->inputs;
        // The clock does not move in this loop, so nothing drains from the window between frames.
        // The luma changes with each frame, so there is something to code.
        ASSERT_EQ(encode(static_cast<std::uint8_t>(i * 25)), WEBRTC_VIDEO_CODEC_OK);
        if (fake->inputs == before) ++dropped;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_TRUE(lines.contains("dropped 1 frames since last log (total 1)"));
    const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
    int before = fake->inputs;
    ASSERT_EQ(encode(30, &key), WEBRTC_VIDEO_CODEC_OK);
    // The window is still full, yet a requested keyframe goes through, because a receiver that
    // asked for one cannot go on without it.
    EXPECT_EQ(fake->inputs, before + 1);
    // Ten seconds empty the window, so an ordinary frame passes again.
    clock.now_us += 10'000'000;
    before = fake->inputs;
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(fake->inputs, before + 1);
}

// Encode answers UNINITIALIZED both before the first configuration and after Release. A wrong
// codec is a parameter error, while a runtime that offers no usable transform is a general one.
TEST_F(MfTest, RefusalsBeforeAndAfterConfiguration) {
    encoder = create_mf_h264_encoder(format());
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "MediaFoundation H264 Encoder");
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    auto vp8 = testing::codec_settings(webrtc::kVideoCodecVP8, 320, 180);
    EXPECT_EQ(encoder->InitEncode(&vp8, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    fake->transforms.clear();
    auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERROR);
    // Without the codec property interface the encoder could not set a rate or ask for a keyframe,
    // so such a transform is refused.
    fake->transforms = {{.codec_api = false}};
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_ERROR);

    // "1" raises the timer resolution but leaves power throttling alone; unset does both, as the
    // first encoding test shows.
    env.set("ORU_MF_TIMER_RES", "1");
    fake = &testing::install_fake_mf();
    DiagnosticLines lines;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(lines.contains("[oru] timeBeginPeriod(1): ok, power throttling opt-out: skipped"));
    EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    encoder.reset();
    env.set("ORU_MF_TIMER_RES", "0");
    DiagnosticLines none;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_FALSE(none.contains("timeBeginPeriod"));
}

// Uses a stream from the encoder as input and follows it through the decoder twice, with pictures
// that arrive and pictures that must be refused. The encoder is destroyed before decoding starts,
// so what the fake counts from there on comes from the decoder.
TEST_F(MfTest, TheDecoderCropsToTheApertureAndKeepsTheTimestamps) {
    ManualMfClock clock;
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(encode(static_cast<std::uint8_t>(60 + 40 * i)), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 4U);
    encoder.reset();

    EXPECT_TRUE(mf_h264_decoder_available());
    MFVideoDecoderFactory factory;
    EXPECT_EQ(factory.GetSupportedFormats().size(), 8U);
    auto lower = format();
    lower.name = "h264";
    EXPECT_EQ(factory.CreateVideoDecoder(lower), nullptr);
    auto decoder = factory.CreateVideoDecoder(format());
    ASSERT_NE(decoder, nullptr);
    // 320x180 comes out of the transform as 320x192 with the picture as its aperture.
    const auto pictures = testing::decode_all(*decoder, webrtc::kVideoCodecH264, sink.outputs);
    ASSERT_EQ(pictures.size(), 4U);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].width, 320);
        // The coded height is a multiple of 16: 180 rows need 12 macroblock rows, 192. Without the
        // crop, 12 rows of padding would show at the bottom.
        EXPECT_EQ(pictures[i].height, 180);
        EXPECT_EQ(pictures[i].rtp, sink.outputs[i].rtp);
        EXPECT_NEAR(pictures[i].mean_luma, 60 + 40 * static_cast<int>(i), 8);
    }
    // With the fixture's adapters the pictures came as textures, read back through one
    // staging texture, each mapped and unmapped once.
    EXPECT_EQ(fake->texture_outputs, 4);
    // One staging texture serves all four pictures; making one per picture would give 4 here.
    EXPECT_EQ(fake->staging_made, 1);
    EXPECT_EQ(fake->staging_maps, 4);
    EXPECT_EQ(fake->staging_unmaps, 4);
    // A picture in a sample smaller than its size says is refused, never read past its end.
    fake->short_decoder_output = true;
    auto strict = factory.CreateVideoDecoder(format());
    // Counts the deliveries, so that a refused picture can be shown not to have reached the
    // callback. The comma returns 0 after counting.
    struct Count final : webrtc::DecodedImageCallback {
        int32_t Decoded(webrtc::VideoFrame&) override { return ++frames, 0; }
        int frames = 0;
    } count;
    webrtc::VideoDecoder::Settings small;
    small.set_codec_type(webrtc::kVideoCodecH264);
    small.set_max_render_resolution({320, 180});
    ASSERT_TRUE(strict->Configure(small));
    strict->RegisterDecodeCompleteCallback(&count);
    webrtc::EncodedImage first;
    first.SetEncodedData(
        webrtc::EncodedImageBuffer::Create(sink.outputs[0].bytes.data(), sink.outputs[0].bytes.size()));
    first.SetTimestamp(sink.outputs[0].rtp);
    EXPECT_EQ(strict->Decode(first, false, 0), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_EQ(count.frames, 0);
    fake->short_decoder_output = false;

    // With a video device the transform gets a device manager and decodes "in hardware".
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    settings.set_max_render_resolution({320, 180});
    const int managers = fake->managers_given;
    // decode_all released the decoder, so it is configured again; that hands over a device manager
    // once more.
    ASSERT_TRUE(decoder->Configure(settings));
    EXPECT_EQ(fake->managers_given, managers + 1);
    EXPECT_EQ(decoder->GetDecoderInfo().implementation_name, "MediaFoundation H264 Decoder (DXVA)");
    EXPECT_TRUE(decoder->GetDecoderInfo().is_hardware_accelerated);

    // No staging texture to read a decoded picture back into: the picture is an error.
    fake->create_staging = mf::E_FAIL;
    // The sink that decode_all registered no longer exists, so the decoder needs another callback
    // before it is used again.
    decoder->RegisterDecodeCompleteCallback(&count);
    testing::LogLines log(rtc::LS_ERROR);
    EXPECT_EQ(decoder->Decode(first, false, 0), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_EQ(log.count("Failed to create staging texture: 0x80004005"), 1);
    EXPECT_EQ(count.frames, 0);
}

// A missing or unusable device is no reason to fail: Configure succeeds and the name reports
// software. Bad settings and bad input do fail, with a code that tells which of the two it was.
TEST_F(MfTest, TheDecoderRefusesBadSettingsAndInputAndRunsInSoftwareWithoutADevice) {
    auto decoder = MFVideoDecoderFactory().CreateVideoDecoder(format());
    ASSERT_NE(decoder, nullptr);
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    settings.set_max_render_resolution({0, 0});
    EXPECT_FALSE(decoder->Configure(settings));
    settings.set_codec_type(webrtc::kVideoCodecVP8);
    settings.set_max_render_resolution({320, 180});
    EXPECT_FALSE(decoder->Configure(settings));
    webrtc::EncodedImage image;
    // Both configurations above were refused, so the decoder still counts as not configured.
    EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);

    // A device the manager cannot take: decoding goes on in software, with the reason.
    settings.set_codec_type(webrtc::kVideoCodecH264);
    const std::pair<mf::HRESULT, mf::HRESULT> refusals[] = {{mf::E_FAIL, mf::S_OK}, {mf::S_OK, mf::E_INVALIDARG}};
    for (const auto& [create, reset] : refusals) {
        fake->create_manager = create;
        fake->reset_device = reset;
        // Made anew in each pass, so the count of 1 refers to this refusal alone.
        testing::LogLines log(rtc::LS_WARNING);
        ASSERT_TRUE(decoder->Configure(settings));
        EXPECT_EQ(decoder->GetDecoderInfo().implementation_name, "MediaFoundation H264 Decoder (software)");
        EXPECT_EQ(log.count("D3D11 unavailable for H264 decode, falling back to software: " +
                            std::string(create != mf::S_OK ? "0x80004005" : "0x80070057")),
                  1);
    }
    fake->create_manager = fake->reset_device = mf::S_OK;

    testing::install_adapters({});  // no device: software decoding
    ASSERT_TRUE(decoder->Configure(settings));
    EXPECT_EQ(decoder->GetDecoderInfo().implementation_name, "MediaFoundation H264 Decoder (software)");
    EXPECT_FALSE(decoder->GetDecoderInfo().is_hardware_accelerated);
    struct Sink final : webrtc::DecodedImageCallback {
        int32_t Decoded(webrtc::VideoFrame&) override { return 0; }
    } callback;
    decoder->RegisterDecodeCompleteCallback(&callback);
    // The image has no data yet and is turned away before the transform is asked.
    EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    const std::uint8_t bytes[] = {0, 0, 0, 1, 0x65, 0x88};
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes, sizeof(bytes)));
    // After one refusal the decoder takes out what is ready and tries again. A second refusal is
    // an error, and the fake has then accepted no input.
    fake->decoder_not_accepting = 2;
    EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_EQ(fake->decoder_inputs, 0);
    EXPECT_EQ(decoder->Release(), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);

    fake = &testing::install_fake_mf();
    fake->has_decoder = false;
    EXPECT_FALSE(mf_h264_decoder_available());
}

// The combined factory lists the hardware formats first, then those of the library, with AV1 last.
// A request goes to the first part that claims its format, so the order decides who decodes H.264.
TEST_F(MfTest, TheProgramsDecoderFactoryPutsTheHardwareDecoderFirstForH264) {
    auto factory = make_video_decoder_factory();
    const auto formats = factory->GetSupportedFormats();
    ASSERT_GT(formats.size(), 9U);
    const auto hardware = MFVideoDecoderFactory().GetSupportedFormats();
    EXPECT_TRUE(std::equal(hardware.begin(), hardware.end(), formats.begin()));
    EXPECT_EQ(formats.back().name, "AV1");
    auto name_of = [&](const webrtc::SdpVideoFormat& wanted) {
        auto decoder = factory->CreateVideoDecoder(wanted);
        // "none" stands for a null decoder, so that a refusal can be compared like a name.
        return decoder ? std::string(decoder->ImplementationName()) : std::string("none");
    };
    // The name says software because the decoder has not been configured and holds no device yet.
    EXPECT_EQ(name_of(format()), "MediaFoundation H264 Decoder (software)");
    auto other_mode = format();
    // This packetization mode does not keep the request from the hardware decoder.
    other_mode.parameters["packetization-mode"] = "2";
    EXPECT_EQ(name_of(other_mode), "MediaFoundation H264 Decoder (software)");
    auto lower = format();
    lower.name = "h264";
    EXPECT_EQ(name_of(lower), "none");  // claimed by the hardware formats, refused by their exact name
    EXPECT_NE(name_of(webrtc::SdpVideoFormat("VP8")), "none");

    // Without the hardware decoder the library's own decoder serves H.264.
    fake = &testing::install_fake_mf();
    fake->has_decoder = false;
    auto plain = make_video_decoder_factory();
    EXPECT_EQ(plain->GetSupportedFormats().front().name, "VP8");
    // The same lower-case name that got no decoder above is served now, because no hardware format
    // claims it first.
    auto decoder = plain->CreateVideoDecoder(lower);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(std::string(decoder->ImplementationName()).find("MediaFoundation"), std::string::npos);
}

// One output comes twice, so two frames give three outputs. The frame's record is used up by the
// first copy; the second is delivered all the same, with zero as its timestamp.
TEST_F(MfTest, AnOutputWithoutItsFrameIsStillDeliveredAndTracedWhenAsked) {
    ManualMfClock clock;
    env.set("ORU_MF_TRACE", "1");
    reload();
    ASSERT_EQ(start(), WEBRTC_VIDEO_CODEC_OK);
    DiagnosticLines lines;
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    fake->repeat_next_outputs = 1;
    ASSERT_EQ(encode(), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.outputs.size(), 3U);
    // The second frame's timestamp, 2 x 3000, goes to the first of the two copies.
    EXPECT_EQ(sink.outputs[1].rtp, 6000U);
    EXPECT_EQ(sink.outputs[2].rtp, 0U);  // no frame left to take its times from
    EXPECT_TRUE(lines.contains("[oru-trace] t=")) << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(lines.contains("enc_us=-1"));  // the stand-in record has no submit time
}

}  // namespace
}  // namespace oru::video_codecs

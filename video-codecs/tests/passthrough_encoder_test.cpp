// The pass-through encoder: what it offers, what it refuses, and how it keeps a
// pre-encoded stream decodable.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "oru/video_codecs/encoded_frame_buffer.hpp"
#include "log_lines.hpp"
#include "oru/video_codecs/passthrough_encoder.hpp"

namespace oru::video_codecs {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::LogLines;

// One image as it reached the callback, kept by value so a test can inspect it after Encode has
// returned. The exception is data, which holds just the address of the payload: compare it, but do
// not read through it, since nothing here keeps that memory alive.
struct Sent {
    Bytes bytes;
    const std::uint8_t* data = nullptr;
    webrtc::VideoFrameType type = webrtc::VideoFrameType::kEmptyFrame;
    std::uint32_t width = 0, height = 0, rtp = 0;
    std::int64_t capture_ms = 0;
    webrtc::CodecSpecificInfo info;
};

// Stands in for the sender behind the encoder. An image is recorded before the answer is chosen,
// so one that is refused still appears in sent; tests that set refuse have to count it.
class Recorder final : public webrtc::EncodedImageCallback {
public:
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
        Sent s;
        s.bytes.assign(image.data(), image.data() + image.size());
        s.data = image.data();
        s.type = image._frameType;
        s.width = image._encodedWidth;
        s.height = image._encodedHeight;
        s.rtp = image.Timestamp();
        s.capture_ms = image.capture_time_ms_;
        // When no codec information is passed, info keeps its default state, so a test that checks
        // codecType would fail instead of crashing.
        if (info != nullptr) s.info = *info;
        sent.push_back(std::move(s));
        return Result(refuse ? Result::ERROR_SEND_FAILED : Result::OK);
    }
    void OnDroppedFrame(DropReason) override { ++dropped; }
    std::vector<Sent> sent;
    int dropped = 0;
    bool refuse = false;
};

// The size equals the 320x240 that Producer gives its units, so the tests exercise codec and
// stream rules, not a size mismatch.
webrtc::VideoCodec settings_for(webrtc::VideoCodecType type) {
    webrtc::VideoCodec codec;
    codec.codecType = type;
    codec.width = 320;
    codec.height = 240;
    codec.maxFramerate = 30;
    return codec;
}

const webrtc::VideoEncoder::Settings kSettings(webrtc::VideoEncoder::Capabilities(false), 1, 0);

// The source side of the stream. Key requests and rates live in shared state that travels inside
// each unit, so the encoder can answer the producer only through a frame it has been given; the
// tests read the same two objects afterwards.
struct Producer {
    EncodedVideoCodec codec = EncodedVideoCodec::h264;
    std::shared_ptr<std::atomic<bool>> key_request = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<EncodedRateControlState> rates = std::make_shared<EncodedRateControlState>();
    int source_tag = 0;  // its address names the source

    // Reads codec at the time of the call, so changing producer.codec affects later units and not
    // those already built. The key flag becomes a label on the buffer; the bytes are not examined
    // here to see whether they agree with it.
    rtc::scoped_refptr<EncodedVideoFrameBuffer> unit(bool key, std::uint64_t sequence, const Bytes& bytes,
                                                     const void* source = nullptr) {
        auto buffer = rtc::make_ref_counted<EncodedVideoFrameBuffer>(
            codec, key ? EncodedFrameKind::key : EncodedFrameKind::delta,
            webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()), 320, 240, key_request, rates);
        // Source and sequence together say whether a unit continues the previous one. Without an
        // explicit source the address of source_tag is used, so units from one Producer count as
        // one stream.
        buffer->set_origin(source != nullptr ? source : &source_tag, sequence);
        return buffer;
    }
};

// The timestamp is in microseconds and comes out of the encoder in milliseconds: 5'000'000 here is
// the capture_ms of 5000 checked below.
webrtc::VideoFrame frame_of(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, std::uint32_t rtp = 9000) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(std::move(buffer))
        .set_timestamp_rtp(rtp)
        .set_timestamp_us(5'000'000)
        .build();
}

// The default payload for key and delta units alike, so in the H.264 tests the frame type must
// come from the label on the buffer and not from these bytes.
const Bytes kH264Unit = {0, 0, 0, 1, 0x65, 0x88, 0x84};

// Each test begins with a working H.264 encoder. Calling start() again swaps the encoder but keeps
// recorder, producer and logs, so earlier images and counts carry over unless the test clears
// them.
class PassthroughTest : public ::testing::Test {
protected:
    // The type configures the encoder and codec labels the units that follow; the two must name
    // the same codec, or Encode refuses the frames. A failed ASSERT here leaves this helper only,
    // so the calling test would carry on.
    void start(const char* name, webrtc::VideoCodecType type, EncodedVideoCodec codec) {
        encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat(name));
        ASSERT_NE(encoder, nullptr);
        auto settings = settings_for(type);
        ASSERT_EQ(encoder->InitEncode(&settings, kSettings), WEBRTC_VIDEO_CODEC_OK);
        ASSERT_EQ(encoder->RegisterEncodeCompleteCallback(&recorder), WEBRTC_VIDEO_CODEC_OK);
        producer.codec = codec;
    }
    void SetUp() override { start("H264", webrtc::kVideoCodecH264, EncodedVideoCodec::h264); }

    // Returns the code from Encode. OK does not mean that the frame went out: a held delta returns
    // OK as well, so tests also look at recorder.sent, recorder.dropped or the key request.
    int send(bool key, std::uint64_t sequence, const Bytes& bytes = kH264Unit, const void* source = nullptr,
             const std::vector<webrtc::VideoFrameType>* types = nullptr) {
        return encoder->Encode(frame_of(producer.unit(key, sequence, bytes, source)), types);
    }
    // Reads and clears the flag in one step, so each check covers only the frames sent since the
    // last one and a stale request cannot satisfy a later expectation.
    bool take_key_request() { return producer.key_request->exchange(false); }

    PassthroughVideoEncoderFactory factory;
    std::unique_ptr<webrtc::VideoEncoder> encoder;
    Recorder recorder;
    Producer producer;
    LogLines logs;
};

// Counts of this line add up over a test: 0, 1, 1 and then 2 in the gap test below.
constexpr const char* kGapLine =
    "PassthroughVideoEncoder: frame gap before encoder; holding delta frames until the next keyframe";

TEST(PassthroughFactory, OffersItsFormatsInOrder) {
    PassthroughVideoEncoderFactory factory;
    using P = webrtc::SdpVideoFormat::Parameters;
    // Compared index by index, so moving an entry in the factory's list fails the test even when
    // the set of formats is the same. H265 and HEVC are separate entries.
    const std::vector<std::pair<std::string, P>> expected = {
        {"VP8", {}},
        {"VP9", {{"profile-id", "0"}}},
        {"AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}}},
        {"H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}},
        {"H265", {}},
        {"HEVC", {}},
    };
    const auto formats = factory.GetSupportedFormats();
    ASSERT_EQ(formats.size(), expected.size());
    for (std::size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(formats[i].name, expected[i].first);
        EXPECT_EQ(formats[i].parameters, expected[i].second) << formats[i].name;
        // AV1 is the one format that lists a scalability mode, which agrees with the query test
        // below, where L1T3 is refused for AV1 but accepted for VP9.
        if (formats[i].name == "AV1") {
            ASSERT_EQ(formats[i].scalability_modes.size(), 1u);
            EXPECT_EQ(formats[i].scalability_modes[0], webrtc::ScalabilityMode::kL1T1);
        } else {
            EXPECT_TRUE(formats[i].scalability_modes.empty()) << formats[i].name;
        }
    }
    EXPECT_EQ(factory.GetImplementations(), formats);
}

TEST(PassthroughFactory, MatchesOnTheCodecOnlyAndAv1OnlyInOneLayer) {
    PassthroughVideoEncoderFactory factory;
    struct Case {
        webrtc::SdpVideoFormat format;
        absl::optional<std::string> mode;
        bool supported;
    };
    // Parameters do not take part in the match: VP9 with profile-id 2 is supported although
    // profile 0 is the one offered, and so is H264 with packetization-mode 0. The name must match
    // in case, so "h264" is unsupported while "H264" is accepted.
    const Case cases[] = {
        {webrtc::SdpVideoFormat("AV1"), "L1T3", false},
        {webrtc::SdpVideoFormat("AV1"), "L1T1", true},
        {webrtc::SdpVideoFormat("AV1"), absl::nullopt, true},
        {webrtc::SdpVideoFormat("VP9", {{"profile-id", "2"}}), "L1T3", true},
        {webrtc::SdpVideoFormat("H264", {{"packetization-mode", "0"}}), absl::nullopt, true},
        {webrtc::SdpVideoFormat("HEVC"), absl::nullopt, true},
        {webrtc::SdpVideoFormat("h264"), absl::nullopt, false},
        {webrtc::SdpVideoFormat("red"), absl::nullopt, false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, with "-" where no scalability mode was asked for.
        SCOPED_TRACE(c.format.ToString() + " " + c.mode.value_or("-"));
        const auto answer = factory.QueryCodecSupport(c.format, c.mode);
        EXPECT_EQ(answer.is_supported, c.supported);
        EXPECT_EQ(answer.is_power_efficient, c.supported);
    }
    EXPECT_EQ(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("h264")), nullptr);
    EXPECT_EQ(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("FOO")), nullptr);
    for (const char* name : {"H264", "H265", "HEVC", "VP8", "VP9", "AV1"}) {
        auto encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat(name));
        ASSERT_NE(encoder, nullptr) << name;
        const auto info = encoder->GetEncoderInfo();
        EXPECT_EQ(info.implementation_name, kPassthroughEncoderName);
        // Frames carry encoded units in native buffers, so the encoder has to declare native
        // handles and prefer kNative; otherwise WebRTC may convert a frame to pixels before
        // handing it over.
        EXPECT_TRUE(info.supports_native_handle);
        EXPECT_TRUE(info.has_trusted_rate_controller);
        // Without QP thresholds WebRTC's quality scaler has no limits to act on, which suits an
        // encoder that cannot change the size of a finished picture.
        EXPECT_FALSE(info.scaling_settings.thresholds.has_value());
        EXPECT_EQ(std::vector(info.preferred_pixel_formats.begin(), info.preferred_pixel_formats.end()),
                  std::vector{webrtc::VideoFrameBuffer::Type::kNative});
    }
}

TEST_F(PassthroughTest, RefusesWhatItCannotSend) {
    auto vp8 = settings_for(webrtc::kVideoCodecVP8);
    // SetUp has already initialised this encoder. The refused calls do not undo that: the frames
    // below fail with ERR_PARAMETER on their own content, not with UNINITIALIZED.
    EXPECT_EQ(encoder->InitEncode(nullptr, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(encoder->InitEncode(&vp8, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);

    // Pixels, not an encoded unit.
    auto pixels = webrtc::I420Buffer::Create(320, 240);
    webrtc::I420Buffer::SetBlack(pixels.get());
    EXPECT_EQ(encoder->Encode(frame_of(pixels), nullptr), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(logs.count("PassthroughVideoEncoder received a non-encoded frame buffer"), 1);

    producer.codec = EncodedVideoCodec::vp8;
    EXPECT_EQ(send(true, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(logs.count("PassthroughVideoEncoder frame codec does not match sender codec"), 1);
    // A codec value outside the ones the tests name gets the same refusal as a plain mismatch. The
    // field is put back afterwards so that the empty unit is judged for its emptiness and not for
    // its codec.
    producer.codec = static_cast<EncodedVideoCodec>(7);
    EXPECT_EQ(send(true, 1), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    producer.codec = EncodedVideoCodec::h264;

    EXPECT_EQ(send(true, 2, {}), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(logs.count("PassthroughVideoEncoder received an empty frame"), 1);
    // The empty unit left the encoder holding: the next delta waits for a key frame.
    EXPECT_EQ(send(false, 3), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(recorder.sent.empty());
    // Frames refused with an error are not reported as dropped. Of all the frames sent so far,
    // only the held delta reaches OnDroppedFrame.
    EXPECT_EQ(recorder.dropped, 1);

    ASSERT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
    // A key frame is used so that holding cannot be the reason for the failure. After Release the
    // encoder reports a missing callback, so it takes a new registration before frames can flow
    // again.
    EXPECT_EQ(send(true, 4), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    EXPECT_EQ(logs.count("PassthroughVideoEncoder callback is not registered"), 1);
    EXPECT_TRUE(recorder.sent.empty());
}

TEST_F(PassthroughTest, AKeyFrameGoesOutUncopiedWithItsCodecInformation) {
    // The unit is kept in a local so that its payload is still alive when its address is compared
    // with the one the callback saw.
    auto unit = producer.unit(true, 0, kH264Unit);
    ASSERT_EQ(encoder->Encode(frame_of(unit, 1234), nullptr), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(recorder.sent.size(), 1u);
    const auto& s = recorder.sent[0];
    EXPECT_EQ(s.bytes, kH264Unit);
    EXPECT_EQ(s.data, unit->payload()->data());  // shared with the producer
    EXPECT_EQ(s.type, webrtc::VideoFrameType::kVideoFrameKey);
    EXPECT_EQ(s.width, 320u);
    EXPECT_EQ(s.height, 240u);
    EXPECT_EQ(s.rtp, 1234u);
    EXPECT_EQ(s.capture_ms, 5000);
    EXPECT_EQ(s.info.codecType, webrtc::kVideoCodecH264);
    EXPECT_TRUE(s.info.end_of_picture);
    EXPECT_EQ(s.info.codecSpecific.H264.packetization_mode, webrtc::H264PacketizationMode::NonInterleaved);
    EXPECT_FALSE(take_key_request());
}

TEST_F(PassthroughTest, Vp8AndVp9CarryTheirSingleLayerDescription) {
    start("VP9", webrtc::kVideoCodecVP9, EncodedVideoCodec::vp9);
    ASSERT_EQ(send(true, 0, {0x82, 0x49}), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(send(false, 1, {0x86, 0x00}), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(recorder.sent.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // The first unit is the key frame and the second a delta. The key describes the layer
        // structure and has no references; the delta leaves the structure out and refers to one
        // picture, the one just before it (pid_diff 1).
        const bool key = i == 0;
        const auto& vp9 = recorder.sent[i].info.codecSpecific.VP9;
        EXPECT_EQ(recorder.sent[i].info.codecType, webrtc::kVideoCodecVP9);
        EXPECT_EQ(vp9.inter_pic_predicted, !key);
        EXPECT_EQ(vp9.ss_data_available, key);
        EXPECT_EQ(vp9.spatial_layer_resolution_present, key);
        EXPECT_EQ(vp9.num_ref_pics, key ? 0 : 1);
        EXPECT_EQ(vp9.num_spatial_layers, 1u);
        EXPECT_EQ(vp9.width[0], 320);
        EXPECT_EQ(vp9.height[0], 240);
        EXPECT_EQ(vp9.gof.num_frames_in_gof, 1u);
        EXPECT_EQ(vp9.gof.pid_diff[0][0], 1);
    }

    // The recorder outlives the change of encoder, so the two VP9 images must go before the size
    // check for VP8.
    recorder.sent.clear();
    start("VP8", webrtc::kVideoCodecVP8, EncodedVideoCodec::vp8);
    ASSERT_EQ(send(true, 2, {0x10, 0x02, 0x00}), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(recorder.sent.size(), 1u);
    EXPECT_EQ(recorder.sent[0].info.codecType, webrtc::kVideoCodecVP8);
    // In WebRTC -1 is the value for "no key index".
    EXPECT_EQ(recorder.sent[0].info.codecSpecific.VP8.keyIdx, -1);
    EXPECT_FALSE(recorder.sent[0].info.codecSpecific.VP8.nonReference);
}

// Follows one stream through its states: holding, flowing, broken by a missing number, resumed by
// a key frame, and broken again by a change of source. A held delta is dropped with OK and asks
// the producer for a key frame.
TEST_F(PassthroughTest, DeltaFramesAfterAGapWaitForAKeyFrame) {
    // Nothing forwarded yet: the first delta is held without the gap line.
    EXPECT_EQ(send(false, 4), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(take_key_request());
    EXPECT_EQ(recorder.dropped, 1);
    EXPECT_EQ(logs.count(kGapLine), 0);

    // A key frame needs no predecessor, so it ends the hold whatever its number; delta 6 then
    // continues from 5.
    EXPECT_EQ(send(true, 5), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(send(false, 6), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(recorder.sent.size(), 2u);
    EXPECT_FALSE(take_key_request());

    EXPECT_EQ(send(false, 8), WEBRTC_VIDEO_CODEC_OK);  // 7 never came
    EXPECT_EQ(logs.count(kGapLine), 1);
    EXPECT_TRUE(take_key_request());
    // The request was cleared by the check before, so this one shows that each held delta asks
    // again, while the log line is not repeated.
    EXPECT_EQ(send(false, 9), WEBRTC_VIDEO_CODEC_OK);  // follows 8, but the stream is broken
    EXPECT_TRUE(take_key_request());
    EXPECT_EQ(recorder.sent.size(), 2u);
    // The three are 4, 8 and 9.
    EXPECT_EQ(recorder.dropped, 3);
    EXPECT_EQ(logs.count(kGapLine), 1);  // once per gap

    EXPECT_EQ(send(true, 10), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(send(false, 11), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(recorder.sent.size(), 4u);

    // The next number from another source is a gap too.
    int other = 0;
    // 12 does follow 11, so the number alone would let this delta through; the different source
    // address is what makes it a gap.
    EXPECT_EQ(send(false, 12, kH264Unit, &other), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(recorder.sent.size(), 4u);
    EXPECT_EQ(logs.count(kGapLine), 2);
}

// The encoder cannot turn a delta into a key frame. It passes the request on through the shared
// flag and, since the stream is unbroken, still forwards the delta unchanged.
TEST_F(PassthroughTest, AKeyFrameAskedOfAContiguousStreamGoesToTheProducer) {
    ASSERT_EQ(send(true, 0), WEBRTC_VIDEO_CODEC_OK);
    const std::vector<webrtc::VideoFrameType> want_key = {webrtc::VideoFrameType::kVideoFrameKey};
    ASSERT_EQ(send(false, 1, kH264Unit, nullptr, &want_key), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(take_key_request());
    ASSERT_EQ(recorder.sent.size(), 2u);  // the delta still goes out
    EXPECT_EQ(recorder.sent[1].type, webrtc::VideoFrameType::kVideoFrameDelta);
}

TEST_F(PassthroughTest, TheProducerLearnsTheLatestRatesOnceWithTheNextFrame) {
    // Splits the bitrate over two temporal layers of one spatial layer. For 800'000 each gets
    // 400'000, so the producer sees 800'000 only if it is given the sum and not one layer's share.
    const auto rates = [](std::uint32_t bps, double fps) {
        webrtc::VideoBitrateAllocation allocation;
        allocation.SetBitrate(0, 0, bps / 2);
        allocation.SetBitrate(0, 1, bps / 2);
        return webrtc::VideoEncoder::RateControlParameters(allocation, fps);
    };
    encoder->SetRates(rates(400'000, 15));
    // Replaces the first pair before any frame was sent, so 400'000 and 15 must never show up in
    // the producer's state.
    encoder->SetRates(rates(800'000, 30));
    {
        // The inner block lets go of the mutex before the next send(), during which the encoder
        // updates this same state.
        std::lock_guard lock(producer.rates->mutex);
        EXPECT_FALSE(producer.rates->updated);  // not before a frame
    }
    ASSERT_EQ(send(true, 0), WEBRTC_VIDEO_CODEC_OK);
    {
        std::lock_guard lock(producer.rates->mutex);
        EXPECT_TRUE(producer.rates->updated);
        EXPECT_EQ(producer.rates->target_bitrate_bps, 800'000u);
        EXPECT_DOUBLE_EQ(producer.rates->frame_rate, 30.0);
        // Plays the producer taking the update. With no further SetRates, the next frame must
        // leave the flag false, which shows that rates are not announced again with every frame.
        producer.rates->updated = false;
    }
    ASSERT_EQ(send(false, 1), WEBRTC_VIDEO_CODEC_OK);
    std::lock_guard lock(producer.rates->mutex);
    EXPECT_FALSE(producer.rates->updated);
}

TEST_F(PassthroughTest, ARefusedImageLeavesTheEncoderHolding) {
    recorder.refuse = true;
    EXPECT_EQ(send(true, 0), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_EQ(logs.count("PassthroughVideoEncoder callback failed "), 1);
    recorder.refuse = false;
    // Unit 1 follows 0 directly, so there is no gap in the numbers. It is held because 0 was never
    // accepted, and a delta built on it could not be decoded.
    EXPECT_EQ(send(false, 1), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(recorder.sent.size(), 1u);  // only the refused one
    EXPECT_TRUE(take_key_request());
}

// OBUs with size fields: sequence header (type 1), frame (type 6), temporal delimiter (type 2).
const Bytes kSequenceHeader = {0x0A, 0x02, 0xAA, 0xBB};
const Bytes kFrameObu = {0x32, 0x01, 0x10};
const Bytes kDelimiterObu = {0x12, 0x00};

// Appends the parts in the order given, so expected units can be written as lists of OBUs.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(PassthroughTest, Av1UnitsAreRepairedAndKeyFramesGetTheCachedSequenceHeader) {
    start("AV1", webrtc::kVideoCodecAV1, EncodedVideoCodec::av1);
    // This unit supplies the header that is cached. It goes out without its temporal delimiter,
    // and so does the next.
    ASSERT_EQ(send(true, 0, joined({kDelimiterObu, kSequenceHeader, kFrameObu})), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(send(false, 1, joined({kDelimiterObu, kFrameObu})), WEBRTC_VIDEO_CODEC_OK);
    // A key frame that arrives without a sequence header. The one seen in unit 0 is put in front,
    // so a receiver can start decoding here.
    ASSERT_EQ(send(true, 2, kFrameObu), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(recorder.sent.size(), 3u);
    EXPECT_EQ(recorder.sent[0].bytes, joined({kSequenceHeader, kFrameObu}));
    EXPECT_EQ(recorder.sent[1].bytes, kFrameObu);                             // deltas get no header
    EXPECT_EQ(recorder.sent[2].bytes, joined({kSequenceHeader, kFrameObu}));  // the cached one
    EXPECT_EQ(recorder.sent[0].info.codecType, webrtc::kVideoCodecAV1);
    EXPECT_TRUE(recorder.sent[0].info.generic_frame_info.has_value());
    EXPECT_TRUE(recorder.sent[0].info.template_structure.has_value());
    // The template structure goes with key frames; the delta does without it.
    EXPECT_FALSE(recorder.sent[1].info.template_structure.has_value());

    // Once the delimiter is taken away nothing is left to send, so the unit is refused instead of
    // going out empty.
    EXPECT_EQ(send(false, 3, kDelimiterObu), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(logs.count("PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize"), 1);
    EXPECT_EQ(send(false, 4, kFrameObu), WEBRTC_VIDEO_CODEC_OK);  // held after the error
    EXPECT_EQ(recorder.sent.size(), 3u);

    // A new initialisation forgets the cached header.
    auto settings = settings_for(webrtc::kVideoCodecAV1);
    // The callback is not registered again, yet the next image still reaches the recorder:
    // InitEncode clears the cached header but keeps the registration.
    ASSERT_EQ(encoder->InitEncode(&settings, kSettings), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(send(true, 5, kFrameObu), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(recorder.sent.size(), 4u);
    // The same input as unit 2, now sent without a header because none has been seen since the new
    // InitEncode.
    EXPECT_EQ(recorder.sent[3].bytes, kFrameObu);
}

}  // namespace
}  // namespace oru::video_codecs

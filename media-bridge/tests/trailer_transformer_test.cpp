#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../src/packet_trailer_format.hpp"
#include "../src/trailer_transformer.hpp"
#include "rtc_base/ref_counted_object.h"

using namespace oru::media_bridge;
namespace wb = oru::webrtc_binding;

namespace {

class Frame final : public webrtc::TransformableFrameInterface {
public:
    Frame(Bytes data, std::uint32_t ssrc = 7, std::uint32_t rtp = 9000, std::uint8_t payload_type = 96)
        : data_(std::move(data)), ssrc_(ssrc), rtp_(rtp), payload_type_(payload_type) {}
    rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
    void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
    uint8_t GetPayloadType() const override { return payload_type_; }
    uint32_t GetSsrc() const override { return ssrc_; }
    uint32_t GetTimestamp() const override { return rtp_; }

private:
    Bytes data_;
    std::uint32_t ssrc_, rtp_;
    std::uint8_t payload_type_;
};

class Collector : public webrtc::TransformedFrameCallback {
public:
    void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        auto data = frame->GetData();
        got.emplace_back(data.begin(), data.end());
    }
    std::vector<Bytes> got;
};

const Bytes kPayload = {1, 2, 3, 4, 5, 6};

// One transform with its handler, the library's default callback and the stages the
// handler's observers saw.
struct Fixture {
    explicit Fixture(bool send, PacketTrailerTransformer::ReceiveCodecs codecs = {}) {
        transformer = rtc::make_ref_counted<PacketTrailerTransformer>(send, std::weak_ptr(handler), std::move(codecs));
        transformer->RegisterTransformedFrameCallback(library);
        handler->set_publish_timing_observer(std::make_shared<const std::function<void(const wb::VideoPublishTiming&)>>(
            [this](const wb::VideoPublishTiming& t) { published.push_back(t); }));
        handler->set_subscribe_timing_observer(
            std::make_shared<const std::function<void(const wb::VideoSubscribeTiming&)>>(
                [this](const wb::VideoSubscribeTiming& t) { subscribed.push_back(t); }));
    }
    std::shared_ptr<wb::PacketTrailerHandler> handler = std::make_shared<wb::PacketTrailerHandler>();
    rtc::scoped_refptr<PacketTrailerTransformer> transformer;
    rtc::scoped_refptr<rtc::RefCountedObject<Collector>> library{new rtc::RefCountedObject<Collector>()};
    std::vector<wb::VideoPublishTiming> published;
    std::vector<wb::VideoSubscribeTiming> subscribed;
};

std::vector<wb::VideoPublishStage> stages(const std::vector<wb::VideoPublishTiming>& timings) {
    std::vector<wb::VideoPublishStage> out;
    for (const auto& t : timings) out.push_back(t.stage);
    return out;
}

}  // namespace

// The values registered at capture are found by the encoded frame's capture millisecond
// and go out in its trailer; a frame without them, or sent while the trailer is off,
// leaves unchanged while its stages are still reported.
TEST(TrailerTransformer, SendAppendsTheValuesOfTheFramesCaptureMillisecond) {
    using S = wb::VideoPublishStage;
    struct Case {
        const char* name;
        bool context;
        std::int64_t capture_ms;
        bool enabled;
        std::optional<std::uint64_t> user_timestamp;  // read back from what left, if any
    };
    const std::vector<Case> cases = {
        {"registered millisecond", true, 1234, true, 42},
        {"another millisecond", true, 1235, true, std::nullopt},
        {"no capture time", false, 0, true, std::nullopt},
        {"trailer off", true, 1234, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(true);
        f.handler->register_frame_metadata(1234567, {42, 5, {9}});
        f.handler->set_enabled(c.enabled);
        {
            std::optional<EncodedContextScope> scope;
            if (c.context) scope.emplace(EncodedContext{true, c.capture_ms, webrtc::kVideoCodecVP8});
            f.transformer->Transform(std::make_unique<Frame>(kPayload));
        }
        ASSERT_EQ(f.library->got.size(), 1U);
        auto [payload, found] = StripTrailer(f.library->got[0], false);
        EXPECT_EQ(payload, kPayload);
        EXPECT_EQ(found ? std::optional(found->user_timestamp) : std::nullopt, c.user_timestamp);
        if (found) {
            EXPECT_EQ(found->frame_id, 5U);
        }
        EXPECT_EQ(stages(f.published), (std::vector<S>{S::TrailerIn, S::TrailerAppended}));
        EXPECT_EQ(f.published[0].user_timestamp, c.context && c.capture_ms == 1234 ? 42U : 0U);
    }
}

// A frame goes to its SSRC's own callback before the default one; with no callback at
// all it is dropped after its first stage.
TEST(TrailerTransformer, CallbacksBySsrcFirstAndWithoutOneTheFrameIsDropped) {
    for (bool send : {true, false}) {
        SCOPED_TRACE(send ? "send" : "receive");
        Fixture f(send);
        rtc::scoped_refptr<rtc::RefCountedObject<Collector>> sink(new rtc::RefCountedObject<Collector>());
        f.transformer->RegisterTransformedFrameSinkCallback(sink, 8);
        f.transformer->Transform(std::make_unique<Frame>(kPayload, 8));
        f.transformer->Transform(std::make_unique<Frame>(kPayload, 7));
        EXPECT_EQ(sink->got.size(), 1U);
        EXPECT_EQ(f.library->got.size(), 1U);

        f.transformer->UnregisterTransformedFrameCallback();
        f.transformer->UnregisterTransformedFrameSinkCallback(8);
        f.published.clear();
        f.subscribed.clear();
        f.transformer->Transform(std::make_unique<Frame>(kPayload, 8));
        EXPECT_EQ(sink->got.size(), 1U);
        EXPECT_EQ(f.library->got.size(), 1U);
        EXPECT_EQ(f.published.size() + f.subscribed.size(), 1U);
    }
}

// Receive: the trailer is taken off and its values kept by RTP timestamp; a frame
// without one passes as it came and reports zeros; switched off, nothing is read,
// kept or reported.
TEST(TrailerTransformer, ReceiveStripsAndKeepsOrPassesThroughWhenOff) {
    using S = wb::VideoSubscribeStage;
    Fixture f(false);
    const auto with_trailer = AppendTrailer(kPayload, {77, 3, 0, {4, 4}}, false);
    f.transformer->Transform(std::make_unique<Frame>(with_trailer, 7, 1000));
    f.transformer->Transform(std::make_unique<Frame>(kPayload, 7, 2000));
    ASSERT_EQ(f.library->got.size(), 2U);
    EXPECT_EQ(f.library->got[0], kPayload);
    EXPECT_EQ(f.library->got[1], kPayload);
    EXPECT_EQ(f.handler->lookup_frame_metadata(1000), (wb::TrailerMetadata{77, 3, {4, 4}}));
    EXPECT_EQ(f.handler->lookup_frame_metadata(2000), std::nullopt);
    ASSERT_EQ(f.subscribed.size(), 4U);
    EXPECT_EQ(f.subscribed[0].stage, S::TrailerRead);
    EXPECT_EQ(f.subscribed[0].user_timestamp, 77U);
    EXPECT_EQ(f.subscribed[1].stage, S::ToDecoder);
    EXPECT_EQ(f.subscribed[2].user_timestamp, 0U);
    EXPECT_EQ(f.subscribed[2].frame_id, std::nullopt);

    f.handler->set_enabled(false);
    f.transformer->Transform(std::make_unique<Frame>(with_trailer, 7, 3000));
    ASSERT_EQ(f.library->got.size(), 3U);
    EXPECT_EQ(f.library->got[2], with_trailer);
    EXPECT_EQ(f.handler->lookup_frame_metadata(3000), std::nullopt);
    EXPECT_EQ(f.subscribed.size(), 4U);
}

// Whether a received frame is AV1 is asked of the receiver's codecs when its payload
// type is first seen: one negotiated after the transform was installed is still read in
// the AV1 form, and each payload type is asked about once.
TEST(TrailerTransformer, ReceiveLearnsACodecNegotiatedLater) {
    std::vector<webrtc::RtpCodecParameters> negotiated(1);
    negotiated[0].name = "VP8";
    negotiated[0].kind = cricket::MEDIA_TYPE_VIDEO;
    negotiated[0].payload_type = 96;
    int asked = 0;
    Fixture f(false, [&] {
        ++asked;
        return negotiated;
    });
    const Bytes av1_frame = {0x12, 0x00, 0x32, 0x03, 0x01, 0x02, 0x03};  // delimiter, frame OBU
    const Bytes plain = AppendTrailer(kPayload, {11, 1, 0, {}}, false);
    f.transformer->Transform(std::make_unique<Frame>(plain, 7, 100, 96));
    EXPECT_EQ(asked, 1);

    webrtc::RtpCodecParameters av1;
    av1.name = "AV1";
    av1.kind = cricket::MEDIA_TYPE_VIDEO;
    av1.payload_type = 45;
    negotiated.push_back(av1);  // a later negotiation
    const auto sent = AppendTrailer(av1_frame, {22, 2, 0, {}}, true);
    f.transformer->Transform(std::make_unique<Frame>(sent, 7, 200, 45));
    f.transformer->Transform(std::make_unique<Frame>(sent, 7, 300, 45));
    f.transformer->Transform(std::make_unique<Frame>(plain, 7, 400, 96));
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(f.library->got.size(), 4U);
    EXPECT_EQ(f.library->got[1], av1_frame);
    EXPECT_EQ(f.handler->lookup_frame_metadata(100)->user_timestamp, 11U);
    EXPECT_EQ(f.handler->lookup_frame_metadata(200)->user_timestamp, 22U);
    EXPECT_EQ(f.handler->lookup_frame_metadata(300)->user_timestamp, 22U);
}

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../src/objects.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/jsep.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"

namespace {

namespace wb = oru::webrtc_binding;
namespace mb = oru::media_bridge;

// A sender's parameters read, changed and written back keep every setting of the
// engine's encodings that the change did not touch.
TEST(RtpRecords, EncodingsReadAndWrittenBackKeepTheEngineSettings) {
    webrtc::RtpParameters engine;
    engine.transaction_id = "t1";
    webrtc::RtpEncodingParameters tuned;
    tuned.ssrc = 1111;
    tuned.bitrate_priority = 2.5;
    tuned.network_priority = webrtc::Priority::kHigh;
    tuned.max_bitrate_bps = 900000;
    tuned.min_bitrate_bps = 150000;
    tuned.max_framerate = 24.0;
    tuned.num_temporal_layers = 3;
    tuned.scale_resolution_down_by = 2.0;
    tuned.scalability_mode = "L1T3";
    tuned.active = false;
    tuned.rid = "h";
    tuned.adaptive_ptime = true;
    engine.encodings.push_back(tuned);
    engine.encodings.emplace_back();  // the engine's defaults throughout

    auto read = mb::binding_parameters(engine);
    ASSERT_EQ(read.encodings.size(), 2U);
    EXPECT_EQ(read.encodings[0].bitrate_priority, 2.5);
    EXPECT_EQ(read.encodings[0].min_bitrate, std::optional<std::uint64_t>(150000));
    EXPECT_EQ(read.encodings[0].num_temporal_layers, std::optional<std::int32_t>(3));
    EXPECT_TRUE(read.encodings[0].adaptive_ptime);

    read.encodings[0].max_bitrate = 400000;  // the one change
    const auto written = mb::engine_parameters(read);
    ASSERT_EQ(written.encodings.size(), 2U);
    auto expected = tuned;
    expected.max_bitrate_bps = 400000;
    EXPECT_EQ(written.encodings[0], expected);
    EXPECT_EQ(written.encodings[1], webrtc::RtpEncodingParameters());
}

// Capabilities carry what the engine said of each codec and header extension, and a
// codec handed back as a preference keeps the engine's kind, name and feedback.
TEST(RtpRecords, CapabilitiesCarryTheEngineFieldsAndGoBackWithTheEngineKind) {
    webrtc::RtpCapabilities engine;
    webrtc::RtpCodecCapability vp8;
    vp8.kind = cricket::MEDIA_TYPE_VIDEO;
    vp8.name = "VP8";
    vp8.clock_rate = 90000;
    vp8.preferred_payload_type = 96;
    vp8.rtcp_feedback.emplace_back(webrtc::RtcpFeedbackType::NACK, webrtc::RtcpFeedbackMessageType::PLI);
    vp8.rtcp_feedback.emplace_back(webrtc::RtcpFeedbackType::TRANSPORT_CC);
    engine.codecs.push_back(vp8);
    webrtc::RtpCodecCapability data;
    data.kind = cricket::MEDIA_TYPE_DATA;
    data.name = "x";
    engine.codecs.push_back(data);
    webrtc::RtpHeaderExtensionCapability extension("urn:ietf:params:rtp-hdrext:sdes:mid", 3);
    extension.preferred_encrypt = true;
    extension.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    engine.header_extensions.push_back(extension);
    engine.header_extensions.emplace_back("urn:x");
    engine.fec = {webrtc::FecMechanism::RED, webrtc::FecMechanism::FLEXFEC};

    const auto out = mb::binding_capabilities(engine);
    ASSERT_EQ(out.codecs.size(), 2U);
    const auto& c = out.codecs[0];
    EXPECT_EQ(c.mime_type, "video/VP8");
    EXPECT_EQ(c.kind, std::optional<std::int32_t>(1));
    EXPECT_EQ(c.preferred_payload_type, std::optional<std::int32_t>(96));
    const std::vector<wb::RtcpFeedback> feedback{
        {static_cast<std::int32_t>(webrtc::RtcpFeedbackType::NACK),
         static_cast<std::int32_t>(webrtc::RtcpFeedbackMessageType::PLI)},
        {static_cast<std::int32_t>(webrtc::RtcpFeedbackType::TRANSPORT_CC), std::nullopt}};
    EXPECT_EQ(c.rtcp_feedback, feedback);
    EXPECT_EQ(out.codecs[1].kind, std::optional<std::int32_t>(2));
    ASSERT_EQ(out.header_extensions.size(), 2U);
    EXPECT_EQ(out.header_extensions[0].preferred_id, std::optional<std::int32_t>(3));
    EXPECT_TRUE(out.header_extensions[0].preferred_encrypt);
    EXPECT_EQ(out.header_extensions[0].direction, wb::RtpTransceiverDirection::RecvOnly);
    EXPECT_EQ(out.header_extensions[1].preferred_id, std::nullopt);
    EXPECT_FALSE(out.header_extensions[1].preferred_encrypt);
    EXPECT_EQ(out.fec, (std::vector<std::int32_t>{static_cast<std::int32_t>(webrtc::FecMechanism::RED),
                                                  static_cast<std::int32_t>(webrtc::FecMechanism::FLEXFEC)}));

    // Back as preferences: what came out goes in as the engine gave it, a kind the mime
    // type's first part could not name included, but without the payload type, which
    // the library assigns when it builds a description.
    const auto back = mb::engine_codec_capabilities(out.codecs);
    ASSERT_EQ(back.size(), 2U);
    auto expected = vp8;
    expected.preferred_payload_type = absl::nullopt;
    EXPECT_EQ(back[0], expected);
    EXPECT_EQ(back[1], data);
}

// The engine's messages cross as UTF-8, whatever bytes they quote: each invalid sequence
// becomes U+FFFD, and a message ends at its first NUL. The same holds for the message of a
// failed call, of a completion's error record and of a text that does not parse.
TEST(EngineMessages, CrossAsUtf8UpToTheirFirstNul) {
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        std::string engine;
        std::string crossed;
    } cases[] = {
        {"", ""},
        {"PeerConnection is closed.", "PeerConnection is closed."},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad \xff byte", "bad " + fffd + " byte"},
        {"cut short \xe2\x82", "cut short " + fffd},
        {"overlong \xc0\xaf.", "overlong " + fffd + fffd + "."},
        {"surrogate \xed\xa0\x80", "surrogate " + fffd + fffd + fffd},
        {std::string("kept\0dropped \xff", 14), "kept"},
        {std::string("\0all dropped", 12), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.engine));
        EXPECT_EQ(mb::engine_message(c.engine), c.crossed);
        const webrtc::RTCError error(webrtc::RTCErrorType::INVALID_STATE, c.engine);
        EXPECT_EQ(mb::bridge_error(error).message, c.crossed);
        const auto decoded = wb::decode_rtc_error(mb::failure_text(error));
        EXPECT_EQ(decoded.message, c.crossed);
        EXPECT_EQ(decoded.error_type, 6U);
    }
}

// A text that does not parse is reported with the line it stopped at, which is the
// peer's bytes: quoted as UTF-8, up to its first NUL.
TEST(EngineMessages, AParseErrorQuotesItsLineAsUtf8) {
    mb::install_bridge();
    const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    const struct {
        const char* what;
        std::string sdp;
        std::string line;
    } cases[] = {
        {"a bad byte", head + "m=audio \xff RTP/AVP 0\r\n", "m=audio \xef\xbf\xbd RTP/AVP 0"},
        {"a NUL", head + std::string("m=au\0dio x RTP/AVP 0\r\n", 22), "m=au"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = wb::SessionDescription::parse(c.sdp, wb::SdpType::Offer);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().line, c.line);
        EXPECT_EQ(parsed.error().description, "The port number is invalid");
    }
    auto candidate = wb::IceCandidate::parse("0", 0, "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ \xff");
    ASSERT_FALSE(candidate.has_value());
    EXPECT_NE(candidate.error().line.find("typ \xef\xbf\xbd"), std::string::npos) << candidate.error().line;
}

}  // namespace

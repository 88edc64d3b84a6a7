// The audio codec set: two program instances negotiate each codec both of them prefer,
// and the Opus encoder always runs at the highest complexity.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "audio_codecs.hpp"
#include "call_support.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using oru::test::Loop;

namespace {

// The codec name of the first payload type on the answer's audio line.
std::string answered_audio_codec(const std::string& sdp) {
    // One pass is enough because an SDP media line comes before its own attributes. With "m=audio
    // 9 UDP/TLS/RTP/SAVPF 111 0", `first` becomes "111", and the later "a=rtpmap:111 opus/48000/2"
    // yields "opus".
    std::istringstream in(sdp);
    std::string first;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("m=audio ")) {
            std::istringstream words(line);
            std::string m, port, proto;
            words >> m >> port >> proto >> first;
        } else if (!first.empty() && line.starts_with("a=rtpmap:" + first + " ")) {
            // The space matched after the payload type keeps 11 from matching a line for 111.
            const auto name = line.substr(line.find(' ') + 1);
            return name.substr(0, name.find('/'));
        }
    }
    // Reached when there is no audio line, or no rtpmap line for its first payload type. The empty
    // name equals no codec in the test's list.
    return {};
}

}  // namespace

TEST(AudioCodecs, TwoInstancesNegotiateEachCodecBothPrefer) {
    oru::media_bridge::install_bridge();
    Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, false);
    const auto capabilities = factory.sender_capabilities(wb::MediaType::Audio);
    const std::string codecs[] = {"opus", "multiopus", "G722", "PCMU", "PCMA", "L16"};
    for (const auto& codec : codecs) {
        std::vector<wb::RtpCodecCapability> only;
        for (const auto& c : capabilities.codecs)
            if (c.mime_type == "audio/" + codec) only.push_back(c);
        ASSERT_FALSE(only.empty()) << codec << " is not offered";
        auto a = factory.create_peer_connection({});
        auto b = factory.create_peer_connection({});
        ASSERT_TRUE(a.has_value() && b.has_value());
        auto a_audio = a->add_transceiver_for_media(wb::MediaType::Audio, {});
        ASSERT_TRUE(a_audio.has_value());
        // Set before the offer is made, since the offer's audio section is built from these
        // preferences.
        ASSERT_TRUE(a_audio->set_codec_preferences(only).has_value()) << codec;
        // The coroutine reads its captures from the lambda object, not from its own frame. That
        // temporary and both connections outlive it because `run` blocks until the result is
        // there.
        auto* offerer = &*a;
        auto* answerer = &*b;
        // The answering side prefers the same codec before it answers.
        const auto answer = loop.run([offerer, answerer, &only]() -> asio::awaitable<std::string> {
            auto offer = co_await offerer->create_offer({});
            if (!offer) co_return std::string();
            // Parsed from text before the offer is moved away below, so each side owns a separate
            // description.
            auto remote = wb::SessionDescription::parse(offer->to_string(), wb::SdpType::Offer);
            if (!remote) co_return std::string();
            if (!(co_await offerer->set_local_description(std::move(*offer))).has_value()) co_return std::string();
            if (!(co_await answerer->set_remote_description(std::move(*remote))).has_value()) co_return std::string();
            // `b` added no transceiver itself, so this loop has something to visit only after the
            // remote offer is applied.
            for (auto& t : answerer->transceivers())
                if (!t.set_codec_preferences(only).has_value()) co_return std::string();
            auto made = co_await answerer->create_answer({});
            if (!made) co_return std::string();
            co_return made->to_string();
        }());
        // A failed step above returned an empty text, which gives an empty name and fails here
        // too.
        EXPECT_EQ(answered_audio_codec(answer), codec) << answer;
    }
}

TEST(AudioCodecs, OpusRunsAtTheHighestComplexityWhateverTheFormatAsks) {
    for (const auto* asked : {"0", "5", "10"}) {
        const webrtc::SdpAudioFormat format("opus", 48000, 2, {{"complexity", asked}, {"stereo", "1"}});
        const auto config = oru::media_bridge::OruOpusEncoder::SdpToConfig(format);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->complexity, 10) << asked;
        // Opus has a separate complexity for low bitrates, so checking `complexity` alone would
        // miss a drop there.
        EXPECT_EQ(config->low_rate_complexity, 10) << asked;
    }
    // Other codecs are not Opus's to answer.
    EXPECT_FALSE(oru::media_bridge::OruOpusEncoder::SdpToConfig({"G722", 8000, 1}).has_value());
    auto factory = oru::media_bridge::make_audio_encoder_factory();
    // Covers the factory path with no format parameters; it checks only that an encoder is made.
    auto encoder = factory->MakeAudioEncoder(111, {"opus", 48000, 2}, absl::nullopt);
    ASSERT_NE(encoder, nullptr);
}

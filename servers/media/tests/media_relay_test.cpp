// The media server's media end to end: test participants join with real peer
// connections, and the server answers, offers, trickles, relays data and forwards media.

#include "fixture.hpp"
#include "raw_member.hpp"
#include "forwarding.hpp"
#include "rtc_backend.hpp"
#include "rtc_client.hpp"

#include "oru/base/log_limit.hpp"

#include "../../../room-client/rtc_engine/tests/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

namespace oru::media_server {
namespace {

namespace wb = webrtc_binding;
namespace proto = room::proto;
using testing::MediaServerFixture;
using testing::Observed;
using testing::RtcTestClient;

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> strings_of(const json::Value& v, std::string_view key) {
    std::vector<std::string> out;
    if (const auto* list = v.is_object() ? v.find(key) : nullptr; list && list->is_array())
        for (const auto& s : list->as_array()) out.push_back(s.as_string());
    return out;
}

class MediaRelay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new MediaServerFixture({}, make_rtc_backend()); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static MediaServerFixture& server() { return *server_; }

    std::unique_ptr<RtcTestClient> join(const std::string& room, const std::string& identity, bool v1 = false) {
        return std::make_unique<RtcTestClient>(server().url(), server().token(room, identity, "name " + identity), v1);
    }

    // Joins and brings both connections (or the one on the v1 path) to connected, with
    // the server's reliable channel open.
    std::unique_ptr<RtcTestClient> join_connected(const std::string& room, const std::string& identity,
                                                  bool v1 = false) {
        auto c = join(room, identity, v1);
        if (!v1) c->negotiate();
        const bool up = c->wait([v1](const Observed& o) {
            const bool pcs = o.publisher == wb::PeerConnectionState::Connected &&
                             (v1 || o.subscriber == wb::PeerConnectionState::Connected);
            return pcs && has(o.open_channels, v1 ? "pub:_reliable" : "sub:_reliable") &&
                   has(o.open_channels, "own:_reliable");
        });
        EXPECT_TRUE(up) << identity << " did not connect";
        return c;
    }

    // The subscriber asks for the low layer of the tracks forwarded to it, and gets
    // pictures of a quarter of the size.
    static bool ask_low_layer(RtcTestClient& subscriber, const std::vector<std::string>& forwarded) {
        proto::SignalRequest low;
        low.message.emplace<proto::signal_request::TrackSetting>(proto::UpdateTrackSettings{
            .track_sids = forwarded, .quality = static_cast<std::int32_t>(proto::VideoQuality::Low)});
        subscriber.request(low);
        return subscriber.wait([](const Observed& o) { return o.width == 80 && o.height == 45; });
    }

    static MediaServerFixture* server_;
};

MediaServerFixture* MediaRelay::server_ = nullptr;

TEST_F(MediaRelay, BothConnectionsConnectWithTheServersChannelsAndTheControlApiShowsThem) {
    auto a = join_connected("connect", "1");
    EXPECT_TRUE(a->wait([](const Observed& o) {
        return has(o.open_channels, "sub:_lossy") && has(o.open_channels, "sub:_data_track");
    }));
    EXPECT_TRUE(server().wait_for([&](const json::Value&) {
        return strings_of(server().participant("1"), "peerConnections") ==
               std::vector<std::string>{"connected", "connected"};
    }));
    // A connection closed by the control API is reported closed; the other stays up.
    server().control("inject", R"({"room":"connect","identity":"1","action":"close_pc","target":1})");
    EXPECT_TRUE(server().wait_for([&](const json::Value&) {
        return strings_of(server().participant("1"), "peerConnections") ==
               std::vector<std::string>{"connected", "closed"};
    }));
}

// A member who trickles thousands of candidates: the library's work for each grows with
// those it holds, and the server makes every newcomer's connection on its one thread,
// which would wait on the busy library for minutes. The flood is cut at the server, so
// a newcomer still gets in at once and the flooding member stays connected.
TEST_F(MediaRelay, AMemberTricklingThousandsOfCandidatesDoesNotKeepANewcomerOut) {
    auto baseline = join_connected("flood", "41");
    auto hostile = join_connected("flood", "42");
    base::reset_log_limits();
    room::rtc_engine::LogCapture lines("media_server::rtc");
    constexpr int kFlood = 3000;
    for (int i = 0; i < kFlood; ++i) {
        const std::string line = "candidate:" + std::to_string(1000 + i) + " 1 udp 2122260223 10." +
                                 std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                                 std::to_string(i & 255) + " " + std::to_string(10000 + i) + " typ host";
        proto::SignalRequest r;
        r.message.emplace<proto::signal_request::Trickle>(
            proto::TrickleRequest{R"({"candidate":")" + line + R"(","sdpMid":"0","sdpMLineIndex":0})", 0, false});
        hostile->request(std::move(r));
    }
    const auto started = std::chrono::steady_clock::now();
    auto newcomer = join_connected("flood", "43");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("[flood] after %d candidates from one member, a newcomer connected in %lld ms\n", kFlood,
                static_cast<long long>(ms));
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(server().wait_for([&](const json::Value&) {
        return strings_of(server().participant("42"), "peerConnections") ==
               std::vector<std::string>{"connected", "connected"};
    }));
    // What was dropped is told in one line, not one per candidate: counted once the
    // member's later offer was answered, which its connection's queue does after the flood.
    const auto answers = [](const Observed& o) {
        return std::ranges::count_if(o.messages, [](const proto::SignalResponse& m) {
            return m.message.index() == proto::signal_response::Answer;
        });
    };
    const auto answered = hostile->read(answers);
    hostile->negotiate();
    EXPECT_TRUE(hostile->wait([&](const Observed& o) { return answers(o) > answered; }, std::chrono::seconds(10)));
    EXPECT_EQ(lines.count("dropping a trickled candidate"), 1u) << lines.text().substr(0, 500);
}

TEST_F(MediaRelay, TheSingleConnectionPathAnswersTheJoinsOfferAndOpensTheServersChannels) {
    auto a = join_connected("single", "21", true);
    EXPECT_TRUE(server().wait_for([&](const json::Value&) {
        return strings_of(server().participant("21"), "peerConnections") == std::vector<std::string>{"connected"};
    }));
}

// A candidate line's transport: its third word ("candidate:… 1 udp …").
std::string transport_of(const std::string& line) {
    std::istringstream words(line);
    std::string foundation, component, transport;
    words >> foundation >> component >> transport;
    return transport;
}

// Media goes over UDP only: a TCP path from the server to a participant whose link is
// down fills its socket, and the engine's own check ends the whole server there. A
// member that never answers the server's offer leaves it gathering to the end (a
// connection that forms at once on loopback would stop it before the TCP step): every
// candidate it trickles is UDP.
TEST_F(MediaRelay, TheServerGathersNoTcpCandidates) {
    namespace sr = proto::signal_response;
    testing::RawMember member(server().port(), server().token("udp-only", "81"));
    ASSERT_TRUE(member.next(sr::Offer)) << "the server made no subscriber offer";
    std::vector<std::string> lines;
    // Gathering is over once no candidate came for a few seconds.
    while (auto trickle = member.next(sr::Trickle, std::chrono::seconds(3))) {
        const auto init = json::Value::parse(std::get<sr::Trickle>(trickle->message).candidate_init);
        const auto* line = init && init->is_object() ? init->find("candidate") : nullptr;
        ASSERT_TRUE(line && line->is_string()) << std::get<sr::Trickle>(trickle->message).candidate_init;
        lines.push_back(line->as_string());
    }
    std::size_t udp = 0;
    for (const auto& line : lines) {
        const auto transport = transport_of(line);
        EXPECT_NE(transport, "tcp") << line;
        if (transport == "udp") ++udp;
    }
    EXPECT_GT(udp, 0u) << "the server trickled no UDP candidate either";
}

// A member may trickle candidates the server cannot read as fast as it likes, and the
// parser's text repeats the member's whole line: the log gets one short line for them
// all and, once held back, their count.
TEST_F(MediaRelay, AFloodOfUnreadableCandidatesWritesOneShortLineWithACount) {
    namespace sr = proto::signal_response;
    namespace rq = proto::signal_request;
    testing::RawMember member(server().port(), server().token("garbage-candidates", "91"));
    ASSERT_TRUE(member.next(sr::Join));
    base::reset_log_limits();
    room::rtc_engine::LogCapture lines("media_server::rtc");
    const std::string init =
        R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:)" + std::string(60'000, 'x') + R"("})";
    constexpr int kFlood = 300;
    for (int i = 0; i < kFlood; ++i) {
        proto::SignalRequest request;
        request.message.emplace<rq::Trickle>(proto::TrickleRequest{.candidate_init = init});
        member.send(request);
    }
    // Requests are handled in order: once the pong is back, every trickle was.
    proto::SignalRequest ping;
    ping.message.emplace<rq::Ping>(1);
    member.send(ping);
    ASSERT_TRUE(member.next(sr::Pong, std::chrono::seconds(30)));
    base::write_held_back_counts(true);
    const auto text = lines.text();
    EXPECT_EQ(lines.count("ignoring a trickled candidate"), 2u) << text.substr(0, 1000);
    EXPECT_EQ(lines.count(fmt::format("{} more like this not logged since: ", kFlood - 1)), 1u) << text.substr(0, 1000);
    std::size_t longest = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 400u);
}

proto::DataPacket user_packet(const std::string& text, std::uint32_t sequence, std::vector<std::string> to = {}) {
    proto::UserPacket user;
    user.payload.assign(text.begin(), text.end());
    user.participant_identity = "mallory";  // a client's claim, which the server replaces
    user.participant_sid = "PA_forged";
    proto::DataPacket packet;
    packet.kind = 1;
    packet.value = std::move(user);
    packet.participant_identity = "mallory";
    packet.participant_sid = "PA_forged";
    packet.destination_identities = std::move(to);
    packet.sequence = sequence;
    return packet;
}

std::string payload_of(const proto::DataPacket& p) {
    const auto* user = std::get_if<proto::UserPacket>(&p.value);
    return user ? std::string(user->payload.begin(), user->payload.end()) : std::string();
}

bool got(const Observed& o, const std::string& text) {
    return std::any_of(o.data.begin(), o.data.end(), [&](const auto& d) { return payload_of(d.second) == text; });
}

TEST_F(MediaRelay, DataReachesItsDestinationsWithTheSenderTheServerKnows) {
    auto a = join_connected("data", "31");
    auto b = join_connected("data", "32");
    auto c = join_connected("data", "33");

    // To "33" only, then to everyone: the reliable channel keeps a sender's order, so
    // once "32" has the second it would have had the first.
    ASSERT_TRUE(a->send_data("_reliable", user_packet("for three", 8, {"33"})));
    ASSERT_TRUE(a->send_data("_reliable", user_packet("for all", 9)));
    for (auto* r : {b.get(), c.get()}) EXPECT_TRUE(r->wait([](const Observed& o) { return got(o, "for all"); }));
    EXPECT_TRUE(c->wait([](const Observed& o) { return got(o, "for three"); }));
    EXPECT_FALSE(b->read([](const Observed& o) { return got(o, "for three"); }));
    EXPECT_FALSE(a->read([](const Observed& o) { return got(o, "for all"); })) << "a sender gets its own packet back";

    const auto packet = c->read([](const Observed& o) {
        for (const auto& [label, p] : o.data)
            if (payload_of(p) == "for all") return std::pair{label, p};
        return std::pair<std::string, proto::DataPacket>{};
    });
    EXPECT_EQ(packet.first, "_reliable");
    EXPECT_EQ(packet.second.participant_identity, "31");
    EXPECT_EQ(packet.second.participant_sid, a->sid());
    EXPECT_EQ(packet.second.sequence, 9u);
    const auto& user = std::get<proto::UserPacket>(packet.second.value);
    EXPECT_EQ(user.participant_identity, "31");
    EXPECT_EQ(user.participant_sid, a->sid());
    EXPECT_EQ(server().participant("31").find("lastDataSequence")->as_u64(), 9u);

    // Lossy data goes on the lossy channel (sent again until one arrives: it may be lost).
    bool arrived = false;
    for (int i = 0; i < 20 && !arrived; ++i) {
        ASSERT_TRUE(a->send_data("_lossy", user_packet("lossy", 0)));
        arrived = b->wait([](const Observed& o) { return got(o, "lossy"); }, std::chrono::seconds(1));
    }
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(b->read([](const Observed& o) {
        return std::any_of(o.data.begin(), o.data.end(),
                           [](const auto& d) { return d.first == "_lossy" && payload_of(d.second) == "lossy"; });
    }));
}

TEST_F(MediaRelay, ReliableDataWaitsForARecipientWhoseChannelIsNotOpenYet) {
    auto a = join_connected("late", "41");
    // The server holds "42"'s answer back, so its subscriber connection cannot be up
    // when the packet is relayed.
    server().control("requests/rule", R"({"request":"answer","delayMs":400})");
    auto b = join("late", "42");
    ASSERT_TRUE(a->send_data("_reliable", user_packet("early", 1)));
    EXPECT_FALSE(b->read([](const Observed& o) { return got(o, "early"); }));
    EXPECT_TRUE(b->wait([](const Observed& o) { return got(o, "early"); }));
    server().control("requests/rule", R"({"request":"answer","delayMs":0})");
}

// Past the packets a member's closed channel may hold, each further packet is dropped:
// a burst from anyone in the room writes one line for them all and, once held back,
// their count, not one line per packet.
TEST_F(MediaRelay, ReliableDataDroppedForAClosedChannelWritesOneLineWithACount) {
    namespace sr = proto::signal_response;
    auto sender = join_connected("closed-channel", "71");
    // The silent member joins before the open one, so that the server, which relays a
    // packet to the members in the order they joined, has dealt with the silent one's
    // copy of each packet before it sends the open one its own.
    testing::RawMember silent(server().port(), server().token("closed-channel", "72"));
    ASSERT_TRUE(silent.next(sr::Join));
    auto open = join_connected("closed-channel", "73");
    base::reset_log_limits();
    room::rtc_engine::LogCapture lines("media_server::rtc");
    constexpr int kHeld = 1024, kBurst = 3000;
    for (int i = 1; i <= kBurst; ++i)
        ASSERT_TRUE(
            sender->send_data("_reliable", user_packet(i == kBurst ? "last" : "x", static_cast<std::uint32_t>(i))));
    // Once the open channel has the last packet, the silent member's share of each,
    // the last one's too, was dealt with.
    ASSERT_TRUE(open->wait([](const Observed& o) { return got(o, "last"); }, std::chrono::seconds(60)));
    base::write_held_back_counts(true);
    const auto text = lines.text();
    EXPECT_EQ(lines.count("reliable data dropped"), 2u) << text.substr(0, 1000);
    EXPECT_EQ(lines.count(fmt::format("{} more like this not logged since: ", kBurst - kHeld - 1)), 1u)
        << text.substr(0, 1000);
    EXPECT_LT(text.size(), 1000u) << text.substr(0, 1000);
}

std::string track_sid_of(const json::Value& participant, std::size_t index = 0) {
    const auto* tracks = participant.is_object() ? participant.find("tracks") : nullptr;
    if (!tracks || !tracks->is_array() || tracks->as_array().size() <= index) return {};
    return tracks->as_array()[index].find("sid")->as_string();
}

TEST_F(MediaRelay, APublishedToneReachesASubscriber) {
    auto a = join_connected("tone", "51");
    auto b = join_connected("tone", "52");
    a->publish_tone("mic-51");
    // The server receives the track's media and forwards it to the subscriber.
    ASSERT_TRUE(server().wait_for([&](const json::Value&) {
        return !strings_of(server().participant("51"), "receiving").empty() &&
               !strings_of(server().participant("52"), "forwarded").empty();
    }));
    const auto sid = track_sid_of(server().participant("51"));
    EXPECT_EQ(strings_of(server().participant("51"), "receiving"), std::vector<std::string>{sid});
    EXPECT_EQ(strings_of(server().participant("52"), "forwarded"), std::vector<std::string>{sid});
    // The track arrives in a stream named after its publisher and its sid.
    ASSERT_TRUE(b->wait([&](const Observed& o) { return has(o.track_streams, a->sid() + "|" + sid); }));
    EXPECT_TRUE(b->wait([](const Observed& o) { return testing::has_tone(o.audio, o.audio_rate); }))
        << "no 440 Hz tone in the subscriber's audio";
    // The publisher learns that its track is received.
    EXPECT_TRUE(a->wait([&](const Observed& o) {
        return std::any_of(o.messages.begin(), o.messages.end(), [&](const proto::SignalResponse& m) {
            const auto* s = std::get_if<proto::signal_response::TrackSubscribed>(&m.message);
            return s && s->track_sid == sid;
        });
    }));
}

TEST(StereoOpus, TheNamedSectionsGetStereoOnTheirOpusFormatAndNoOtherLineChanges) {
    const std::string sdp =
        "v=0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\na=mid:0\r\na=msid:s mic\r\na=rtpmap:111 opus/48000/2\r\n"
        "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\na=mid:1\r\na=msid:s other\r\na=rtpmap:109 OPUS/48000/2\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 stereo=0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:3\r\na=rtpmap:96 VP8/90000\r\n";
    EXPECT_TRUE(stereo_opus_mids(sdp).empty());
    EXPECT_EQ(mids_sending(sdp, {"mic", "other", "nothing"}), (std::set<std::string>{"0", "1"}));
    const auto munged = with_stereo_opus(sdp, {"0", "1", "2", "3"});
    // A format line gains it, a missing one is added after its codec, "stereo=0" stays,
    // and the red format and the video section are left alone.
    EXPECT_NE(munged.find("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\na=rtpmap:63 red/48000/2\r\n"
                          "a=fmtp:63 111/111\r\n"),
              std::string::npos)
        << munged;
    EXPECT_NE(munged.find("a=rtpmap:109 OPUS/48000/2\r\na=fmtp:109 stereo=1\r\n"), std::string::npos) << munged;
    EXPECT_NE(munged.find("a=fmtp:111 stereo=0\r\nm=video"), std::string::npos) << munged;
    EXPECT_EQ(stereo_opus_mids(munged), (std::set<std::string>{"0", "1"}));
    EXPECT_EQ(munged.size(),
              sdp.size() + std::string(";stereo=1").size() + std::string("a=fmtp:109 stereo=1\r\n").size());
    EXPECT_EQ(with_stereo_opus(sdp, {}), sdp);
}

TEST(SentVideoCodec, IsTheFirstCodecOfTheFirstVideoSectionThatSends) {
    const std::string receiving = "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=mid:1\r\na=recvonly\r\n";
    const std::string silent = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\na=inactive\r\n";
    const std::string sending = "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=mid:3\r\na=sendonly\r\n";
    const std::string codecs = "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n";
    const struct Case {
        const char* what;
        std::string sdp;
        std::string codec;
    } cases[] = {
        // One connection lists its receiving sections first, in its decoders' order.
        {"after receiving ones", "v=0\r\n" + receiving + silent + sending + codecs, "H264"},
        {"sending first", "v=0\r\n" + sending + receiving + codecs, "H264"},
        {"only receiving", "v=0\r\n" + receiving + codecs, ""},
        {"audio only", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n", ""},
        {"unknown payload type", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 99\r\na=sendonly\r\n" + codecs, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(first_video_codec(c.sdp), c.codec);
    }
}

TEST(CodecFirst, TheNamedSectionsListTheirCodecFirstFragmentingFormatsAheadAndNothingElseMoves) {
    const std::string formats =
        "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
        "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=0;profile-level-id=42001f\r\n"
        "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42001f\r\n";
    const std::string sdp =
        "v=0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96 97 104 102\r\na=mid:1\r\n" +
        formats + "m=video 9 UDP/TLS/RTP/SAVPF 96 97 104 102\r\na=mid:2\r\n" + formats;
    EXPECT_EQ(with_codec_first(sdp, {{"2", "H264"}}),
              "v=0\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 96 97 104 102\r\na=mid:1\r\n" +
                  formats + "m=video 9 UDP/TLS/RTP/SAVPF 102 104 96 97\r\na=mid:2\r\n" + formats);
    EXPECT_EQ(with_codec_first(sdp, {{"1", "vp8"}}), sdp);
    EXPECT_EQ(with_codec_first(sdp, {{"1", "AV1"}}), sdp);
}

// The Opus sections in stereo of the last description of that kind a client was sent.
std::optional<std::set<std::string>> stereo_in_last(const Observed& o, bool offer) {
    for (auto it = o.messages.rbegin(); it != o.messages.rend(); ++it) {
        const auto* d = offer ? std::get_if<proto::signal_response::Offer>(&it->message)
                              : std::get_if<proto::signal_response::Answer>(&it->message);
        if (d && d->sdp.find("m=audio") != std::string::npos) return stereo_opus_mids(d->sdp);
    }
    return std::nullopt;
}

double rms(const std::vector<std::int16_t>& audio) {
    double sum = 0;
    for (auto x : audio) sum += static_cast<double>(x) * x;
    return audio.empty() ? 0 : std::sqrt(sum / static_cast<double>(audio.size()));
}

// Two channels are taken and sent on only for a track published in stereo, though the
// offer asks for them for every track: a listener that asks for stereo hears the
// publisher's silent second channel as silent, and a mono publication as the same
// sound on both.
TEST_F(MediaRelay, StereoAudioIsAnsweredAndOfferedInStereoAndMonoStaysMono) {
    for (const bool stereo : {true, false}) {
        SCOPED_TRACE(stereo);
        const std::string room = stereo ? "stereo" : "mono";
        auto a = join_connected(room, stereo ? "61" : "63");
        auto b = join(room, stereo ? "62" : "64");
        b->ask_for_stereo();
        b->negotiate();
        // The room client asks for two channels in every offer, whatever the track is.
        a->ask_for_stereo();
        a->publish_tone("mic-" + room, stereo);
        ASSERT_TRUE(b->wait([](const Observed& o) {
            return testing::has_tone(o.audio, o.audio_rate) && o.audio_second.size() >= o.audio_rate;
        })) << "no 440 Hz tone in two channels in the subscriber's audio";
        const auto answered = a->read([](const Observed& o) { return stereo_in_last(o, false); });
        ASSERT_TRUE(answered) << "the publisher got no answer with audio";
        EXPECT_EQ(answered->size(), stereo ? 1u : 0u);
        const auto offered = b->read([](const Observed& o) { return stereo_in_last(o, true); });
        ASSERT_TRUE(offered) << "the subscriber got no offer with audio";
        EXPECT_EQ(offered->size(), stereo ? 1u : 0u);
        const auto [first, second] = b->read([](const Observed& o) {
            const auto tail = [&](const std::vector<std::int16_t>& x) {
                return std::vector<std::int16_t>(x.end() - std::min<std::ptrdiff_t>(24000, std::ssize(x)), x.end());
            };
            return std::pair{rms(tail(o.audio)), rms(tail(o.audio_second))};
        });
        EXPECT_GT(first, 1000.0);
        if (stereo)
            EXPECT_LT(second, first / 10) << "the silent channel was mixed with the tone";
        else
            EXPECT_NEAR(second, first, first / 10);
    }
}

// The issuer (who holds the key) mutes a member whose own client goes on sending, and
// asks to be unmuted: the server no longer carries its microphone to anyone.
TEST_F(MediaRelay, AServerMutedMembersToneStopsReachingTheListener) {
    auto a = join_connected("muted", "81");
    auto b = join_connected("muted", "82");
    a->publish_tone("mic-81");
    ASSERT_TRUE(b->wait([](const Observed& o) { return testing::has_tone(o.audio, o.audio_rate); }))
        << "no tone before the mute";
    const auto sid = track_sid_of(server().participant("81"));

    const auto muted_at = std::chrono::steady_clock::now();
    ASSERT_EQ(server().change_rights("muted", "81", {"camera"}), 200u);
    // Its own client would not stop by itself, and asks the server to unmute it.
    proto::SignalRequest unmute;
    unmute.message.emplace<proto::signal_request::Mute>(proto::MuteTrackRequest{sid, false});
    a->request(std::move(unmute));

    // Silent within 5 s: two windows running without the tone's level in them.
    int quiet = 0;
    double level = 0;
    b->change([](Observed& o) { o.audio.clear(); });
    while (quiet < 2 && std::chrono::steady_clock::now() - muted_at < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // one window of the listener's audio
        level = b->read([](const Observed& o) { return rms(o.audio); });
        b->change([](Observed& o) { o.audio.clear(); });
        quiet = level < 100 ? quiet + 1 : 0;
    }
    std::printf("listener level %.1f after %lld ms\n", level,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - muted_at)
                        .count()));
    EXPECT_EQ(quiet, 2) << "the muted member is still heard (rms " << level << ")";
    EXPECT_TRUE(strings_of(server().participant("82"), "forwarded").empty());

    // Lifted, the microphone is carried again.
    ASSERT_EQ(server().change_rights("muted", "81", {"microphone", "camera"}), 200u);
    EXPECT_TRUE(b->wait([](const Observed& o) { return testing::has_tone(o.audio, o.audio_rate); }))
        << "the tone did not come back after the mute was lifted";
}

// A member who may publish its camera but not its microphone announces a camera track
// and sends its microphone's sound under that track's id: the sound is not taken for
// the camera, and nobody hears it.
TEST_F(MediaRelay, SoundSentUnderACameraTracksIdIsNotCarried) {
    auto a = join_connected("relabelled", "191");
    auto b = join_connected("relabelled", "192");
    ASSERT_EQ(server().change_rights("relabelled", "191", {"camera"}), 200u);
    a->publish_tone("cam-91", false, proto::TrackType::Video, proto::TrackSource::Camera);
    ASSERT_TRUE(server().wait_for([&](const json::Value&) {
        return !track_sid_of(server().participant("191")).empty();
    })) << "the announced camera track is not listed";
    EXPECT_FALSE(
        b->wait([](const Observed& o) { return testing::has_tone(o.audio, o.audio_rate); }, std::chrono::seconds(4)))
        << "the sound sent as a camera is heard";
    EXPECT_TRUE(strings_of(server().participant("191"), "receiving").empty());
    EXPECT_TRUE(strings_of(server().participant("192"), "forwarded").empty());
}

TEST_F(MediaRelay, APublishedPictureReachesASubscriberAtItsSizeAndColour) {
    auto a = join_connected("picture", "81");
    auto b = join_connected("picture", "82");
    a->publish_picture("cam-81");
    EXPECT_TRUE(b->wait([](const Observed& o) { return o.width == 320 && o.height == 180; }))
        << "last frame "
        << b->read([](const Observed& o) { return std::to_string(o.width) + "x" + std::to_string(o.height); });
    b->read([](const Observed& o) {
        EXPECT_NEAR(o.y, 81, 12);
        EXPECT_NEAR(o.u, 90, 12);
        EXPECT_NEAR(o.v, 240, 12);
        return 0;
    });
}

// A picture passed on undecoded is resent, and probed over, on a stream of its own: on
// the picture's own sequence numbers a lost padding packet could never be resent, and a
// subscriber of a picture without ids (H.264) would wait behind that gap for a key frame.
TEST_F(MediaRelay, APictureForwardedUndecodedHasARetransmissionStreamOfItsOwn) {
    auto a = join_connected("resend", "95");
    auto b = join_connected("resend", "96");
    a->publish_picture("cam-95");
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.width == 320 && o.height == 180; }));
    const auto video_offer = b->read([](const Observed& o) {
        for (auto it = o.messages.rbegin(); it != o.messages.rend(); ++it)
            if (const auto* d = std::get_if<proto::signal_response::Offer>(&it->message);
                d && d->sdp.find("m=video") != std::string::npos)
                return d->sdp;
        return std::string();
    });
    ASSERT_FALSE(video_offer.empty()) << "the subscriber was offered no video";
    EXPECT_NE(video_offer.find("a=ssrc-group:FID "), std::string::npos)
        << "the forwarded picture has no retransmission stream:\n"
        << video_offer;
}

TEST_F(MediaRelay, ASubscriberWhoComesLaterGetsThePictureWithoutWaitingForTheNextKeyFrame) {
    // The picture goes on undecoded: a subscriber can start only at a key frame, which
    // the server asks the publisher for.
    using namespace std::chrono_literals;
    auto a = join_connected("late", "87");
    auto b = join_connected("late", "88");
    a->publish_picture("cam-87");
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.width == 320 && o.height == 180; }));
    std::this_thread::sleep_for(3s);
    auto c = join_connected("late", "89");
    const auto joined = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->wait([](const Observed& o) { return o.frames > 10 && o.width == 320 && o.height == 180; }, 10s))
        << "the late subscriber saw " << c->read([](const Observed& o) { return o.frames; }) << " frames";
    EXPECT_LT(std::chrono::steady_clock::now() - joined, 5s);
    c->read([](const Observed& o) {
        EXPECT_NEAR(o.y, 81, 12);
        EXPECT_NEAR(o.v, 240, 12);
        return 0;
    });
}

// A counter of the control API's media counters: participant `identity`, then
// "sent"/"received", kind, name (0 when absent).
std::uint64_t counted(const json::Value& list, const std::string& identity, std::string_view way, std::string_view kind,
                      std::string_view name) {
    if (!list.is_array()) return 0;
    for (const auto& p : list.as_array()) {
        const auto* id = p.find("identity");
        if (!id || id->as_string() != identity) continue;
        const auto* w = p.find(way);
        const auto* k = w ? w->find(kind) : nullptr;
        const auto* n = k ? k->find(name) : nullptr;
        return n && n->kind() == json::Value::Kind::u64 ? n->as_u64() : 0;
    }
    return 0;
}

TEST_F(MediaRelay, TheMediaCountersShowTheKeyFramesSentToASubscriberAndTheRequestsMadeOfThePublisher) {
    using namespace std::chrono_literals;
    auto a = join_connected("counted", "93");
    a->publish_picture("cam-93");
    // The subscriber comes once the publisher's pictures flow: its sender starts at a key
    // frame, which the server must ask the publisher for. One there before the first
    // picture needs no request (the publisher starts at a key frame), and the one made as
    // it is added goes out before the publisher is answered: applying the answer puts a
    // new receiving stream in place, which counts from zero.
    json::Value list;
    auto until = std::chrono::steady_clock::now() + 10s;
    do {
        list = server().control_get("media-counters");
        if (counted(list, "93", "received", "video", "packets") > 10) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_GT(counted(list, "93", "received", "video", "packets"), 10u) << list.to_text();
    auto b = join_connected("counted", "94");
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.frames > 10; }));
    // The two counts come from two connections' statistics, each read when it is due:
    // the wait is for both.
    until = std::chrono::steady_clock::now() + 10s;
    do {
        list = server().control_get("media-counters");
        if (counted(list, "94", "sent", "video", "keyFrames") > 0 &&
            counted(list, "93", "received", "video", "plis") + counted(list, "93", "received", "video", "firs") > 0)
            break;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_GT(counted(list, "94", "sent", "video", "frames"), 10u) << list.to_text();
    EXPECT_GE(counted(list, "94", "sent", "video", "keyFrames"), 1u) << list.to_text();
    EXPECT_GE(counted(list, "93", "received", "video", "plis") + counted(list, "93", "received", "video", "firs"), 1u)
        << "the server never asked the publisher for a key frame: " << list.to_text();
    // The publisher's frames arrive; passed on undecoded, they are not decoded here.
    EXPECT_GT(counted(list, "93", "received", "video", "packets"), 10u) << list.to_text();
    // Nothing flows the other way: B publishes nothing.
    EXPECT_EQ(counted(list, "94", "received", "video", "frames"), 0u) << list.to_text();
    EXPECT_EQ(counted(list, "93", "sent", "video", "frames"), 0u) << list.to_text();
}

// The server decodes a published picture only while a subscriber gets a form of it made
// here: passed on undecoded to everyone, it is not decoded at all, and it stops being
// decoded once nobody needs it scaled any more.
TEST_F(MediaRelay, APictureOnlyPassedOnIsDecodedAtTheServerOnlyWhileASubscriberGetsItScaled) {
    namespace rq = proto::signal_request;
    auto a = join_connected("undecoded", "70");
    auto b = join_connected("undecoded", "71");
    a->publish_picture("cam-70");
    b->change([](Observed& o) { o.frames = 0; });
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.width == 320 && o.frames > 30; }));
    auto list = server().control_get("media-counters");
    EXPECT_GT(counted(list, "70", "received", "video", "packets"), 30u) << list.to_text();
    EXPECT_EQ(counted(list, "70", "received", "video", "frames"), 0u) << "decoded at the server: " << list.to_text();
    // Nothing waits on a decoder that gets no frames: once the subscriber has its
    // picture, the requests for key frames made of the publisher stop (a decoder waiting
    // for one asks again and again). A subscriber's sender that lost its place under load
    // asks until the next key frame comes, so the wait is for thirty frames in a row
    // without a request.
    const auto asked = [](const json::Value& l) {
        return counted(l, "70", "received", "video", "plis") + counted(l, "70", "received", "video", "firs");
    };
    bool quiet = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         !quiet && std::chrono::steady_clock::now() < until;) {
        const auto was = asked(server().control_get("media-counters"));
        b->change([](Observed& o) { o.frames = 0; });
        if (!b->wait([](const Observed& o) { return o.frames > 30; }, std::chrono::seconds(10))) break;
        list = server().control_get("media-counters");
        quiet = asked(list) == was;
    }
    EXPECT_TRUE(quiet) << "the publisher is asked for key frames on and on: " << list.to_text();

    const auto forwarded = strings_of(server().participant("71"), "forwarded");
    ASSERT_EQ(forwarded.size(), 1u);
    ASSERT_TRUE(ask_low_layer(*b, forwarded));
    list = server().control_get("media-counters");
    EXPECT_GT(counted(list, "70", "received", "video", "frames"), 0u) << list.to_text();

    // Turned off, the track is forwarded to nobody: the decoding stops while the
    // publisher's frames go on arriving.
    proto::SignalRequest off;
    off.message.emplace<rq::TrackSetting>(proto::UpdateTrackSettings{.track_sids = forwarded, .disabled = true});
    b->request(off);
    ASSERT_TRUE(server().wait_for(
        [&](const json::Value&) { return strings_of(server().participant("71"), "forwarded").empty(); }));
    list = server().control_get("media-counters");
    const auto arrived = counted(list, "70", "received", "video", "packets");
    const auto decoded = counted(list, "70", "received", "video", "frames");
    ASSERT_TRUE(server().wait_for([&](const json::Value&) {
        list = server().control_get("media-counters");
        return counted(list, "70", "received", "video", "packets") > arrived + 30;
    })) << list.to_text();
    EXPECT_LT(counted(list, "70", "received", "video", "frames"), decoded + 5) << list.to_text();
}

// A picture whose publisher sends a packet trailer goes on as it came, the trailer
// inside its frames: the server neither decodes it nor encodes it again.
TEST_F(MediaRelay, APictureWithAPacketTrailerIsPassedOnUndecoded) {
    auto a = join_connected("trailed", "tr1");
    auto b = join_connected("trailed", "tr2");
    a->publish_picture_with_trailer("cam-tr1", {0, 1});
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.width == 320 && o.height == 180 && o.frames > 0; }));
    const auto before = server().control_get("media-counters");
    b->change([](Observed& o) { o.frames = 0; });
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.frames > 30; }));
    const auto after = server().control_get("media-counters");
    const auto grew = [&](const std::string& who, std::string_view way, std::string_view name) {
        const auto was = counted(before, who, way, "video", name), now = counted(after, who, way, "video", name);
        return now > was ? now - was : 0;
    };
    EXPECT_GT(grew("tr2", "sent", "passedOnFrames"), 20u) << after.to_text();
    EXPECT_EQ(grew("tr2", "sent", "encodedFrames"), 0u) << after.to_text();
    EXPECT_EQ(counted(after, "tr1", "received", "video", "frames"), 0u) << "decoded at the server: " << after.to_text();
}

// A subscriber that asks for a smaller picture of video with a packet trailer gets it
// encoded here, and still with the publisher's trailer in each frame (what the room
// client reads its timing and frame ids from); at the full size, as it came.
TEST_F(MediaRelay, APictureWithAPacketTrailerKeepsItsTrailerWhenScaledForASubscriber) {
    auto a = join_connected("trailed-scaled", "ts1");
    auto b = join_connected("trailed-scaled", "ts2");
    b->read_packet_trailers();
    a->publish_picture_with_trailer("cam-ts1", {0, 1});
    const auto carried = [&](int width, int height) {
        b->change([](Observed& o) { o.frames = o.trailed = 0; });
        if (!b->wait([&](const Observed& o) { return o.width == width && o.height == height && o.frames > 30; }))
            return std::string("no picture of that size");
        return b->read([](const Observed& o) {
            return o.trailed * 10 >= o.frames * 9 && o.trailer_frame_id > 30
                       ? std::string()
                       : fmt::format("{} of {} frames with the trailer, last frame id {}", o.trailed, o.frames,
                                     o.trailer_frame_id);
        });
    };
    EXPECT_EQ(carried(320, 180), "") << "passed on undecoded";
    const auto forwarded = strings_of(server().participant("ts2"), "forwarded");
    ASSERT_EQ(forwarded.size(), 1u);
    ASSERT_TRUE(ask_low_layer(*b, forwarded));
    EXPECT_EQ(carried(80, 45), "") << "encoded here at a quarter of the size";
}

TEST_F(MediaRelay, ASubscribersTrackSettingsScaleThePictureItReceives) {
    namespace rq = proto::signal_request;
    auto a = join_connected("scaled", "85");
    auto b = join_connected("scaled", "86");
    a->publish_picture("cam-85");
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.width == 320 && o.height == 180; }));
    const auto forwarded = strings_of(server().participant("86"), "forwarded");
    ASSERT_EQ(forwarded.size(), 1u);
    const auto size_at_b = [&] {
        return b->read([](const Observed& o) { return std::to_string(o.width) + "x" + std::to_string(o.height); });
    };
    // A layer alone asks for the whole picture, half or a quarter of it; a size for the
    // picture reduced to it, never enlarged.
    struct Case {
        const char* what;
        proto::UpdateTrackSettings settings;
        int width, height;
    };
    const Case cases[] = {
        {"low", {.track_sids = forwarded, .quality = static_cast<std::int32_t>(proto::VideoQuality::Low)}, 80, 45},
        {"high", {.track_sids = forwarded, .quality = static_cast<std::int32_t>(proto::VideoQuality::High)}, 320, 180},
        {"medium",
         {.track_sids = forwarded, .quality = static_cast<std::int32_t>(proto::VideoQuality::Medium)},
         160,
         90},
        {"a size", {.track_sids = forwarded, .width = 160, .height = 90}, 160, 90},
        {"a larger size", {.track_sids = forwarded, .width = 1280, .height = 720}, 320, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proto::SignalRequest request;
        request.message.emplace<rq::TrackSetting>(c.settings);
        b->request(request);
        EXPECT_TRUE(b->wait([&](const Observed& o) { return o.width == c.width && o.height == c.height; }))
            << "last frame " << size_at_b();
    }
    // A layer asked for while the track is not forwarded holds once it is forwarded
    // again, on a sender that is new to the connection.
    proto::SignalRequest off, low;
    off.message.emplace<rq::TrackSetting>(proto::UpdateTrackSettings{.track_sids = forwarded, .disabled = true});
    low.message.emplace<rq::TrackSetting>(proto::UpdateTrackSettings{
        .track_sids = forwarded, .quality = static_cast<std::int32_t>(proto::VideoQuality::Low)});
    b->request(off);
    ASSERT_TRUE(server().wait_for(
        [&](const json::Value&) { return strings_of(server().participant("86"), "forwarded").empty(); }));
    b->change([](Observed& o) { o.width = o.height = 0; });
    b->request(low);
    EXPECT_TRUE(b->wait([](const Observed& o) { return o.width == 80 && o.height == 45; }))
        << "last frame " << size_at_b();
}

TEST_F(MediaRelay, ASizeAskedForIsScaledFromThePictureThatArrivesNotTheOneAnnounced) {
    namespace rq = proto::signal_request;
    auto a = join_connected("announced", "90");
    auto b = join_connected("announced", "91");
    // Announced at four times the size it sends.
    a->publish_picture("cam-90", 1280, 720);
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.width == 320 && o.height == 180; }));
    const auto forwarded = strings_of(server().participant("91"), "forwarded");
    ASSERT_EQ(forwarded.size(), 1u);
    proto::SignalRequest request;
    request.message.emplace<rq::TrackSetting>(
        proto::UpdateTrackSettings{.track_sids = forwarded, .width = 160, .height = 90});
    b->request(request);
    EXPECT_TRUE(b->wait([](const Observed& o) { return o.width == 160 && o.height == 90; }))
        << "last frame "
        << b->read([](const Observed& o) { return std::to_string(o.width) + "x" + std::to_string(o.height); });
}

TEST(SimulcastAnswer, EachLayeredSectionReceivesItsLayersInTheOffersOrderAllButTheOneTakenPaused) {
    const std::string offer =
        "v=0\r\ns=-\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=msid:s mic\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=msid:s cam\r\n"
        "a=rid:q send\r\na=rid:h send\r\na=rid:f send\r\na=simulcast:send q;h;~f\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\na=msid:s screen\r\n"
        "a=rid:hi send\r\na=rid:lo send\r\na=simulcast:send hi,alt;lo\r\n";
    const auto sends = simulcast_sends(offer);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0], (SimulcastSend{.mid = "1", .track_id = "cam", .rids = {"q", "h", "f"}}));
    EXPECT_EQ(sends[1], (SimulcastSend{.mid = "2", .track_id = "screen", .rids = {"hi", "lo"}}));

    const std::string answer =
        "v=0\r\ns=-\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=recvonly\r\n"
        "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n";
    EXPECT_EQ(with_simulcast_receive(answer, sends, {{"1", "f"}, {"2", "hi"}}),
              "v=0\r\ns=-\r\n"
              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=recvonly\r\n"
              "a=rid:q recv\r\na=rid:h recv\r\na=rid:f recv\r\na=simulcast:recv ~q;~h;f\r\n"
              "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n");
}

TEST_F(MediaRelay, APublisherSendingInLayersIsTakenInAtItsFullLayerWhicheverOrderItListsThem) {
    namespace rq = proto::signal_request;
    // A publisher that lists its smallest layer first and one that lists its largest
    // first: asked for each layer, the viewer gets that layer's size.
    const std::vector<std::vector<std::string>> orders{{"q", "h", "f"}, {"f", "h", "q"}};
    int n = 0;
    for (const auto& order : orders) {
        SCOPED_TRACE(order.front() + " first");
        const auto room = "layers-" + std::to_string(n);
        const auto viewer = "m" + std::to_string(n);
        auto a = join_connected(room, "l" + std::to_string(n));
        auto b = join_connected(room, viewer);
        ++n;
        a->publish_layered_picture("cam-layered", order);
        EXPECT_TRUE(a->wait([&](const Observed& o) {
            const auto expected = order.front() == "q" ? "a=simulcast:recv ~q;~h;f" : "a=simulcast:recv f;~h;~q";
            return std::ranges::any_of(o.messages, [&](const proto::SignalResponse& m) {
                const auto* answer = std::get_if<proto::signal_response::Answer>(&m.message);
                return answer && answer->sdp.find(expected) != std::string::npos;
            });
        })) << "the answer does not receive the layers";
        ASSERT_TRUE(b->wait([](const Observed& o) { return o.width == 320 && o.height == 180; }))
            << "last frame "
            << b->read([](const Observed& o) { return std::to_string(o.width) + "x" + std::to_string(o.height); });
        const auto forwarded = strings_of(server().participant(viewer), "forwarded");
        ASSERT_EQ(forwarded.size(), 1u);
        for (const auto& [quality, width, height] :
             {std::tuple{proto::VideoQuality::Low, 80, 45}, std::tuple{proto::VideoQuality::Medium, 160, 90},
              std::tuple{proto::VideoQuality::High, 320, 180}}) {
            proto::SignalRequest request;
            request.message.emplace<rq::TrackSetting>(
                proto::UpdateTrackSettings{.track_sids = forwarded, .quality = static_cast<std::int32_t>(quality)});
            b->request(request);
            EXPECT_TRUE(b->wait([&](const Observed& o) { return o.width == width && o.height == height; }))
                << "asked for " << width << "x" << height << ", last frame "
                << b->read([](const Observed& o) { return std::to_string(o.width) + "x" + std::to_string(o.height); });
        }
    }
}

// Against a server that tells publishers which of their layers to send.
class MediaRelayLayers : public MediaRelay {
protected:
    static void SetUpTestSuite() {
        ServerConfig config;
        config.dynacast = true;
        server_ = new MediaServerFixture(config, make_rtc_backend());
    }
};

// What the server did with the publisher's picture while each subscriber got 30 more
// frames: per subscriber the frames passed on undecoded and those encoded here, and
// the publisher's frames it decoded.
struct LayersSplit {
    std::map<std::string, std::uint64_t> passed_on, encoded;
    std::uint64_t decoded = 0;
};

LayersSplit layers_split(MediaServerFixture& server, const std::string& publisher,
                         const std::vector<std::pair<std::string, RtcTestClient*>>& subscribers) {
    const auto before = server.control_get("media-counters");
    for (const auto& [identity, s] : subscribers) s->change([](Observed& o) { o.frames = 0; });
    for (const auto& [identity, s] : subscribers) EXPECT_TRUE(s->wait([](const Observed& o) { return o.frames > 30; }));
    const auto after = server.control_get("media-counters");
    const auto grew = [&](const std::string& identity, std::string_view way, std::string_view name) {
        const auto was = counted(before, identity, way, "video", name),
                   now = counted(after, identity, way, "video", name);
        return now > was ? now - was : 0;
    };
    LayersSplit split;
    for (const auto& [identity, s] : subscribers) {
        split.passed_on[identity] = grew(identity, "sent", "passedOnFrames");
        split.encoded[identity] = grew(identity, "sent", "encodedFrames");
    }
    split.decoded = grew(publisher, "received", "frames");
    return split;
}

// The server takes a track sent in layers in at the largest layer a subscriber needs,
// the others paused at the publisher: a grid of small tiles gets the small layer passed
// on as it comes; a subscriber that wants the full picture has it taken in at that
// layer, the others' pictures made here from it; and once it leaves the small layer
// is taken in again.
TEST_F(MediaRelayLayers, TheLayerTakenInIsTheLargestOneASubscriberNeedsAndGoesOnUndecodedToThoseWhoWantIt) {
    using namespace std::chrono_literals;
    namespace rq = proto::signal_request;
    auto a = join_connected("taken", "tk1");
    auto b = join_connected("taken", "tk2");
    auto c = join_connected("taken", "tk3");
    a->publish_layered_picture("cam-tk1", {"q", "h", "f"});
    const auto sends = [&](const std::string& layers) {
        return a->wait([&](const Observed& o) {
            const auto it = o.sent_layers.find("cam-tk1");
            return it != o.sent_layers.end() && it->second == layers;
        });
    };
    const auto sent = [&] {
        return a->read([](const Observed& o) {
            const auto it = o.sent_layers.find("cam-tk1");
            return it == o.sent_layers.end() ? std::string("none") : it->second;
        });
    };
    const auto sees = [](RtcTestClient& s, int width, int height) {
        return s.wait([&](const Observed& o) { return o.width == width && o.height == height && o.frames > 0; }, 30s);
    };
    const auto size_at = [](RtcTestClient& s) {
        return s.read([](const Observed& o) { return std::to_string(o.width) + "x" + std::to_string(o.height); });
    };
    ASSERT_TRUE(sees(*b, 320, 180)) << size_at(*b);
    ASSERT_TRUE(sees(*c, 320, 180)) << size_at(*c);
    EXPECT_TRUE(sends("q=off h=off f=on")) << sent();
    const auto forwarded = strings_of(server().participant("tk2"), "forwarded");
    ASSERT_EQ(forwarded.size(), 1u);
    const auto ask = [&](RtcTestClient& s, proto::VideoQuality quality) {
        proto::SignalRequest request;
        request.message.emplace<rq::TrackSetting>(
            proto::UpdateTrackSettings{.track_sids = forwarded, .quality = static_cast<std::int32_t>(quality)});
        s.request(request);
    };
    // A split that holds once the forms settled (a form changed puts the track on the
    // subscriber's connection anew).
    const auto settles = [&](const std::vector<std::pair<std::string, RtcTestClient*>>& subscribers,
                             const std::function<bool(const LayersSplit&)>& check) {
        LayersSplit last;
        const auto until = std::chrono::steady_clock::now() + 30s;
        do {
            last = layers_split(server(), "tk1", subscribers);
            if (check(last)) return true;
        } while (std::chrono::steady_clock::now() < until);
        ADD_FAILURE() << "decoded " << last.decoded << "; passed on / encoded: " << [&] {
            std::string out;
            for (const auto& [identity, n] : last.passed_on)
                out += identity + " " + std::to_string(n) + " / " + std::to_string(last.encoded[identity]) + "; ";
            return out;
        }();
        return false;
    };

    // Both want the low layer: only it is sent, passed on as it comes, decoded nowhere.
    ask(*b, proto::VideoQuality::Low);
    ask(*c, proto::VideoQuality::Low);
    EXPECT_TRUE(sends("q=on h=off f=off")) << sent();
    EXPECT_TRUE(sees(*b, 80, 45)) << size_at(*b);
    EXPECT_TRUE(sees(*c, 80, 45)) << size_at(*c);
    EXPECT_TRUE(settles({{"tk2", b.get()}, {"tk3", c.get()}}, [](const LayersSplit& s) {
        return s.passed_on.at("tk2") > 20 && s.passed_on.at("tk3") > 20 && s.encoded.at("tk2") == 0 &&
               s.encoded.at("tk3") == 0 && s.decoded == 0;
    }));

    // One wants the full picture: the full layer is taken in and goes to it as it comes;
    // the other's quarter is made here from it.
    ask(*c, proto::VideoQuality::High);
    EXPECT_TRUE(sends("q=off h=off f=on")) << sent();
    EXPECT_TRUE(sees(*c, 320, 180)) << size_at(*c);
    EXPECT_TRUE(settles({{"tk2", b.get()}, {"tk3", c.get()}}, [](const LayersSplit& s) {
        return s.passed_on.at("tk3") > 20 && s.encoded.at("tk3") == 0 && s.encoded.at("tk2") > 20 && s.decoded > 20;
    }));
    EXPECT_TRUE(sees(*b, 80, 45)) << size_at(*b);

    // It leaves: the low layer again, passed on undecoded.
    c->close();
    EXPECT_TRUE(sends("q=on h=off f=off")) << sent();
    EXPECT_TRUE(settles({{"tk2", b.get()}}, [](const LayersSplit& s) {
        return s.passed_on.at("tk2") > 20 && s.encoded.at("tk2") == 0 && s.decoded == 0;
    }));
    EXPECT_TRUE(sees(*b, 80, 45)) << size_at(*b);
}

// A camera sent as the client sends it (three layers up to 1280x720 with their caps, the
// estimate started at 1000 kbit/s) and watched from the moment it is forwarded: on
// loopback the viewer has the size it asked for within moments, not after a climb
// through smaller pictures while the publisher's estimate ramps up.
TEST_F(MediaRelayLayers, AViewerOfACameraGetsTheSizeItAskedForWithinMomentsOfSubscribing) {
    using namespace std::chrono_literals;
    namespace rq = proto::signal_request;
    const struct {
        proto::VideoQuality quality;
        std::string size;
    } cases[] = {{proto::VideoQuality::Medium, "640x360"}, {proto::VideoQuality::High, "1280x720"}};
    int n = 0;
    for (const auto& c : cases) {
        const auto room = "ramp-" + std::to_string(++n);
        auto a = join_connected(room, room + "-pub");
        auto b = join_connected(room, room + "-sub");
        a->publish_camera("cam-" + room, 1280, 720, {{"q", 4, 160000, 15}, {"h", 2, 500000, 30}, {"f", 1, 1700000, 30}},
                          1000);
        std::vector<std::string> forwarded;
        ASSERT_TRUE(server().wait_for([&](const json::Value&) {
            forwarded = strings_of(server().participant(room + "-sub"), "forwarded");
            return forwarded.size() == 1;
        }));
        proto::SignalRequest request;
        request.message.emplace<rq::TrackSetting>(
            proto::UpdateTrackSettings{.track_sids = forwarded, .quality = static_cast<std::int32_t>(c.quality)});
        b->request(request);
        const auto asked = std::chrono::steady_clock::now();
        // The sizes the viewer saw, each with when it first came.
        std::string seen, last;
        while (last != c.size && std::chrono::steady_clock::now() - asked < 15s) {
            const auto size = b->read([](const Observed& o) {
                return o.frames > 0 ? std::to_string(o.width) + "x" + std::to_string(o.height) : std::string();
            });
            if (!size.empty() && size != last) {
                last = size;
                seen += fmt::format(
                    " {} at {} ms;", size,
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                        .count());
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(last, c.size) << seen;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << seen;
        std::fprintf(stderr, "%s:%s\n", c.size.c_str(), seen.c_str());
    }
}

// A subscriber of a layer passed on undecoded whose sender starts again mid-picture (it
// turned the track off and on) needs a key frame, which only the publisher can make: the
// request reaches the publisher on the layer it sends, not on one it was told to pause.
TEST_F(MediaRelayLayers, AKeyFrameRequestForAForwardedLayerReachesThePublisherOnThatLayer) {
    using namespace std::chrono_literals;
    namespace rq = proto::signal_request;
    auto a = join_connected("keyed", "kf1");
    auto b = join_connected("keyed", "kf2");
    auto c = join_connected("keyed", "kf3");
    a->publish_layered_picture("cam-kf1", {"q", "h", "f"});
    const auto size_at = [](RtcTestClient& s) {
        return s.read([](const Observed& o) { return std::to_string(o.width) + "x" + std::to_string(o.height); });
    };
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.frames > 0; })) << size_at(*b);
    const auto forwarded = strings_of(server().participant("kf2"), "forwarded");
    ASSERT_EQ(forwarded.size(), 1u);
    const auto set = [&](RtcTestClient& s, bool disabled) {
        proto::SignalRequest request;
        request.message.emplace<rq::TrackSetting>(
            proto::UpdateTrackSettings{.track_sids = forwarded,
                                       .disabled = disabled,
                                       .quality = static_cast<std::int32_t>(proto::VideoQuality::Low)});
        s.request(request);
    };
    set(*b, false);
    set(*c, false);
    ASSERT_TRUE(a->wait([](const Observed& o) {
        const auto it = o.sent_layers.find("cam-kf1");
        return it != o.sent_layers.end() && it->second == "q=on h=off f=off";
    }));
    const auto small_pictures = [](const Observed& o) { return o.frames > 10 && o.width == 80 && o.height == 45; };
    b->change([](Observed& o) { o.frames = 0; });
    ASSERT_TRUE(b->wait(small_pictures)) << size_at(*b);

    // Off: the low layer goes on to the other subscriber alone.
    set(*b, true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!strings_of(server().participant("kf2"), "forwarded").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(strings_of(server().participant("kf2"), "forwarded").empty());
    const auto before = a->key_frame_requests_by_layer();

    // On again: the new sender starts mid-picture and asks for a key frame.
    b->change([](Observed& o) { o.frames = 0; });
    set(*b, false);
    EXPECT_TRUE(b->wait(small_pictures, 10s)) << size_at(*b);
    const auto of = [](const std::map<std::string, std::uint64_t>& by_layer, const std::string& rid) {
        const auto it = by_layer.find(rid);
        return it == by_layer.end() ? std::uint64_t{0} : it->second;
    };
    auto after = a->key_frame_requests_by_layer();
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         of(after, "q") <= of(before, "q") && std::chrono::steady_clock::now() < deadline;
         after = a->key_frame_requests_by_layer())
        std::this_thread::sleep_for(100ms);
    const auto text = [](const std::map<std::string, std::uint64_t>& by_layer) {
        std::string out;
        for (const auto& [rid, n] : by_layer) out += rid + "=" + std::to_string(n) + " ";
        return out;
    };
    EXPECT_GT(of(after, "q"), of(before, "q")) << "before " << text(before) << "after " << text(after);
    for (const auto* paused : {"h", "f"})
        EXPECT_EQ(of(after, paused), of(before, paused))
            << "asked on the paused layer " << paused << ": before " << text(before) << "after " << text(after);
}

std::string ice_ufrag(const std::string& sdp) {
    const auto at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find('\r', at) - at);
}

TEST_F(MediaRelay, AResumedParticipantGetsASubscriberOfferWithNewIceCredentialsAndDataFlowsAgain) {
    namespace sr = proto::signal_response;
    auto a = join_connected("resume", "91");
    auto b = join_connected("resume", "92");
    const auto last_offer = [](const Observed& o) {
        std::string sdp;
        for (const auto& m : o.messages)
            if (const auto* d = std::get_if<sr::Offer>(&m.message)) sdp = d->sdp;
        return sdp;
    };
    const auto before = ice_ufrag(b->read(last_offer));
    ASSERT_FALSE(before.empty());
    server().control("inject", R"({"room":"resume","identity":"92","action":"drop"})");
    ASSERT_TRUE(b->wait([](const Observed& o) { return o.signal_closes > 0; }));
    ASSERT_TRUE(b->resume());
    EXPECT_TRUE(b->wait([&](const Observed& o) {
        const auto now = ice_ufrag(last_offer(o));
        return !now.empty() && now != before;
    }));
    EXPECT_EQ(server().participant("92").find("resumes")->as_u64(), 1u);
    ASSERT_TRUE(a->send_data("_reliable", user_packet("after resume", 1)));
    EXPECT_TRUE(b->wait([](const Observed& o) { return got(o, "after resume"); }));
}

template <std::size_t Index>
std::size_t count_of(const Observed& o) {
    return static_cast<std::size_t>(
        std::count_if(o.messages.begin(), o.messages.end(),
                      [](const proto::SignalResponse& m) { return m.message.index() == Index; }));
}

template <std::size_t Index, typename Pick>
bool any_message(const Observed& o, Pick pick) {
    return std::any_of(o.messages.begin(), o.messages.end(), [&](const proto::SignalResponse& m) {
        const auto* v = std::get_if<Index>(&m.message);
        return v && pick(*v);
    });
}

proto::SignalRequest request_of(auto&& body) {
    proto::SignalRequest r;
    r.message = std::forward<decltype(body)>(body);
    return r;
}

TEST_F(MediaRelay, OnOneConnectionTheServerAsksForAMediaSectionAndSendsTheToneThere) {
    auto a = join_connected("single-tone", "71");
    auto b = join_connected("single-tone", "72", true);
    a->publish_tone("mic-71");
    ASSERT_TRUE(server().wait_for(
        [&](const json::Value&) { return !strings_of(server().participant("72"), "forwarded").empty(); }));
    const auto sid = strings_of(server().participant("72"), "forwarded").front();
    EXPECT_TRUE(
        b->wait([](const Observed& o) { return count_of<proto::signal_response::MediaSectionsRequirement>(o) > 0; }));
    // The answer to the offer that followed names the track's media section.
    EXPECT_TRUE(b->wait([&](const Observed& o) {
        return any_message<proto::signal_response::Answer>(o, [&](const proto::SessionDescription& d) {
            return std::any_of(d.mid_to_track_id.begin(), d.mid_to_track_id.end(),
                               [&](const auto& e) { return e.second == sid; });
        });
    }));
    EXPECT_TRUE(b->wait([](const Observed& o) { return testing::has_tone(o.audio, o.audio_rate); }))
        << "no 440 Hz tone on the single connection";
}

TEST_F(MediaRelay, SettingsSubscriptionsAndPermissionsDecideWhatIsForwarded) {
    namespace rq = proto::signal_request;
    namespace sr = proto::signal_response;
    auto a = join_connected("rules", "61");
    auto b = join_connected("rules", "62");
    a->publish_tone("mic-61");
    const auto forwarded = [&] { return strings_of(server().participant("62"), "forwarded"); };
    ASSERT_TRUE(server().wait_for([&](const json::Value&) { return !forwarded().empty(); }));
    const auto sid = forwarded().front();
    ASSERT_TRUE(b->wait([](const Observed& o) { return testing::has_tone(o.audio, o.audio_rate); }));

    // Each change stops the forwarding, which the subscriber learns through a new offer;
    // undoing it brings the media back.
    struct Case {
        const char* what;
        RtcTestClient* sender;
        proto::SignalRequest stop;
        proto::SignalRequest resume;
    };
    proto::SignalRequest disable, enable, unsubscribe, subscribe, deny, allow;
    disable.message.emplace<rq::TrackSetting>(proto::UpdateTrackSettings{.track_sids = {sid}, .disabled = true});
    enable.message.emplace<rq::TrackSetting>(proto::UpdateTrackSettings{.track_sids = {sid}, .disabled = false});
    unsubscribe.message.emplace<rq::Subscription>(
        proto::UpdateSubscription{.track_sids = {sid}, .subscribe = false, .participant_tracks = {}});
    subscribe.message.emplace<rq::Subscription>(proto::UpdateSubscription{
        .track_sids = {}, .subscribe = true, .participant_tracks = {proto::ParticipantTracks{a->sid(), {sid}}}});
    deny.message.emplace<rq::SubscriptionPermission>(
        proto::SubscriptionPermission{.all_participants = false, .track_permissions = {}});
    allow.message.emplace<rq::SubscriptionPermission>(proto::SubscriptionPermission{
        .all_participants = false,
        .track_permissions = {proto::TrackPermission{
            .participant_sid = "", .all_tracks = false, .track_sids = {sid}, .participant_identity = "62"}}});
    const Case cases[] = {{"track settings", b.get(), disable, enable},
                          {"subscription", b.get(), unsubscribe, subscribe},
                          {"permission", a.get(), deny, allow}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto offers = b->read(count_of<sr::Offer>);
        c.sender->request(c.stop);
        EXPECT_TRUE(server().wait_for([&](const json::Value&) { return forwarded().empty(); }));
        EXPECT_TRUE(b->wait([&](const Observed& o) { return count_of<sr::Offer>(o) > offers; }));
        b->change([](Observed& o) { o.audio.clear(); });
        c.sender->request(c.resume);
        EXPECT_TRUE(
            server().wait_for([&](const json::Value&) { return forwarded() == std::vector<std::string>{sid}; }));
        EXPECT_TRUE(b->wait([](const Observed& o) { return testing::has_tone(o.audio, o.audio_rate); }));
    }
    // The settings it was sent are kept in order for the control API.
    const auto seen_by_b = server().participant("62");
    const auto* settings = seen_by_b.find("trackSettings");
    ASSERT_TRUE(settings && settings->is_array()) << seen_by_b.to_text();
    ASSERT_EQ(settings->as_array().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& entry = settings->as_array()[i];
        EXPECT_EQ(entry.find("disabled")->as_bool(), i == 0);
        const auto& sids = entry.find("trackSids")->as_array();
        ASSERT_EQ(sids.size(), 1u);
        EXPECT_EQ(sids[0].as_string(), sid);
    }
    // A subscriber that loses its permission, and gets it back, is told so.
    EXPECT_TRUE(b->read([&](const Observed& o) {
        const auto about = [&](bool allowed) {
            return any_message<sr::SubscriptionPermissionUpdate>(o, [&](const proto::SubscriptionPermissionUpdate& u) {
                return u.participant_sid == a->sid() && u.track_sid == sid && u.allowed == allowed;
            });
        };
        return about(false) && about(true);
    }));

    // Muting is seen by the others in the publisher's record.
    a->request(
        request_of(proto::SignalRequestMessage(std::in_place_index<rq::Mute>, proto::MuteTrackRequest{sid, true})));
    EXPECT_TRUE(b->wait([&](const Observed& o) {
        return any_message<sr::Update>(o, [&](const proto::ParticipantUpdate& u) {
            return std::any_of(u.participants.begin(), u.participants.end(), [&](const proto::ParticipantInfo& p) {
                return p.sid == a->sid() && !p.tracks.empty() && p.tracks.front().sid == sid && p.tracks.front().muted;
            });
        });
    }));
}

// A server whose counters do not ask for its own playout decodes no audio that every
// listener gets undecoded: the tone reaches the listener, and the server's playout took
// none of the publisher's samples.
TEST(UnplayedAudio, AToneEveryListenerGetsUndecodedIsNotDecodedAtTheServer) {
    MediaServerFixture server({}, make_rtc_backend(false, false, false));
    const auto joined = [&](const std::string& identity) {
        auto c = std::make_unique<RtcTestClient>(server.url(), server.token("unplayed", identity, identity));
        c->negotiate();
        EXPECT_TRUE(c->wait([](const Observed& o) {
            return o.publisher == wb::PeerConnectionState::Connected &&
                   o.subscriber == wb::PeerConnectionState::Connected;
        })) << identity
            << " did not connect";
        return c;
    };
    auto a = joined("61");
    auto b = joined("62");
    a->publish_tone("mic-61");
    ASSERT_TRUE(b->wait([](const Observed& o) { return testing::has_tone(o.audio, o.audio_rate); }))
        << "no 440 Hz tone in the listener's audio";
    const auto list = server.control_get("media-counters");
    EXPECT_GT(counted(list, "61", "received", "audio", "packets"), 20u) << list.to_text();
    EXPECT_EQ(counted(list, "61", "received", "audio", "samples"), 0u)
        << "played out at the server: " << list.to_text();
}

}  // namespace
}  // namespace oru::media_server

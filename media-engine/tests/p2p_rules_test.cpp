// The media rules of a direct share: the per-viewer ceiling beside the room's, the
// stereo rewrite of Opus format lines, the video codec order and the connection's
// STUN-only configuration.

#include <gtest/gtest.h>

#include <tuple>

#include "oru/media_engine/p2p/p2p.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "oru/media_engine/video/share.hpp"
#include "oru/webrtc_binding/ice_servers.hpp"

namespace mp = oru::media_engine::p2p;
namespace mv = oru::media_engine::video;
namespace wb = oru::webrtc_binding;

namespace {

TEST(P2pCeiling, PerViewerBitRateWithinItsBounds) {
    struct Case {
        std::uint32_t w, h, fps;
        bool detail;
        std::uint64_t want;
    };
    for (const auto& c : std::vector<Case>{{1920, 1080, 30, false, 4354560},
                                           {1920, 1080, 60, true, 9953280},
                                           {1280, 720, 30, true, 2211840},
                                           {1280, 720, 30, false, 1935360},
                                           {1280, 720, 5, false, 800000},
                                           {640, 360, 5, false, 800000},
                                           {3840, 2160, 60, true, 39813120},
                                           {5120, 2880, 60, true, 40000000},
                                           {0, 0, 0, false, 800000}})
        EXPECT_EQ(mp::share_ceiling_bps(c.w, c.h, c.fps, c.detail), c.want) << c.w << "x" << c.h << "@" << c.fps;
    // The room caps the same share lower.
    EXPECT_EQ(mv::share_max_bitrate(3840, 2160, 60, mv::ShareContent::Detail), 30000000u);
}

// The engine's copy of a direct share takes the higher bit budget for detail content,
// as the room does, whatever kind of source is shared; a share in the room has none.
TEST(P2pShareSnapshot, CopiesTheShareAndItsContentNotItsSourceKind) {
    struct Case {
        mv::ShareSourceKind kind;
        mv::ShareContent content;
        bool detail;
    };
    for (const auto& c : std::vector<Case>{{mv::ShareSourceKind::Window, mv::ShareContent::Motion, false},
                                           {mv::ShareSourceKind::Screen, mv::ShareContent::Detail, true},
                                           {mv::ShareSourceKind::Window, mv::ShareContent::Detail, true},
                                           {mv::ShareSourceKind::Screen, mv::ShareContent::Motion, false}}) {
        mv::ScreenShare share;
        share.options = std::make_shared<mv::SharedCaptureOptions>();
        share.options->options.fps = 60;
        share.fanout = std::make_shared<mv::ShareFanout>();
        share.request.kind = c.kind;
        share.request.content = c.content;
        share.sent_size = {2560, 1440};
        const auto copy = mp::p2p_share_snapshot(share);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->detail, c.detail) << mv::share_source_kind_debug(c.kind);
        EXPECT_EQ(copy->viewer_sources, share.fanout);
        EXPECT_EQ(std::tie(copy->width, copy->height, copy->fps), std::make_tuple(2560u, 1440u, 60u));
    }
    mv::ScreenShare in_room;
    in_room.options = std::make_shared<mv::SharedCaptureOptions>();
    EXPECT_FALSE(mp::p2p_share_snapshot(in_room)) << "a share without a fan-out is sent through the room";
}

// The sound source goes to the viewers with the share whenever the share has one, its
// capture on or off; a share without sound gives none.
TEST(P2pShareSnapshot, CarriesTheSoundSourceWhetherOrNotItsCaptureRuns) {
    mv::ScreenShare share;
    share.options = std::make_shared<mv::SharedCaptureOptions>();
    share.fanout = std::make_shared<mv::ShareFanout>();
    auto silent = mp::p2p_share_snapshot(share);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->sound, nullptr);
    share.stream_audio.emplace();
    share.stream_audio->source = oru::webrtc_binding::NativeAudioSource::create({}, 48000, 2, 0);
    auto off = mp::p2p_share_snapshot(share);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->sound, share.stream_audio->source) << "the capture is off, the track is there";
}

TEST(P2pOpusStereo, FormatLinesOfOpusGainBothParameters) {
    const std::string sdp =
        "v=0\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "a=rtpmap:109 OPUS/48000/2\r\n"
        "a=rtpmap:96 VP8/90000\r\n"
        "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
        "a=fmtp:109 stereo=0\r\n"
        "a=fmtp:96 x=1\r\n";
    EXPECT_EQ(mp::force_opus_stereo(sdp),
              "v=0\r\n"
              "a=rtpmap:111 opus/48000/2\r\n"
              "a=rtpmap:109 OPUS/48000/2\r\n"
              "a=rtpmap:96 VP8/90000\r\n"
              "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1\r\n"
              "a=fmtp:109 stereo=0;sprop-stereo=1\r\n"
              "a=fmtp:96 x=1\r\n");
}

TEST(P2pOpusStereo, EdgesOfTheRewrite) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             // No Opus: byte for byte the same (a missing line feed included).
             {"a=rtpmap:0 PCMU/8000\r\na=fmtp:0 x=1", "a=rtpmap:0 PCMU/8000\r\na=fmtp:0 x=1"},
             // "opus/4800" is not Opus.
             {"a=rtpmap:111 opus/4800\na=fmtp:111 a=1\n", "a=rtpmap:111 opus/4800\na=fmtp:111 a=1\n"},
             // Both names present: untouched.
             {"a=rtpmap:111 opus/48000/2\na=fmtp:111 stereo=1;sprop-stereo=0\n",
              "a=rtpmap:111 opus/48000/2\na=fmtp:111 stereo=1;sprop-stereo=0\n"},
             // The last line without a line feed keeps having none.
             {"a=rtpmap:111 opus/48000/2\na=fmtp:111 a=1",
              "a=rtpmap:111 opus/48000/2\na=fmtp:111 a=1;stereo=1;sprop-stereo=1"},
             // Opus without a format line gets none.
             {"a=rtpmap:111 opus/48000/2\r\n", "a=rtpmap:111 opus/48000/2\r\n"},
         })
        EXPECT_EQ(mp::force_opus_stereo(c.in), c.out) << c.in;
}

TEST(P2pCodecs, BaselineH264FirstRetransmissionLast) {
    auto codec = [](std::string mime, std::optional<std::string> fmtp = std::nullopt) {
        return wb::RtpCodecCapability{std::move(mime), 90000, std::nullopt, std::move(fmtp)};
    };
    const auto out = mp::share_codec_order({codec("video/VP8"), codec("video/H264", "profile-level-id=42001f"),
                                            codec("video/H264", "level-asymmetry-allowed=1;profile-level-id=42e01f"),
                                            codec("video/rtx"), codec("video/VP9"), codec("video/AV1")});
    std::vector<std::string> order;
    for (const auto& c : out) order.push_back(c.mime_type + (c.sdp_fmtp_line ? " " + *c.sdp_fmtp_line : ""));
    EXPECT_EQ(order,
              (std::vector<std::string>{"video/H264 level-asymmetry-allowed=1;profile-level-id=42e01f", "video/VP8",
                                        "video/H264 profile-level-id=42001f", "video/VP9", "video/AV1", "video/rtx"}));
}

TEST(P2pConfiguration, OnlyStunAddressesAndGatheringOnce) {
    const auto config = mp::p2p_rtc_configuration(
        {{{"turn:relay.example:3478"}, "u", "p"}, {{"stun:stun.example:3478", "turn:relay.example"}, "v", "q"}});
    ASSERT_EQ(config.ice_servers.size(), 1u);
    EXPECT_EQ(config.ice_servers[0].urls, std::vector<std::string>{"stun:stun.example:3478"});
    EXPECT_EQ(config.continual_gathering_policy, wb::ContinualGatheringPolicy::GatherOnce);
    EXPECT_EQ(config.audio_jitter_buffer_max_packets, 200);
    EXPECT_EQ(config.ice_transport_type, wb::IceTransportsType::All);
}

// A server whose address the library cannot take is left out, not the whole list; a
// scheme in capitals is handed on as the library reads it.
TEST(P2pConfiguration, AStunAddressOfNoKnownFormIsLeftOutAndTheOthersUsed) {
    const auto config = mp::p2p_rtc_configuration({{{"stun:..."}, "", ""},
                                                   {{"STUN:stun.example:3478"}, "", ""},
                                                   {{"stun:bad.example:99999"}, "", ""},
                                                   {{"stuns:[2001:db8::1]:5349"}, "", ""}});
    std::vector<std::string> urls;
    for (const auto& s : config.ice_servers)
        for (const auto& u : s.urls) urls.push_back(u);
    EXPECT_EQ(urls, (std::vector<std::string>{"stun:stun.example:3478", "stuns:[2001:db8::1]:5349"}));
}

// A grant listing thousands of STUN servers, or one with a credential of megabytes,
// reaches the library only within what one connection is given.
TEST(P2pConfiguration, ALongOrOversizedListIsBounded) {
    std::vector<oru::model::IceServer> listed(10000, {{"stun:a.example:3478", "stun:b.example:3478"}, "u", "p"});
    listed[0].credential = std::string(wb::kMaxIceServerTextBytes + 1, 'p');
    const auto config = mp::p2p_rtc_configuration(listed);
    std::size_t urls = 0;
    for (const auto& s : config.ice_servers) urls += s.urls.size();
    EXPECT_EQ(urls, wb::kMaxIceServerUrls);
    ASSERT_FALSE(config.ice_servers.empty());
    EXPECT_EQ(config.ice_servers[0].password, "p");
}

}  // namespace

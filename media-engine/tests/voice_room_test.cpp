// The voice room's pure rules: remote speech detection, the Opus target of a grant
// and the room options a voice join connects with.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "oru/media_engine/voice/voice_room.hpp"

namespace mv = oru::media_engine::voice;

namespace {

// A 10 ms mono frame at 48 kHz of a constant level in dBFS (a square wave of that RMS).
std::vector<std::int16_t> frame_at(double dbfs) {
    const double amplitude = 32768.0 * std::pow(10.0, dbfs / 20.0);
    std::vector<std::int16_t> f(480);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::int16_t>(i % 2 ? amplitude : -amplitude);
    return f;
}

std::optional<bool> feed(mv::SpeakingDetector& d, const std::vector<std::int16_t>& f) {
    return d.feed(f.data(), f.size(), 48000, static_cast<std::uint32_t>(f.size()));
}

TEST(SpeakingDetector, LoudMeansAboveMinusFiftyDecibels) {
    EXPECT_FLOAT_EQ(mv::SpeakingDetector::level_db(std::vector<std::int16_t>(480, 0).data(), 480), -180.0F);
    mv::SpeakingDetector at_threshold;
    EXPECT_FALSE(feed(at_threshold, frame_at(-50.05)));
    mv::SpeakingDetector above;
    EXPECT_EQ(feed(above, frame_at(-49.9)), true);
}

TEST(SpeakingDetector, SpeechEndsAfterThreeHundredMillisecondsOfQuiet) {
    mv::SpeakingDetector d;
    ASSERT_EQ(feed(d, frame_at(-20)), true);
    EXPECT_FALSE(feed(d, frame_at(-20))) << "no event while it goes on";
    const auto quiet = frame_at(-90);
    for (int i = 0; i < 29; ++i) ASSERT_FALSE(feed(d, quiet)) << "quiet frame " << i + 1;
    EXPECT_EQ(feed(d, quiet), false) << "the 30th quiet frame (300 ms) ends it";
    EXPECT_FALSE(feed(d, quiet));
    EXPECT_EQ(feed(d, frame_at(-30)), true) << "one loud frame starts it again at once";
}

TEST(VoiceBitrate, TheProfileSetsTheTargetWithinTheGrantsLimit) {
    EXPECT_EQ(mv::voice_bitrate(0, false, 0), (std::pair<std::uint64_t, bool>{64000, false}));
    EXPECT_EQ(mv::voice_bitrate(2, false, 0), (std::pair<std::uint64_t, bool>{128000, true}));
    EXPECT_EQ(mv::voice_bitrate(1, true, 96), (std::pair<std::uint64_t, bool>{96000, false}));
    EXPECT_EQ(mv::voice_bitrate(2, true, 512), (std::pair<std::uint64_t, bool>{256000, true}));
}

TEST(VoiceRoomOptions, TheJitterModeSetsTheBufferAndNothingIsSubscribedByItself) {
    struct Case {
        std::uint8_t mode;
        int max_packets, min_delay;
    } cases[] = {{0, 50, 0}, {1, 200, 0}, {2, 200, 80}};
    for (const auto& c : cases) {
        oru::client_core::VoiceRoomParams params;
        params.jitter_mode = c.mode;
        params.ice_servers = {{{"stun:127.0.0.1:3478"}, "u", std::nullopt}};
        auto o = mv::voice_room_options(params);
        EXPECT_FALSE(o.auto_subscribe);
        EXPECT_EQ(o.rtc_config.audio_jitter_buffer_max_packets, c.max_packets);
        EXPECT_EQ(o.rtc_config.audio_jitter_buffer_min_delay_ms, c.min_delay);
        EXPECT_FALSE(o.rtc_config.audio_jitter_buffer_fast_accelerate);
        ASSERT_EQ(o.rtc_config.ice_servers.size(), 1u);
        EXPECT_EQ(o.rtc_config.ice_servers[0].username, "u");
        EXPECT_EQ(o.rtc_config.ice_servers[0].password, "");
    }
}

}  // namespace

namespace {

namespace rs = oru::model::rtc_stats;

rs::MediaSourceStats video_source(std::string id, std::string track) {
    rs::MediaSourceStats s;
    s.base.id = std::move(id);
    s.media_source.kind = "video";
    s.media_source.track_identifier = std::move(track);
    return s;
}

rs::OutboundRtpStats video_out(std::string id, std::string source, std::uint32_t w, std::uint32_t h) {
    rs::OutboundRtpStats o;
    o.base.id = std::move(id);
    o.rtp_stream.kind = "video";
    o.outbound.media_source_id = std::move(source);
    o.outbound.frame_width = w;
    o.outbound.frame_height = h;
    o.outbound.target_bitrate = 1000000;
    return o;
}

}  // namespace

// The own share's numbers come only from the layers of the share's tracks: a camera
// sending beside it is never taken for the share, and a direct share counts one
// viewer per stream.
TEST(StatsSummarizer, TheShareIsTheOutgoingVideoOfItsTracks) {
    const std::vector<rs::RtcStats> report{video_source("SV1", "camera"),   video_out("OT1", "SV1", 1280, 720),
                                           video_source("SV2", "screen-a"), video_out("OT2", "SV2", 640, 360),
                                           video_source("SV3", "screen-b"), video_out("OT3", "SV3", 960, 540)};
    struct Case {
        const char* name;
        std::vector<std::string> tracks;
        bool direct;
        std::optional<std::uint32_t> width;  // none: no share numbers
        std::uint32_t layers;
        std::optional<std::uint32_t> viewers;
    };
    const Case cases[] = {
        {"no share: the camera alone is no share", {}, false, std::nullopt, 0, std::nullopt},
        {"a room share", {"screen-a"}, false, 640, 1, std::nullopt},
        {"a direct share to two viewers", {"screen-a", "screen-b"}, true, 960, 1, 2},
        {"tracks that send nothing", {"gone"}, false, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mv::StatsSummarizer summarizer;
        const auto sample = summarizer.summarize(report, 1.0F, 0.0F, c.tracks, c.direct);
        if (!c.width) {
            EXPECT_FALSE(sample.share_out);
            continue;
        }
        ASSERT_TRUE(sample.share_out);
        EXPECT_EQ(sample.share_out->width, *c.width);
        EXPECT_EQ(sample.share_out->layers, c.layers);
        EXPECT_EQ(sample.share_out->direct_viewers, c.viewers);
        EXPECT_FLOAT_EQ(sample.share_out->target_kbps, 1000.0F * static_cast<float>(c.tracks.size()));
    }
}

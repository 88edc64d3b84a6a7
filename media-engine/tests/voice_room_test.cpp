// The voice room's pure rules: remote speech detection, the Opus target of a grant
// and the room options a voice join connects with.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>
#include <future>
#include <functional>
#include <expected>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

#include "../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "fixture.hpp"
#include "oru/base/channel.hpp"
#include "oru/base/log.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/audio/devices.hpp"
#include "oru/media_engine/audio/engine.hpp"
#include "oru/media_engine/audio/voice_error.hpp"
#include "oru/webrtc_binding/ice_servers.hpp"
#include "oru/webrtc_binding/native_audio_source.hpp"
#include "oru/webrtc_binding/runtime.hpp"
#include "oru/webrtc_binding/video.hpp"
#include "rtc_backend.hpp"
#include "support/growing_report.hpp"
#include "oru/codec/voice/stats.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/room/rtc_engine/sdp_munging.hpp"
#include "oru/media_engine/voice/rtc_stats_summary.hpp"
#include "oru/media_engine/voice/share_viewers.hpp"
#include "oru/media_engine/voice/stats_reader.hpp"
#include "oru/media_engine/voice/voice_room.hpp"
#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/peer_transport.hpp"
#include "oru/room/rtc_engine/session.hpp"
#include "oru/room/room/room.hpp"
#include "oru/webrtc_binding/ice_servers.hpp"
#include "oru/webrtc_binding/runtime.hpp"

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
        EXPECT_TRUE(o.single_pc_mode) << "the voice room joins over the room's default, one connection";
        EXPECT_EQ(o.rtc_config.audio_jitter_buffer_max_packets, c.max_packets);
        EXPECT_EQ(o.rtc_config.audio_jitter_buffer_min_delay_ms, c.min_delay);
        EXPECT_FALSE(o.rtc_config.audio_jitter_buffer_fast_accelerate);
        ASSERT_EQ(o.rtc_config.ice_servers.size(), 1u);
        EXPECT_EQ(o.rtc_config.ice_servers[0].username, "u");
        EXPECT_EQ(o.rtc_config.ice_servers[0].password, "");
    }
}

// The grant's ICE servers are bounded where they come in: the room's first connection is
// made from them before the media server answers with its own.
TEST(VoiceRoomOptions, AGrantsLongOrOversizedIceServerListIsBounded) {
    oru::client_core::VoiceRoomParams params;
    params.ice_servers.assign(10000, {{"turn:a.example:3478", "turn:b.example:3478"}, "u", "p"});
    params.ice_servers[0].credential = std::string(oru::webrtc_binding::kMaxIceServerTextBytes + 1, 'p');
    const auto o = mv::voice_room_options(params);
    std::size_t urls = 0;
    for (const auto& server : o.rtc_config.ice_servers) {
        urls += server.urls.size();
        EXPECT_EQ(server.password, "p");
    }
    EXPECT_EQ(urls, oru::webrtc_binding::kMaxIceServerUrls);
}

}  // namespace

// ---- The statistics summary of a peer connection -----------------------------------

namespace {

namespace rs = oru::model::rtc_stats;
using Report = std::vector<rs::RtcStats>;

rs::CandidatePairStats pair(std::uint64_t sent, std::uint64_t received, double rtt_s = 0) {
    rs::CandidatePairStats p;
    p.candidate_pair.bytes_sent = sent;
    p.candidate_pair.bytes_received = received;
    p.candidate_pair.current_round_trip_time = rtt_s;
    return p;
}

rs::InboundRtpStats audio_in(std::uint64_t received, std::int64_t lost, double jitter_s = 0, double delay_s = 0,
                             std::uint64_t emitted = 0) {
    rs::InboundRtpStats in;
    in.rtp_stream.kind = "audio";
    in.received.packets_received = received;
    in.received.packets_lost = lost;
    in.received.jitter = jitter_s;
    in.inbound.jitter_buffer_delay = delay_s;
    in.inbound.jitter_buffer_emitted_count = emitted;
    return in;
}

rs::RemoteInboundRtpStats remote_in(std::string kind, double fraction_lost) {
    rs::RemoteInboundRtpStats r;
    r.rtp_stream.kind = std::move(kind);
    r.remote_inbound.fraction_lost = fraction_lost;
    return r;
}

// An incoming video stream's running totals as one record reports them.
struct VideoIn {
    std::string track;
    std::uint32_t ssrc = 0;
    std::uint32_t decoded = 0, dropped = 0;
    std::uint64_t bytes = 0, received = 0;
    std::int64_t lost = 0;
    double delay_s = 0;
    std::uint64_t emitted = 0;
    std::uint32_t width = 0, height = 0;
};

rs::InboundRtpStats video_in(const VideoIn& v) {
    rs::InboundRtpStats in;
    in.rtp_stream.kind = "video";
    in.rtp_stream.ssrc = v.ssrc;
    in.inbound.track_identifier = v.track;
    in.inbound.frames_decoded = v.decoded;
    in.inbound.frames_dropped = v.dropped;
    in.inbound.bytes_received = v.bytes;
    in.received.packets_received = v.received;
    in.received.packets_lost = v.lost;
    in.inbound.jitter_buffer_delay = v.delay_s;
    in.inbound.jitter_buffer_emitted_count = v.emitted;
    in.inbound.frame_width = v.width;
    in.inbound.frame_height = v.height;
    return in;
}

rs::MediaSourceStats video_source(std::string id, std::string track) {
    rs::MediaSourceStats s;
    s.base.id = std::move(id);
    s.media_source.kind = "video";
    s.media_source.track_identifier = std::move(track);
    return s;
}

// One outgoing video layer's running totals.
struct Layer {
    std::string id, source;
    std::uint32_t width = 0, height = 0;
    std::uint32_t sent = 0, encoded = 0;
    std::uint64_t bytes = 0;
    double target_bps = 1000000;
    std::uint32_t huge = 0, nacks = 0, plis = 0;
    std::string encoder = "";
};

rs::OutboundRtpStats video_out(const Layer& l) {
    rs::OutboundRtpStats o;
    o.base.id = l.id;
    o.rtp_stream.kind = "video";
    o.outbound.media_source_id = l.source;
    o.outbound.frame_width = l.width;
    o.outbound.frame_height = l.height;
    o.outbound.frames_sent = l.sent;
    o.outbound.frames_encoded = l.encoded;
    o.sent.bytes_sent = l.bytes;
    o.outbound.target_bitrate = l.target_bps;
    o.outbound.huge_frames_sent = l.huge;
    o.outbound.nack_count = l.nacks;
    o.outbound.pli_count = l.plis;
    o.outbound.encoder_implementation = l.encoder;
    return o;
}

// The second of two reports summarized in turn with one set of counters.
mv::MediaStats second_of(const Report& first, const Report& second, float elapsed = 1.0F,
                         const std::vector<std::string>& tracks = {}, bool direct = false, float extra_ms = 0) {
    mv::RtcStatsCounters counters;
    (void)mv::summarize_rtc_stats(first, counters, 1.0F, extra_ms, tracks, direct);
    return mv::summarize_rtc_stats(second, counters, elapsed, extra_ms, tracks, direct);
}

}  // namespace

// The room's publisher and subscriber are read at different moments: each one's rates
// are its growth over the time between its own reads, whichever took longer; every
// other figure is what one report of both gives.
TEST(RoomStatsSummarizer, EachConnectionsRatesAreOverTheTimeBetweenItsOwnReads) {
    using namespace std::chrono_literals;
    const std::vector<std::string> tracks{"screen"};
    const auto published = [](std::uint64_t sent, std::uint32_t frames, std::uint64_t share_bytes) {
        return Report{pair(sent, 0, 0.050), video_source("SV", "screen"),
                      video_out({"OT", "SV", 1280, 720, frames, frames, share_bytes})};
    };
    const auto subscribed = [](std::uint64_t received, std::uint32_t decoded, std::uint64_t audio, std::int64_t lost) {
        return Report{pair(0, received, 0.020), video_in({"camera", 1, decoded, 0, received, 0, 0, 0, 0, 640, 360}),
                      audio_in(audio, lost, 0.004, 0.5 * static_cast<double>(audio), audio)};
    };
    struct Case {
        const char* what;
        std::chrono::milliseconds publisher;   // between the publisher's two reads
        std::chrono::milliseconds subscriber;  // between the subscriber's
    };
    const Case cases[] = {
        {"the subscriber's read is slow", 1000ms, 4000ms},
        {"the publisher's read is slow", 4000ms, 1000ms},
        {"both end together", 2000ms, 2000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        mv::RoomStatsSummarizer room(start);
        const mv::RoomStatsSummarizer::Read first_publisher{published(0, 0, 0), start};
        const mv::RoomStatsSummarizer::Read first_subscriber{subscribed(0, 0, 100, 0), start};
        (void)room.summarize(first_publisher, &first_subscriber, 5.0F, tracks);
        const mv::RoomStatsSummarizer::Read publisher{published(10000, 30, 5000), start + c.publisher};
        const mv::RoomStatsSummarizer::Read subscriber{subscribed(20000, 60, 300, 10), start + c.subscriber};
        const auto sample = room.summarize(publisher, &subscriber, 5.0F, tracks);

        const float pub_s = std::chrono::duration<float>(c.publisher).count();
        const float sub_s = std::chrono::duration<float>(c.subscriber).count();
        EXPECT_NEAR(sample.out_kbps, 80.0F / pub_s, 0.01F);
        EXPECT_NEAR(sample.in_kbps, 160.0F / sub_s, 0.01F);
        ASSERT_TRUE(sample.share_out);
        EXPECT_NEAR(sample.share_out->fps, 30.0F / pub_s, 0.01F);
        EXPECT_NEAR(sample.share_out->encoded_fps, 30.0F / pub_s, 0.01F);
        EXPECT_NEAR(sample.share_out->kbps, 40.0F / pub_s, 0.01F);
        ASSERT_EQ(sample.streams_in.size(), 1U);
        EXPECT_NEAR(sample.streams_in[0].fps, 60.0F / sub_s, 0.01F);
        EXPECT_NEAR(sample.streams_in[0].kbps, 160.0F / sub_s, 0.01F);
        ASSERT_TRUE(sample.stream_in);
        EXPECT_EQ(sample.stream_in->kbps, sample.streams_in[0].kbps);
        EXPECT_TRUE(sample.stream_in->stream_key.empty());

        // The rest as one report of both connections gives it.
        auto first_together = first_publisher.records;
        first_together.insert(first_together.end(), first_subscriber.records.begin(), first_subscriber.records.end());
        auto together = publisher.records;
        together.insert(together.end(), subscriber.records.begin(), subscriber.records.end());
        const auto one = second_of(first_together, together, 1.0F, tracks, false, 5.0F);
        EXPECT_EQ(sample.rtt_ms, one.rtt_ms);
        EXPECT_EQ(sample.estimated_latency_ms, one.estimated_latency_ms);
        EXPECT_FLOAT_EQ(sample.loss_in_pct, one.loss_in_pct);
        EXPECT_FLOAT_EQ(sample.jitter_ms, one.jitter_ms);
        EXPECT_FLOAT_EQ(sample.jitter_buffer_ms, one.jitter_buffer_ms);
        EXPECT_EQ(sample.share_out->width, one.share_out->width);
        EXPECT_GT(sample.loss_in_pct, 0.0F);
    }
}

// A tick that reads only the publisher (the session has no subscriber then) leaves the
// subscriber's counters and time as its last read left them: its next rate is its growth
// over the time since that read, not since the tick that passed it by.
TEST(RoomStatsSummarizer, AConnectionLeftOutOfATickMeasuresOverTheTimeSinceItsOwnLastRead) {
    using namespace std::chrono_literals;
    const auto published = [](std::uint64_t sent) { return Report{pair(sent, 0, 0.050)}; };
    const auto subscribed = [](std::uint64_t received) { return Report{pair(0, received, 0.020)}; };
    const auto start = std::chrono::steady_clock::now();
    mv::RoomStatsSummarizer room(start);
    const mv::RoomStatsSummarizer::Read first_publisher{published(0), start};
    const mv::RoomStatsSummarizer::Read first_subscriber{subscribed(0), start};
    (void)room.summarize(first_publisher, &first_subscriber, 0, {});

    const auto alone = room.summarize({published(10000), start + 1s}, nullptr, 0, {});
    EXPECT_NEAR(alone.out_kbps, 80.0F, 0.01F);
    EXPECT_EQ(alone.in_kbps, 0.0F);

    const mv::RoomStatsSummarizer::Read subscriber{subscribed(40000), start + 2s};
    const auto both = room.summarize({published(20000), start + 2s}, &subscriber, 0, {});
    EXPECT_NEAR(both.out_kbps, 80.0F, 0.01F);
    EXPECT_NEAR(both.in_kbps, 160.0F, 0.01F) << "320 kbit over the 2 s since the subscriber's own last read";
}

// The statistics schedule: a tick on time keeps it, a late tick moves it to one period
// after itself, and a tick whose work outlasted the period is followed one period after
// the work, never at once.
TEST(StatisticsSchedule, TheNextTickIsOnePeriodAfterTheLaterOfItsDueTimeAndALateTick) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::chrono::milliseconds fired;  // after the tick's due time
        std::chrono::milliseconds done;   // the end of its work, after the due time
        std::chrono::milliseconds next;   // the tick after it, after the due time
    };
    const std::vector<Case> cases{
        {"on time, quick work", 0ms, 50ms, 1000ms},
        {"woken a moment late", 3ms, 50ms, 1000ms},
        {"late by 600 ms, quick work", 600ms, 650ms, 1600ms},
        {"late by almost a period", 990ms, 995ms, 1990ms},
        {"on time, work past the period", 0ms, 1700ms, 2700ms},
        {"late, work past the moved tick", 600ms, 1900ms, 2900ms},
        {"on time, work ending at the next due time", 0ms, 1000ms, 2000ms},
    };
    const auto due = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        const auto next = mv::next_statistics_tick(due, due + c.fired, due + c.done);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(next - due), c.next) << c.what;
    }
}

// The round trip is the busiest candidate pair's that measured one; the latency
// estimate exists exactly with it.
TEST(SummarizeRtcStats, TheRoundTripComesFromTheBusiestMeasuredPair) {
    struct Case {
        const char* name;
        Report report;
        std::optional<float> rtt_ms;
    };
    const Case cases[] = {
        {"no pair", {audio_in(10, 0)}, std::nullopt},
        {"no pair measured a round trip", {pair(500, 500, 0), pair(10, 10, 0)}, std::nullopt},
        {"equal byte sums: the later pair", {pair(300, 200, 0.040), pair(100, 400, 0.080)}, 80.0F},
        {"the busier pair although it comes first", {pair(900, 900, 0.030), pair(10, 10, 0.200)}, 30.0F},
        {"a busier pair without a round trip does not count", {pair(10, 10, 0.050), pair(9000, 9000, 0)}, 50.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mv::RtcStatsCounters counters;
        const auto s = mv::summarize_rtc_stats(c.report, counters, 1.0F, 7.0F, {}, false);
        ASSERT_EQ(s.rtt_ms.has_value(), c.rtt_ms.has_value());
        ASSERT_EQ(s.estimated_latency_ms.has_value(), c.rtt_ms.has_value());
        if (!c.rtt_ms) continue;
        EXPECT_FLOAT_EQ(*s.rtt_ms, *c.rtt_ms);
        // extra delay + 20 ms of packet time + the round trip (no buffering measured yet)
        EXPECT_FLOAT_EQ(*s.estimated_latency_ms, 7.0F + 20.0F + *c.rtt_ms);
    }
}

namespace {

// A pair as the library reports it: its id, bytes, round trip and the answers its
// connectivity checks had.
rs::CandidatePairStats checked_pair(std::string id, std::uint64_t bytes, double rtt_s, std::uint64_t responses) {
    auto p = pair(bytes, bytes, rtt_s);
    p.base.id = std::move(id);
    p.candidate_pair.responses_received = responses;
    return p;
}

rs::TransportStats transport(std::string selected) {
    rs::TransportStats t;
    t.transport.selected_candidate_pair_id = std::move(selected);
    return t;
}

}  // namespace

// The round trip is the one of the pair each connection carries its media on. After an
// ICE restart the earlier generation's pair stays in the report, busier and with the
// last round trip it measured; and a near server's round trip reads 0 ms once the
// checks were answered, which is a measurement, not none.
TEST(SummarizeRtcStats, TheRoundTripIsTheSelectedPairsOnce) {
    struct Case {
        const char* name;
        Report report;
        std::optional<float> rtt_ms;
    };
    const Case cases[] = {
        {"after a restart: the new selected pair, not the busier old one",
         {checked_pair("old", 90000, 0.040, 30), checked_pair("new", 200, 0.012, 3), transport("new")},
         12.0F},
        {"the new selected pair has measured nothing yet",
         {checked_pair("old", 90000, 0.040, 30), checked_pair("new", 0, 0, 0), transport("new")},
         std::nullopt},
        {"answered checks and 0 ms: under a millisecond",
         {checked_pair("old", 90000, 0, 6), checked_pair("new", 200, 0, 5), transport("new")},
         0.0F},
        {"0 ms without any answer is no measurement", {checked_pair("a", 500, 0, 0)}, std::nullopt},
        {"two connections: the busier of their selected pairs",
         {checked_pair("p1", 800, 0.020, 4), checked_pair("p2", 50, 0.090, 4), checked_pair("s1", 300, 0.030, 4),
          transport("p1"), transport("s1")},
         20.0F},
        {"no transport names a pair: the busiest measured pair as before",
         {checked_pair("a", 10, 0.050, 2), checked_pair("b", 900, 0.030, 2)},
         30.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mv::RtcStatsCounters counters;
        const auto s = mv::summarize_rtc_stats(c.report, counters, 1.0F, 7.0F, {}, false);
        ASSERT_EQ(s.rtt_ms.has_value(), c.rtt_ms.has_value());
        ASSERT_EQ(s.estimated_latency_ms.has_value(), c.rtt_ms.has_value());
        if (c.rtt_ms) {
            EXPECT_FLOAT_EQ(*s.rtt_ms, *c.rtt_ms);
        }
    }
}

// Rates, loss and buffering come from the growth since the previous report; the first
// report has none of them, while what needs no history is there at once.
TEST(SummarizeRtcStats, RatesAndLossAreMeasuredAgainstThePreviousReport) {
    struct Case {
        const char* name;
        Report first, second;
        float elapsed;
        float in_kbps, out_kbps, loss_in, buffer_ms;
    };
    const Case cases[] = {
        {"bytes over one second", {pair(1000, 2000)}, {pair(2000, 4000)}, 1.0F, 16.0F, 8.0F, 0, 0},
        {"bytes summed over the pairs",
         {pair(0, 0), pair(0, 0)},
         {pair(500, 250), pair(500, 250)},
         2.0F,
         2.0F,
         4.0F,
         0,
         0},
        {"elapsed 0 counts as 1 ms", {pair(0, 0)}, {pair(1000, 0)}, 0.0F, 0, 8000.0F, 0, 0},
        {"a clock that went back counts as 1 ms", {pair(0, 0)}, {pair(1000, 0)}, -2.0F, 0, 8000.0F, 0, 0},
        {"an elapsed time that is no number counts as 1 ms",
         {pair(0, 0)},
         {pair(1000, 0)},
         std::numeric_limits<float>::quiet_NaN(),
         0,
         8000.0F,
         0,
         0},
        {"counters that went down give 0",
         {pair(5000, 5000), audio_in(100, 10, 0, 2.0, 200)},
         {pair(10, 10), audio_in(50, 5, 0, 1.0, 100)},
         1.0F,
         0,
         0,
         0,
         0},
        {"5 lost and 95 received", {audio_in(1000, 20)}, {audio_in(1095, 25)}, 1.0F, 0, 0, 5.0F, 0},
        {"loss summed over the audio streams",
         {audio_in(0, 0), audio_in(0, 0)},
         {audio_in(45, 5), audio_in(50, 0)},
         1.0F,
         0,
         0,
         5.0F,
         0},
        {"video packets are no audio loss",
         {audio_in(0, 0)},
         {audio_in(100, 0), video_in({"v", 1, 0, 0, 0, 0, 50})},
         1.0F,
         0,
         0,
         0,
         0},
        {"lost counts from one end of their range to the other",
         {audio_in(0, std::numeric_limits<std::int64_t>::min())},
         {audio_in(0, std::numeric_limits<std::int64_t>::max())},
         1.0F,
         0,
         0,
         100.0F,
         0},
        {"as many received as lost, each near the top of its range",
         {audio_in(0, std::numeric_limits<std::int64_t>::min())},
         {audio_in(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max())},
         1.0F,
         0,
         0,
         50.0F,
         0},
        {"lost counts that fell from the top to the bottom give 0",
         {audio_in(0, std::numeric_limits<std::int64_t>::max())},
         {audio_in(100, std::numeric_limits<std::int64_t>::min())},
         1.0F,
         0,
         0,
         0,
         0},
        {"a sum of lost counts past the bottom stops there",
         {audio_in(0, std::numeric_limits<std::int64_t>::min()), audio_in(0, -1)},
         {audio_in(100, 0), audio_in(0, 0)},
         1.0F,
         0,
         0,
         100.0F,
         0},
        {"buffer delay per emitted sample",
         {audio_in(0, 0, 0, 1.0, 100)},
         {audio_in(0, 0, 0, 1.5, 200)},
         1.0F,
         0,
         0,
         0,
         5.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mv::RtcStatsCounters counters;
        const auto first = mv::summarize_rtc_stats(c.first, counters, 1.0F, 0, {}, false);
        EXPECT_TRUE(counters.valid);
        EXPECT_EQ(first.in_kbps, 0);
        EXPECT_EQ(first.out_kbps, 0);
        EXPECT_EQ(first.loss_in_pct, 0);
        EXPECT_EQ(first.jitter_buffer_ms, 0);
        const auto s = mv::summarize_rtc_stats(c.second, counters, c.elapsed, 0, {}, false);
        EXPECT_FLOAT_EQ(s.in_kbps, c.in_kbps);
        EXPECT_FLOAT_EQ(s.out_kbps, c.out_kbps);
        EXPECT_FLOAT_EQ(s.loss_in_pct, c.loss_in);
        EXPECT_FLOAT_EQ(s.jitter_buffer_ms, c.buffer_ms);
    }
}

// Jitter and the remote side's loss are the largest of their audio records, NaN never
// winning; the latency estimate adds the buffering once it is measured.
TEST(SummarizeRtcStats, JitterRemoteLossAndLatencyFromTheAudio) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Report first{pair(0, 0, 0.1), audio_in(0, 0, 0, 1.0, 100)};
    auto video = video_in({"v"});
    video.received.jitter = 0.5;
    const Report second{
        pair(0, 0, 0.1),          audio_in(0, 0, 0.012, 1.5, 200), audio_in(0, 0, nan),     audio_in(0, 0, 0.030),
        remote_in("audio", 0.02), remote_in("audio", nan),         remote_in("video", 0.5), video};
    const auto s = second_of(first, second, 1.0F, {}, false, 3.0F);
    EXPECT_FLOAT_EQ(s.jitter_ms, 30.0F) << "the video's jitter is not the audio's";
    EXPECT_FLOAT_EQ(s.loss_out_pct, 2.0F) << "the video's remote loss is not the audio's";
    ASSERT_TRUE(s.estimated_latency_ms);
    EXPECT_FLOAT_EQ(*s.estimated_latency_ms, 3.0F + 20.0F + 100.0F + 5.0F);
}

// Incoming video: a stream has numbers only from its second report on, is named by its
// track or "ssrc:{}", sums its records and is listed busiest first.
TEST(SummarizeRtcStats, IncomingStreamsByKeyBusiestFirst) {
    mv::RtcStatsCounters counters;
    const Report first{video_in({"A", 1, 100, 1, 1000, 100, 0, 1.0, 100, 1280, 720})};
    auto s = mv::summarize_rtc_stats(first, counters, 1.0F, 0, {}, false);
    EXPECT_TRUE(s.streams_in.empty()) << "a stream first seen has no rate yet";
    EXPECT_FALSE(s.stream_in);
    ASSERT_EQ(counters.streams.count("A"), 1u);

    // A grows by 30 frames, 2 dropped, 5000 bytes over 1 s, 5 lost of 100; its two
    // records (two layers of one track) add up and the last one's size stays.
    auto a_part = video_in({"A", 1, 110, 2, 2000, 145, 3, 1.2, 150, 1280, 720});
    auto a_rest = video_in({"A", 2, 20, 1, 4000, 50, 2, 0.3, 50, 640, 360});
    a_rest.inbound.freeze_count = 4;
    a_rest.inbound.total_freeze_duration = 0.25;
    a_rest.received.jitter = 0.007;
    const Report second{a_part, video_in({"", 1234, 10, 0, 500, 10, 0, 0, 0, 320, 240}), a_rest};
    s = mv::summarize_rtc_stats(second, counters, 1.0F, 0, {}, false);
    ASSERT_EQ(s.streams_in.size(), 1u) << "the ssrc-keyed stream is new in this report";
    const auto& a = s.streams_in[0];
    EXPECT_EQ(a.stream_key, "A");
    EXPECT_FALSE(a.user_id);
    EXPECT_FLOAT_EQ(a.fps, 30.0F);
    EXPECT_EQ(a.dropped, 2u);
    EXPECT_FLOAT_EQ(a.kbps, 40.0F);
    EXPECT_FLOAT_EQ(a.loss_pct, 5.0F);
    EXPECT_FLOAT_EQ(a.buffer_ms, 5.0F);  // 0.5 s over 100 samples
    EXPECT_EQ(a.width, 640u);
    EXPECT_EQ(a.height, 360u);
    EXPECT_EQ(a.freezes, 4u);
    EXPECT_FLOAT_EQ(a.freeze_ms, 250.0F);
    EXPECT_FLOAT_EQ(a.jitter_ms, 7.0F);
    ASSERT_TRUE(s.stream_in);
    EXPECT_FLOAT_EQ(s.stream_in->kbps, 40.0F);
    EXPECT_TRUE(s.stream_in->stream_key.empty());
    ASSERT_EQ(counters.streams.count("ssrc:1234"), 1u);

    // Third report: A restarted (its counters went down) and gives 0, not a negative
    // rate; the ssrc-keyed stream is the busiest now.
    const Report third{video_in({"A", 1, 5, 0, 100, 5, 0, 0, 0, 1280, 720}),
                       video_in({"", 1234, 40, 0, 2500, 30, 0, 0, 0, 320, 240})};
    s = mv::summarize_rtc_stats(third, counters, 0.5F, 0, {}, false);
    ASSERT_EQ(s.streams_in.size(), 2u);
    EXPECT_EQ(s.streams_in[0].stream_key, "ssrc:1234");
    EXPECT_FLOAT_EQ(s.streams_in[0].kbps, 32.0F);  // 2000 bytes in 0.5 s
    EXPECT_FLOAT_EQ(s.streams_in[0].fps, 60.0F);
    EXPECT_EQ(s.streams_in[1].stream_key, "A");
    EXPECT_EQ(s.streams_in[1].kbps, 0);
    EXPECT_EQ(s.streams_in[1].fps, 0);
    EXPECT_EQ(s.streams_in[1].dropped, 0u);

    // Streams new in a report wait for the next; equal rates keep the map's (key)
    // order, whatever the report's order.
    const Report fourth{video_in({"C", 0, 0, 0, 600}), video_in({"B", 0, 0, 0, 600}), video_in({"A", 1, 5, 0, 100})};
    s = mv::summarize_rtc_stats(fourth, counters, 1.0F, 0, {}, false);
    ASSERT_EQ(s.streams_in.size(), 1u);
    EXPECT_EQ(s.streams_in[0].stream_key, "A");
    const Report fifth{video_in({"C", 0, 0, 0, 1600}), video_in({"B", 0, 0, 0, 1600}), video_in({"A", 1, 5, 0, 1100})};
    s = mv::summarize_rtc_stats(fifth, counters, 1.0F, 0, {}, false);
    ASSERT_EQ(s.streams_in.size(), 3u);
    EXPECT_EQ(s.streams_in[0].stream_key, "A");
    EXPECT_EQ(s.streams_in[1].stream_key, "B");
    EXPECT_EQ(s.streams_in[2].stream_key, "C");
    for (const auto& in : s.streams_in) EXPECT_FLOAT_EQ(in.kbps, 8.0F);
    EXPECT_EQ(counters.streams.count("ssrc:1234"), 0u) << "the counters hold this report's streams only";
}

// The own share's numbers come only from the layers of the share's tracks: a camera
// sending beside it is never taken for the share, and a direct share counts one
// viewer per stream.
TEST(SummarizeRtcStats, TheShareIsTheOutgoingVideoOfItsTracks) {
    const Report report{video_source("SV1", "camera"),   video_out({"OT1", "SV1", 1280, 720}),
                        video_source("SV2", "screen-a"), video_out({"OT2", "SV2", 640, 360}),
                        video_source("SV3", "screen-b"), video_out({"OT3", "SV3", 960, 540}),
                        video_source("SV4", "screen-c"), video_out({"OT4", "SV4", 320, 180})};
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
        {"a room share of two layers", {"screen-a", "screen-b"}, false, 960, 2, std::nullopt},
        {"a direct share to three viewers", {"screen-a", "screen-b", "screen-c"}, true, 960, 1, 3},
        {"tracks that send nothing", {"gone"}, false, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mv::RtcStatsCounters counters;
        const auto first = mv::summarize_rtc_stats(report, counters, 1.0F, 0.0F, c.tracks, c.direct);
        EXPECT_FALSE(first.share_out) << "no share numbers before there is a previous report";
        const auto sample = mv::summarize_rtc_stats(report, counters, 1.0F, 0.0F, c.tracks, c.direct);
        if (!c.width) {
            EXPECT_FALSE(sample.share_out);
            EXPECT_TRUE(counters.share_layers.empty());
            continue;
        }
        ASSERT_TRUE(sample.share_out);
        EXPECT_EQ(sample.share_out->width, *c.width);
        EXPECT_EQ(sample.share_out->layers, c.layers);
        EXPECT_EQ(sample.share_out->direct_viewers, c.viewers);
        EXPECT_FLOAT_EQ(sample.share_out->target_kbps, 1000.0F * static_cast<float>(c.tracks.size()));
        EXPECT_EQ(counters.share_layers.size(), c.tracks.size());
        EXPECT_EQ(counters.share_layers.count("OT1"), 0u) << "the camera is no share layer";
    }
}

// The top layer (largest area, the later on a tie) gives the frame rates, size,
// limitation and encoder; the bit rate is every layer's growth against its own id and
// the error counters are the layers' running totals summed.
TEST(SummarizeRtcStats, TheShareTopLayerAndTheSumsOverLayers) {
    const std::vector<std::string> tracks{"screen"};
    const Report first{video_source("S", "screen"), video_out({"L1", "S", 640, 360, 100, 110, 10000}),
                       video_out({"L2", "S", 1280, 720, 200, 220, 50000})};
    auto low = video_out({"L1", "S", 640, 360, 130, 140, 15000, 500000, 1, 2, 3, "low"});
    auto top_a = video_out({"L2", "S", 1280, 720, 260, 280, 100000, 2500000, 4, 5, 6, "first"});
    // A layer first seen now counts from 0; it ties with L2 on area and, coming later, is the top.
    auto top_b = video_out({"L3", "S", 720, 1280, 45, 50, 20000, 0, 0, 0, 0, "hw"});
    top_b.outbound.quality_limitation_reason = oru::model::QualityLimitationReason::bandwidth;
    const Report second{video_source("S", "screen"), low, top_a, top_b};
    const auto s = second_of(first, second, 2.0F, tracks);
    ASSERT_TRUE(s.share_out);
    const auto& out = *s.share_out;
    EXPECT_EQ(out.width, 720u);
    EXPECT_EQ(out.height, 1280u);
    EXPECT_FLOAT_EQ(out.fps, 22.5F);
    EXPECT_FLOAT_EQ(out.encoded_fps, 25.0F);
    EXPECT_EQ(out.encoder, "hw");
    EXPECT_EQ(out.limitation, "bandwidth");
    // (5000 + 50000 + 20000) bytes in 2 s
    EXPECT_FLOAT_EQ(out.kbps, 300.0F);
    EXPECT_FLOAT_EQ(out.target_kbps, 3000.0F);
    EXPECT_EQ(out.huge_frames, 5u);
    EXPECT_EQ(out.nacks, 7u);
    EXPECT_EQ(out.plis, 9u);
    EXPECT_EQ(out.layers, 3u);
    EXPECT_FALSE(out.direct_viewers);

    // One layer of 2.5 Mbit/s aims at 2500 kbit/s; a layer whose counters went down sends 0.
    const Report restarted{video_source("S", "screen"), video_out({"L2", "S", 1280, 720, 10, 10, 10, 2500000})};
    const auto r = second_of(second, restarted, 1.0F, tracks);
    ASSERT_TRUE(r.share_out);
    EXPECT_FLOAT_EQ(r.share_out->target_kbps, 2500.0F);
    EXPECT_EQ(r.share_out->fps, 0);
    EXPECT_EQ(r.share_out->kbps, 0);
    EXPECT_EQ(r.share_out->limitation, "none");
}

// What the page receives: a first report's sample as the voiceStats data, keys in
// order, absent round trip and latency as null, no stream list and no direct numbers.
// The concealment counted is that of the incoming audio only, every stream of it; a
// counter that went down (a stream that restarted) grew by nothing.
TEST(AudioConcealment, SumsTheIncomingAudioAndGrowsByNothingWhereACounterFell) {
    const auto concealing = [](const char* kind, std::uint64_t samples, std::uint64_t concealed, std::uint64_t events) {
        rs::InboundRtpStats in;
        in.rtp_stream.kind = kind;
        in.inbound.total_samples_received = samples;
        in.inbound.concealed_samples = concealed;
        in.inbound.concealment_events = events;
        return in;
    };
    const std::vector<rs::RtcStats> report{concealing("audio", 48000, 960, 3), concealing("video", 9, 9, 9),
                                           concealing("audio", 24000, 480, 2), pair(10, 10)};
    const auto totals = mv::audio_concealment(report);
    EXPECT_EQ(totals, (mv::AudioConcealment{72000, 1440, 5}));
    EXPECT_EQ(mv::concealment_growth(totals, {70000, 1500, 4}), (mv::AudioConcealment{2000, 0, 1}));
}

TEST(SummarizeRtcStats, TheFirstSampleAsThePageReadsIt) {
    mv::RtcStatsCounters counters;
    const Report report{pair(100, 100, 0),           audio_in(50, 1, 0.004),
                        remote_in("audio", 0.25),    video_in({"A", 0, 10, 0, 1000}),
                        video_source("S", "screen"), video_out({"L", "S", 1280, 720})};
    const auto s = mv::summarize_rtc_stats(report, counters, 1.0F, 12.0F, {"screen"}, false);
    EXPECT_EQ(oru::json::to_text(s),
              R"({"rttMs":null,"lossInPct":0.0,"lossOutPct":25.0,"inKbps":0.0,"outKbps":0.0,"jitterMs":4.0,)"
              R"("jitterBufferMs":0.0,"estimatedLatencyMs":null,"shareOut":null,"streamIn":null})");
}

// Two viewers of a direct share, each summarized against its own counters, add up to
// one share: the rates and counts summed, the larger stream's frames and reasons, one
// layer per viewer; an incoming stream of a viewer goes into the room's list by rate.
TEST(ShareViewerSample, TheViewersOfADirectShareAddUpToOneShare) {
    namespace md = oru::model;
    mv::MediaStats room;
    room.out_kbps = 50;
    room.in_kbps = 5;
    room.streams_in = {md::StreamInStats{.kbps = 10, .stream_key = "room"}};
    room.stream_in = md::StreamInStats{.kbps = 10};
    mv::MediaStats first;
    first.out_kbps = 100;
    first.share_out = md::ShareOutStats{.fps = 30,
                                        .encoded_fps = 31,
                                        .width = 1920,
                                        .height = 1080,
                                        .kbps = 80,
                                        .target_kbps = 100,
                                        .limitation = "none",
                                        .encoder = "a",
                                        .huge_frames = 1,
                                        .nacks = 2,
                                        .plis = 3,
                                        .layers = 1,
                                        .direct_viewers = 1};
    mv::MediaStats second;
    second.out_kbps = 200;
    second.in_kbps = 300;
    second.share_out = md::ShareOutStats{.fps = 15,
                                         .encoded_fps = 16,
                                         .width = 1920,
                                         .height = 1080,
                                         .kbps = 120,
                                         .target_kbps = 150,
                                         .limitation = "cpu",
                                         .encoder = "b",
                                         .huge_frames = 4,
                                         .nacks = 5,
                                         .plis = 0xFFFF'FFFF,
                                         .layers = 1,
                                         .direct_viewers = 1};
    second.streams_in = {md::StreamInStats{.kbps = 500, .stream_key = "viewer"}};
    mv::add_share_viewer_sample(room, first);
    mv::add_share_viewer_sample(room, second);
    EXPECT_EQ(room.out_kbps, 350);
    EXPECT_EQ(room.in_kbps, 305);
    ASSERT_TRUE(room.share_out);
    EXPECT_EQ(*room.share_out, (md::ShareOutStats{.fps = 15,
                                                  .encoded_fps = 16,
                                                  .width = 1920,
                                                  .height = 1080,
                                                  .kbps = 200,
                                                  .target_kbps = 250,
                                                  .limitation = "cpu",
                                                  .encoder = "b",
                                                  .huge_frames = 5,
                                                  .nacks = 7,
                                                  .plis = 0xFFFF'FFFF,
                                                  .layers = 1,
                                                  .direct_viewers = 2}));
    ASSERT_EQ(room.streams_in.size(), 2u);
    EXPECT_EQ(room.streams_in[0].stream_key, "viewer");
    EXPECT_EQ(room.streams_in[1].stream_key, "room");
    EXPECT_EQ(room.stream_in, (md::StreamInStats{.kbps = 500}));
}

// Joining voice sets the packet time that every description the engine makes from
// then on carries in its audio sections; it is set before the connection is tried, so
// a failed connect sets it too.
TEST(VoiceRoomConnect, VoiceIsSentInTenMillisecondPackets) {
    namespace rtc = oru::room::rtc_engine;
    rtc::set_audio_ptime_ms(0);
    boost::asio::io_context io;
    oru::client_core::VoiceRoomParams params;
    params.url = "http://127.0.0.1:1";
    params.token = "t";
    auto [events, received] = oru::base::make_channel<oru::client_core::MediaEvent>();
    params.events = events;
    // A working factory: a one-connection join makes its first offer before it connects.
    oru::media_bridge::install_webrtc_runtime();
    oru::webrtc_binding::PeerConnectionFactory factory(
        (*oru::webrtc_binding::Runtime::global())->peer_connection_factory());
    auto connecting = boost::asio::co_spawn(io, mv::voice_room_connect(params, factory), boost::asio::use_future);
    io.run_for(std::chrono::seconds(30));
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto connected = connecting.get();
    ASSERT_FALSE(connected) << "nothing listens there";
    EXPECT_EQ(connected.error().rfind("voice connection failed: ", 0), 0u) << connected.error();
    EXPECT_EQ(rtc::audio_ptime_ms(), 10u);
}

// What the user reads of a media engine error: each text filled with its detail, the
// ones without a detail fixed.
TEST(VoiceErrorText, EachKindReadsAsTheUserSeesIt) {
    using VE = oru::media_engine::audio::VoiceError;
    const std::pair<VE, const char*> cases[] = {
        {VE::no_device("input"), "no input audio device available"},
        {VE::engine_not_running(), "audio engine is not running"},
        {VE::connection("engine: signal failed"), "voice connection failed: engine: signal failed"},
        {VE::voice("publish microphone: rtc: closed"), "voice error: publish microphone: rtc: closed"},
        {VE::camera_permission(), "camera access is not allowed"},
        {VE::camera_idle(), "the camera gives no picture"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// Voice rooms of the media stand-in, connected on a runtime thread of their own.
// Their peer connections run on the WebRTC library's own threads, which ThreadSanitizer
// cannot see into: every suite built on this world stays out of that run (scripts/test).
struct VoiceRoomWorld {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    oru::media_server::testing::MediaServerFixture server{{}, oru::media_server::make_rtc_backend()};
    std::optional<oru::webrtc_binding::PeerConnectionFactory> factory;

    // A member's room is closed when the member goes, if the test has not closed it (a
    // failed assertion leaves early): dropped open, the room's library threads go on
    // posting into the world's event loop once it is gone, and the whole binary ends.
    struct Member {
        Member(oru::client_core::VoiceRoomHandle room, oru::base::ChannelReceiver<oru::client_core::MediaEvent> events,
               boost::asio::io_context& io)
            : room(std::move(room)), events(std::move(events)), io(&io) {}
        Member(Member&&) = default;
        Member& operator=(Member&&) = default;
        ~Member() {
            if (room)
                (void)boost::asio::co_spawn(*io, oru::client_core::close_voice_room(std::move(room)),
                                            boost::asio::use_future)
                    .wait_for(std::chrono::seconds(20));
        }
        std::shared_ptr<oru::client_core::RoomConnection> connection() const {
            return std::get<oru::client_core::MediaVoiceRoom>(room->value).room;
        }

        oru::client_core::VoiceRoomHandle room;
        oru::base::ChannelReceiver<oru::client_core::MediaEvent> events;
        boost::asio::io_context* io;
    };

    VoiceRoomWorld() {
        oru::media_bridge::install_webrtc_runtime();
        factory.emplace((*oru::webrtc_binding::Runtime::global())->peer_connection_factory());
    }
    ~VoiceRoomWorld() {
        work.reset();
        io.stop();
        runner.join();
    }
    // Joins the room "voice"; the error's text when it cannot.
    [[nodiscard]] std::expected<Member, std::string> join(const std::string& identity, const std::string& name,
                                                          bool microphone, mv::SubscribeBackoff asking = {},
                                                          oru::client_core::AudioEnginePtr engine = nullptr) {
        auto [events, received] = oru::base::make_channel<oru::client_core::MediaEvent>();
        oru::client_core::VoiceRoomParams params;
        params.url = server.url();
        params.token = server.token("voice", identity, name);
        params.can_publish_microphone = microphone;
        params.engine = std::move(engine);
        params.events = events;
        auto connecting =
            boost::asio::co_spawn(io, mv::voice_room_connect(params, *factory, asking), boost::asio::use_future);
        if (connecting.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return std::unexpected("the connect did not end");
        auto room = connecting.get();
        if (!room) return std::unexpected(room.error());
        return Member(std::move(*room), std::move(received), io);
    }
    // The first room event of kind `E` that `match` takes, within the bound.
    template <class E>
    std::optional<E> next(Member& member, std::function<bool(const E&)> match, std::chrono::seconds bound) {
        auto waiting = boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<std::optional<E>> {
                using namespace boost::asio::experimental::awaitable_operators;
                boost::asio::steady_timer timer(io, bound);
                for (;;) {
                    while (auto queued = member.events.try_receive()) {
                        const auto* session = std::get_if<oru::client_core::MediaSessionEvent>(&*queued);
                        const auto* event = session ? std::get_if<E>(&session->event) : nullptr;
                        if (event && match(*event)) co_return *event;
                    }
                    auto woke = co_await (member.events.ready() || timer.async_wait(boost::asio::use_awaitable));
                    if (woke.index() == 1) co_return std::nullopt;
                }
            },
            boost::asio::use_future);
        return waiting.get();
    }
};

// The room's own close answers what the room says: the first close succeeds, a second
// one answers the room's "already closed", so the caller can log it.
TEST(VoiceRoomClose, ASecondCloseAnswersTheRoomsError) {
    using namespace std::chrono_literals;
    VoiceRoomWorld world;
    auto member = world.join("9", "nine", false);
    ASSERT_TRUE(member) << member.error();
    auto connection = member->connection();
    ASSERT_TRUE(connection);
    for (const auto& task : std::get<oru::client_core::MediaVoiceRoom>(member->room->value).tasks) task.cancel();

    auto first = boost::asio::co_spawn(world.io, connection->close(), boost::asio::use_future);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    const auto first_closed = first.get();
    EXPECT_TRUE(first_closed) << first_closed.error();
    auto second = boost::asio::co_spawn(world.io, connection->close(), boost::asio::use_future);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    const auto second_closed = second.get();
    ASSERT_FALSE(second_closed);
    EXPECT_EQ(second_closed.error(), "already closed");
}

// A room whose close never ran before its event loop ended: dropped open, or its close
// handed to a loop that had already stopped (a sign-out's detached close on a runtime
// that ends). The media library outlives that loop, and what its threads still report
// for the room must not reach the loop that is gone: a remote voice falling quiet
// (the library goes on feeding the room's speaking detector) and the room's
// connections closed from outside, as the library's own teardown does. What waits for
// the room's events stays parked on the loop, so a late report would wake it there.
// Only AddressSanitizer sees such a report touch the freed loop.
TEST(VoiceRoomLoopEnd, ALateLibraryEventAfterTheLoopEndedIsDropped) {
    using namespace std::chrono_literals;
    namespace rr = oru::room::room;
    namespace cc = oru::client_core;
    for (const bool close_spawned : {false, true}) {
        SCOPED_TRACE(close_spawned ? "its close spawned on the stopped loop" : "dropped unclosed");
        VoiceRoomWorld world;  // the stand-in and the library, which outlive the loop below
        // eight speaks, on the world's loop, through a microphone this test feeds every 10 ms.
        auto speaker = world.join("8", "eight", false);
        ASSERT_TRUE(speaker) << speaker.error();
        auto speaker_room = mv::engine_voice_room(speaker->room);
        ASSERT_TRUE(speaker_room);
        auto voice = oru::webrtc_binding::NativeAudioSource::create({}, 48000, 1, 0);
        rr::PublishOptions mic_options;
        mic_options.source = rr::TrackSource::Microphone;
        auto publishing = boost::asio::co_spawn(
            world.io,
            speaker_room->publish_track(rr::create_local_audio_track("microphone", *world.factory, voice), mic_options),
            boost::asio::use_future);
        ASSERT_EQ(publishing.wait_for(20s), std::future_status::ready);
        ASSERT_TRUE(publishing.get()) << "the speaker's microphone was not published";
        std::atomic<bool> loud{true}, feeding{true};
        std::thread feeder([&] {
            // A 400 Hz tone, whole periods in each 10 ms (what the codec passes, unlike a
            // square wave at half the sample rate).
            std::vector<std::int16_t> speech(480);
            for (std::size_t i = 0; i < speech.size(); ++i)
                speech[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 400.0 * i / 48000.0));
            const std::vector<std::int16_t> quiet(speech.size(), 0);
            auto next = std::chrono::steady_clock::now();
            while (feeding.load()) {
                const auto& frame = loud.load() ? speech : quiet;
                (void)voice->capture_frame(frame.data(), frame.size(), 48000, 1, 480, nullptr, nullptr);
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
        struct JoinFeeder {
            std::atomic<bool>& feeding;
            std::thread& feeder;
            ~JoinFeeder() {
                feeding.store(false);
                if (feeder.joinable()) feeder.join();
            }
        } join_feeder{feeding, feeder};

        // six listens on a loop of its own.
        std::optional<boost::asio::io_context> loop(std::in_place);
        auto work = boost::asio::make_work_guard(*loop);
        std::thread runner([&] { loop->run(); });
        auto [events, received] = oru::base::make_channel<cc::MediaEvent>();
        cc::VoiceRoomParams params;
        params.url = world.server.url();
        params.token = world.server.token("voice", "6", "six");
        params.can_publish_microphone = true;
        params.events = events;
        auto connecting =
            boost::asio::co_spawn(*loop, mv::voice_room_connect(params, *world.factory), boost::asio::use_future);
        ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
        auto room = connecting.get();
        ASSERT_TRUE(room) << room.error();
        // What listens to six's events, parked on six's loop between them.
        auto heard_speaking = std::make_shared<std::atomic<bool>>(false);
        boost::asio::co_spawn(
            *loop,
            [](oru::base::ChannelReceiver<cc::MediaEvent> rx,
               std::shared_ptr<std::atomic<bool>> heard) -> boost::asio::awaitable<void> {
                while (auto event = co_await rx.receive()) {
                    const auto* session = std::get_if<cc::MediaSessionEvent>(&*event);
                    const auto* speaking =
                        session ? std::get_if<cc::room_media::RemoteSpeaking>(&session->event) : nullptr;
                    if (speaking && speaking->identity == "8" && speaking->speaking) heard->store(true);
                }
            }(std::move(received), heard_speaking),
            boost::asio::detached);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!heard_speaking->load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(heard_speaking->load()) << "six never heard eight speak";
        std::vector<oru::webrtc_binding::PeerConnection> connections;
        {
            auto engine_room = mv::engine_voice_room(*room);
            ASSERT_TRUE(engine_room);
            auto session = engine_room->engine()->session();
            ASSERT_TRUE(session);
            connections.push_back(session->publisher->peer_connection());
            if (session->subscriber) connections.push_back(session->subscriber->peer_connection());
        }
        work.reset();
        loop->stop();
        runner.join();
        if (close_spawned)
            boost::asio::co_spawn(*loop, cc::close_voice_room(std::move(*room)), boost::asio::detached);
        else
            room->reset();
        loop.reset();
        // eight falls quiet: after the detector's hold six's detector reports the change,
        // on the library's audio thread.
        loud.store(false);
        std::this_thread::sleep_for(1500ms);
        // The library reports each closed connection on its own thread, into handlers the
        // room set while its loop ran.
        for (const auto& pc : connections) pc.close();
        for (const auto& pc : connections)
            EXPECT_EQ(pc.reported_connection_state(), oru::webrtc_binding::PeerConnectionState::Closed);
    }
}

// Two members in the room "voice": nine, who listens, and eight, who speaks, whose
// join nine has been told of; both rooms are closed at the end.
class VoiceRoomEvents : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        auto nine = world.join("9", "nine", false);
        ASSERT_TRUE(nine) << nine.error();
        listener.emplace(std::move(*nine));
        auto eight = world.join("8", "eight", true);
        ASSERT_TRUE(eight) << eight.error();
        speaker.emplace(std::move(*eight));
        joined = world.next<oru::client_core::room_media::ParticipantJoined>(
            *listener, [](const auto& e) { return e.identity == "8"; }, 20s);
        ASSERT_TRUE(joined) << "the second member's join was not told";
    }
    void TearDown() override {
        for (auto* member : {&listener, &speaker})
            if (*member)
                (void)boost::asio::co_spawn(world.io, oru::client_core::close_voice_room(std::move((*member)->room)),
                                            boost::asio::use_future)
                    .wait_for(std::chrono::seconds(20));
    }
    // Whether nine is told, within 20 s, of eight's microphone going to `muted`.
    bool listener_told_muted(bool muted) {
        return world
            .next<oru::client_core::room_media::MicrophoneMuted>(
                *listener, [&](const auto& e) { return e.identity == "8" && e.muted == muted; },
                std::chrono::seconds(20))
            .has_value();
    }

    VoiceRoomWorld world;
    std::optional<VoiceRoomWorld::Member> listener, speaker;
    std::optional<oru::client_core::room_media::ParticipantJoined> joined;
};

// What the room says of the others reaches the client as its own events: who joins
// (with the name), and each mute and unmute of a member's microphone.
TEST_F(VoiceRoomEvents, AMemberWhoJoinsAndMutesIsToldByNameAndMicrophone) {
    EXPECT_EQ(joined->name, "eight");
    for (const bool muted : {true, false}) {
        SCOPED_TRACE(muted ? "muted" : "unmuted");
        speaker->connection()->set_muted(muted);
        EXPECT_TRUE(listener_told_muted(muted));
    }
}

// A restart the server asks for publishes the microphone again under a new id: muting
// afterwards still mutes it, for the server and for the other members, rather than
// looking for the publication it had before.
TEST_F(VoiceRoomEvents, TheMicrophoneMutesAfterARestartPublishedItAgain) {
    world.server.control("inject",
                         R"({"identity":"8","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
    ASSERT_TRUE(world.next<oru::client_core::room_media::Reconnected>(
        *speaker, [](const auto&) { return true; }, std::chrono::seconds(30)))
        << "the restart did not end";
    speaker->connection()->set_muted(true);
    EXPECT_TRUE(listener_told_muted(true)) << "the mute after the restart reached no one";
}

// Whether `member`'s room receives the microphone of `identity` within 20 s.
bool hears_microphone_of(const VoiceRoomWorld::Member& member, const std::string& identity) {
    auto room = mv::engine_voice_room(member.room);
    if (!room) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto participant = room->remote_participant_by_identity(identity))
            for (const auto& [sid, publication] : room->remote_participant_publications(*participant))
                if (room->publication_description(publication).source == oru::room::room::TrackSource::Microphone &&
                    room->remote_publication_track(publication))
                    return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Nothing is subscribed by itself: a member's microphone reaches the others because
// the voice room asks for it, both when it is published to a member already there
// and when a member joins after it was published.
TEST_F(VoiceRoomEvents, EachMemberHearsTheOthersMicrophone) {
    EXPECT_TRUE(hears_microphone_of(*listener, "8")) << "published to a member already there";
    auto late = world.join("7", "seven", false);
    ASSERT_TRUE(late) << late.error();
    EXPECT_TRUE(hears_microphone_of(*late, "8")) << "published before the member joined";
    (void)boost::asio::co_spawn(world.io, oru::client_core::close_voice_room(std::move(late->room)),
                                boost::asio::use_future)
        .wait_for(std::chrono::seconds(20));
}

// Polls `check` every 20 ms until it holds or `bound` passes; whether it held.
bool holds_within(const std::function<bool()>& check, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The sid of `identity`'s microphone as `member`'s room holds it; empty while none.
std::string microphone_sid(const VoiceRoomWorld::Member& member, const std::string& identity) {
    auto room = mv::engine_voice_room(member.room);
    auto participant = room ? room->remote_participant_by_identity(identity) : std::nullopt;
    if (!participant) return {};
    for (const auto& [sid, publication] : room->remote_participant_publications(*participant))
        if (room->publication_description(publication).source == oru::room::room::TrackSource::Microphone) return sid;
    return {};
}

// How many requests to receive `sid` the stand-in has had from `identity`.
std::size_t subscriptions_asked(const VoiceRoomWorld& world, const std::string& identity, const std::string& sid) {
    std::size_t n = 0;
    const auto reply = world.server.request("GET", "/__control/requests");
    const auto list = oru::json::Value::parse(reply.body);
    if (!list || !list->is_array()) {
        ADD_FAILURE() << "the stand-in's request log: " << reply.status << " " << reply.body.substr(0, 300);
        return 0;
    }
    for (const auto& line : list->as_array()) {
        if (!line.is_string()) continue;
        const auto& text = line.as_string();
        if (text.starts_with(identity + ": ") && text.find("UpdateSubscription") != std::string::npos &&
            text.find("subscribe: true") != std::string::npos && text.find(sid) != std::string::npos)
            ++n;
    }
    return n;
}

// The stand-in carries out no request to receive a track, or does again.
void ignore_subscriptions(const VoiceRoomWorld& world, bool ignore) {
    world.server.control("requests/rule",
                         std::string(R"({"request":"subscription","ignore":)") + (ignore ? "true" : "false") + "}");
}

// The client's media queue is closed (the session that took the room's events is
// gone): whatever the room says next, the room's loop has no one to tell and ends,
// its speaking detectors and its hold on the queue with it, rather than going on
// until the room itself ends.
class VoiceRoomLoopOnAClosedQueue;
struct ClosedQueueCase {
    const char* what;
    // Made ready before the queue closes; none when nothing must be.
    std::function<void(VoiceRoomLoopOnAClosedQueue&)> prepare;
    std::function<void(VoiceRoomLoopOnAClosedQueue&)> trigger;
};
void PrintTo(const ClosedQueueCase& c, std::ostream* os) { *os << c.what; }

class VoiceRoomLoopOnAClosedQueue : public VoiceRoomEvents, public ::testing::WithParamInterface<ClosedQueueCase> {
public:
    void TearDown() override {
        late.reset();
        VoiceRoomEvents::TearDown();
    }
    // The speaker turns on a camera (a track without pictures) and the listener is told.
    void speaker_camera_on() {
        namespace rr = oru::room::room;
        auto room = mv::engine_voice_room(speaker->room);
        ASSERT_TRUE(room);
        auto source = world.factory->create_video_source(320, 240, false);
        rr::PublishOptions options;
        options.source = rr::TrackSource::Camera;
        auto publishing = boost::asio::co_spawn(
            world.io, room->publish_track(rr::create_local_video_track("camera", *world.factory, source), options),
            boost::asio::use_future);
        ASSERT_EQ(publishing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto published = publishing.get();
        ASSERT_TRUE(published) << published.error().text();
        camera_sid = published->state->sid;
        ASSERT_TRUE(world.next<oru::client_core::room_media::CameraPublished>(
            *listener, [](const auto& e) { return e.identity == "8"; }, std::chrono::seconds(20)))
            << "the camera was never announced";
    }
    void speaker_camera_off() {
        auto room = mv::engine_voice_room(speaker->room);
        ASSERT_TRUE(room);
        (void)boost::asio::co_spawn(world.io, room->unpublish_track(camera_sid), boost::asio::use_future)
            .wait_for(std::chrono::seconds(20));
    }
    void inject_into_listener(const std::string& action) {
        world.server.control("inject", R"({"identity":"9","action":")" + action + R"(","quality":2})");
    }

    using VoiceRoomEvents::listener;
    using VoiceRoomEvents::speaker;
    using VoiceRoomEvents::world;
    std::optional<VoiceRoomWorld::Member> late;
    std::string camera_sid;
};

TEST_P(VoiceRoomLoopOnAClosedQueue, TheNextEventTheClientIsToldEndsTheLoop) {
    using namespace std::chrono_literals;
    // Settled first: the speaker's microphone reached the listener, so the subscription's
    // events are behind the loop.
    ASSERT_TRUE(hears_microphone_of(*listener, "8"));
    if (GetParam().prepare) GetParam().prepare(*this);
    if (HasFatalFailure()) return;
    const auto& loop = std::get<oru::client_core::MediaVoiceRoom>(listener->room->value).tasks.at(1);
    listener->events.close();
    ASSERT_FALSE(holds_within([&] { return loop.is_finished(); }, 500ms)) << "the loop ended before anything was told";
    GetParam().trigger(*this);
    EXPECT_TRUE(holds_within([&] { return loop.is_finished(); }, 10s)) << "the loop went on with no one to tell";
}

INSTANTIATE_TEST_SUITE_P(
    EachEventTheClientIsTold, VoiceRoomLoopOnAClosedQueue,
    ::testing::Values(
        ClosedQueueCase{"a member joins",
                        {},
                        [](VoiceRoomLoopOnAClosedQueue& t) {
                            auto seven = t.world.join("7", "seven", false);
                            ASSERT_TRUE(seven) << seven.error();
                            t.late.emplace(std::move(*seven));
                        }},
        ClosedQueueCase{
            "a microphone mutes", {}, [](VoiceRoomLoopOnAClosedQueue& t) { t.speaker->connection()->set_muted(true); }},
        ClosedQueueCase{"the active speakers change",
                        {},
                        [](VoiceRoomLoopOnAClosedQueue& t) { t.inject_into_listener("speakers"); }},
        ClosedQueueCase{"a connection's quality changes",
                        {},
                        [](VoiceRoomLoopOnAClosedQueue& t) { t.inject_into_listener("quality"); }},
        ClosedQueueCase{"a camera ends", [](VoiceRoomLoopOnAClosedQueue& t) { t.speaker_camera_on(); },
                        [](VoiceRoomLoopOnAClosedQueue& t) { t.speaker_camera_off(); }},
        ClosedQueueCase{"a microphone is unpublished",
                        {},
                        [](VoiceRoomLoopOnAClosedQueue& t) {
                            namespace cc = oru::client_core;
                            // Its voice falls quiet, and nothing else is told.
                            (void)boost::asio::co_spawn(t.world.io,
                                                        t.speaker->connection()->change_microphone(
                                                            cc::RoomConnection::Microphone::unpublished, false),
                                                        boost::asio::use_future)
                                .wait_for(std::chrono::seconds(20));
                        }},
        ClosedQueueCase{"a member leaves",
                        {},
                        [](VoiceRoomLoopOnAClosedQueue& t) {
                            (void)boost::asio::co_spawn(t.world.io,
                                                        oru::client_core::close_voice_room(std::move(t.speaker->room)),
                                                        boost::asio::use_future)
                                .wait_for(std::chrono::seconds(20));
                        }}),
    [](const auto& info) {
        std::string name;
        for (const char c : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

namespace {

// Publishes a track of `kind` as `source` from `member`'s room; its sid, or empty.
std::string publish_as(VoiceRoomWorld& world, const VoiceRoomWorld::Member& member, oru::room::room::TrackSource source,
                       bool video) {
    namespace rr = oru::room::room;
    auto room = mv::engine_voice_room(member.room);
    if (!room) return {};
    rr::PublishOptions options;
    options.source = source;
    auto track = video ? rr::create_local_video_track("video", *world.factory,
                                                      world.factory->create_video_source(320, 240, false))
                       : rr::create_local_audio_track("audio", *world.factory,
                                                      oru::webrtc_binding::NativeAudioSource::create({}, 48000, 1, 0));
    auto publishing = boost::asio::co_spawn(world.io, room->publish_track(track, options), boost::asio::use_future);
    if (publishing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
    auto published = publishing.get();
    return published ? published->state->sid : std::string();
}

// Whether `member`'s room wants (has asked for) `identity`'s publication `sid`.
bool wants(const VoiceRoomWorld::Member& member, const std::string& identity, const std::string& sid) {
    auto room = mv::engine_voice_room(member.room);
    auto participant = room ? room->remote_participant_by_identity(identity) : std::nullopt;
    if (!participant) return false;
    const auto publications = room->remote_participant_publications(*participant);
    auto it = publications.find(sid);
    return it != publications.end() && room->remote_publication_subscription_wanted(it->second);
}

}  // namespace

// What a member's publications tell the others: a camera only when it is video, a
// share's video as a stream (left unsubscribed: watching it is asked for apart), a
// share's sound nothing; and none of them is asked for by the room.
TEST_F(VoiceRoomEvents, ACameraIsToldOnlyAsVideoAndAShareWithoutBeingReceived) {
    namespace rr = oru::room::room;
    namespace cc = oru::client_core;
    const struct {
        const char* what;
        rr::TrackSource source;
        bool video;
        const char* told;  // the event's name, none: nothing
    } cases[] = {
        {"a camera's sound", rr::TrackSource::Camera, false, nullptr},
        {"a share's sound", rr::TrackSource::ScreenShareAudio, false, nullptr},
        {"a share's video", rr::TrackSource::ScreenShare, true, "stream"},
        {"a camera's video", rr::TrackSource::Camera, true, "camera"},
    };
    bool muted = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sid = publish_as(world, *speaker, c.source, c.video);
        ASSERT_FALSE(sid.empty()) << "not published";
        // The speaker's microphone mutes (or unmutes) after it: what the publication
        // told comes before.
        ASSERT_TRUE(holds_within([&] { return !microphone_sid(*listener, "8").empty(); }, std::chrono::seconds(20)));
        muted = !muted;
        speaker->connection()->set_muted(muted);
        std::vector<std::string> told;
        bool marked = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!marked && std::chrono::steady_clock::now() < deadline) {
            auto next = listener->events.try_receive();
            if (!next) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const auto* session = std::get_if<cc::MediaSessionEvent>(&*next);
            if (!session) continue;
            if (const auto* mute = std::get_if<cc::room_media::MicrophoneMuted>(&session->event))
                marked = mute->identity == "8" && mute->muted == muted;
            else if (std::holds_alternative<cc::room_media::StreamPublished>(session->event))
                told.emplace_back("stream");
            else if (std::holds_alternative<cc::room_media::CameraPublished>(session->event))
                told.emplace_back("camera");
        }
        ASSERT_TRUE(marked) << "the microphone's mute was not told";
        EXPECT_EQ(told, c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{});
        EXPECT_FALSE(wants(*listener, "8", sid)) << "asked for by the room itself";
    }
}

// The SSRC of the audio that `member`'s room receives on the track `track_id`, if known.
std::optional<std::uint32_t> received_ssrc(const VoiceRoomWorld::Member& member, const std::string& track_id) {
    auto room = mv::engine_voice_room(member.room);
    auto session = room && room->engine() ? room->engine()->session() : nullptr;
    if (!session) return std::nullopt;
    for (const auto* transport : {session->subscriber.get(), session->publisher.get()}) {
        if (!transport) continue;
        for (auto& receiver : transport->peer_connection().receivers()) {
            auto track = receiver.track();
            if (!track || track->id() != track_id) continue;
            for (const auto& encoding : receiver.parameters().encodings)
                if (encoding.ssrc) return encoding.ssrc;
        }
    }
    return std::nullopt;
}

// The id of the track `member`'s room receives for `identity`'s publication `sid`.
std::string received_track(const VoiceRoomWorld::Member& member, const std::string& identity, const std::string& sid) {
    auto room = mv::engine_voice_room(member.room);
    auto participant = room ? room->remote_participant_by_identity(identity) : std::nullopt;
    if (!participant) return {};
    const auto publications = room->remote_participant_publications(*participant);
    auto it = publications.find(sid);
    if (it == publications.end()) return {};
    auto track = room->remote_publication_track(it->second);
    return track ? track->rtc_track.id() : std::string();
}

// A member's share sound plays at the volume set for their stream, their voice at the
// one set for them: the two entries are apart.
TEST_F(VoiceRoomEvents, AShareSoundTakesTheStreamsVolumeAndTheVoiceItsOwn) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(hears_microphone_of(*listener, "8"));
    listener->connection()->set_user_volume("8", true, 0.5F);
    listener->connection()->set_user_volume("8", false, 0.25F);
    const auto sid = publish_as(world, *speaker, oru::room::room::TrackSource::ScreenShareAudio, false);
    ASSERT_FALSE(sid.empty());
    auto room = mv::engine_voice_room(listener->room);
    ASSERT_TRUE(holds_within(
        [&] {
            auto participant = room->remote_participant_by_identity("8");
            return participant && room->remote_participant_publications(*participant).contains(sid);
        },
        20s));
    auto subscribing = boost::asio::co_spawn(world.io, room->set_subscribed(sid, true), boost::asio::use_future);
    ASSERT_EQ(subscribing.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(subscribing.get());
    std::optional<std::uint32_t> share, voice;
    ASSERT_TRUE(holds_within(
        [&] {
            share = received_ssrc(*listener, received_track(*listener, "8", sid));
            voice = received_ssrc(*listener, received_track(*listener, "8", microphone_sid(*listener, "8")));
            return share && voice;
        },
        20s))
        << "the share's sound or the voice has no known SSRC";
    EXPECT_TRUE(holds_within([&] { return oru::webrtc_binding::effective_playout_gain(*share) == 0.5F; }, 10s))
        << "the share's sound plays at " << oru::webrtc_binding::effective_playout_gain(*share);
    EXPECT_TRUE(holds_within([&] { return oru::webrtc_binding::effective_playout_gain(*voice) == 0.25F; }, 10s))
        << "the voice plays at " << oru::webrtc_binding::effective_playout_gain(*voice);
}

// The room's end ends its loop, and the voices it was listening to are not told as
// falling quiet: the room is gone, not the voices.
TEST_F(VoiceRoomEvents, TheRoomsEndTellsNoVoiceFallingQuiet) {
    using namespace std::chrono_literals;
    namespace cc = oru::client_core;
    ASSERT_TRUE(hears_microphone_of(*listener, "8"));
    const auto& loop = std::get<cc::MediaVoiceRoom>(listener->room->value).tasks.at(1);
    auto closing = boost::asio::co_spawn(world.io, listener->connection()->close(), boost::asio::use_future);
    ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
    (void)closing.get();
    ASSERT_TRUE(holds_within([&] { return loop.is_finished(); }, 20s)) << "the loop outlived its room";
    std::vector<std::string> quiet;
    while (auto next = listener->events.try_receive())
        if (const auto* session = std::get_if<cc::MediaSessionEvent>(&*next))
            if (const auto* speaking = std::get_if<cc::room_media::RemoteSpeaking>(&session->event))
                quiet.push_back(speaking->identity);
    EXPECT_EQ(quiet, std::vector<std::string>{});
}

// What ends the wanting of a voice ends its asking through the voice room's own
// wiring, at once, even while it waits (for long) for a track that does not come: the
// voice arriving, an unpublish, the member leaving, the room disconnecting, the room's
// close and the teardown of its event loop. And a request the room answered as sent but
// that never took effect (the signalling client drops a request it cannot send,
// telling no one) is asked again once the voice's track has not come within the bound:
// the member is heard after all, and the asking ends.
TEST(VoiceRoomAsking, EachEndOfTheVoiceEndsItsAskingInTheRoom) {
    using namespace std::chrono_literals;
    namespace cc = oru::client_core;
    using Member = VoiceRoomWorld::Member;
    // Runs `work` on the world's runtime and waits (bounded) for it.
    const auto run = [](VoiceRoomWorld& world, boost::asio::awaitable<void> work) {
        (void)boost::asio::co_spawn(world.io, std::move(work), boost::asio::use_future).wait_for(20s);
    };
    const mv::SubscribeBackoff waits_long{60s, 60s, 60s};
    const struct {
        const char* what;
        std::function<void(VoiceRoomWorld&, Member& listener, Member& speaker)> end;
        mv::SubscribeBackoff asking;
    } cases[] = {
        {"the lost request was asked again",
         [](VoiceRoomWorld& world, Member& listener, Member&) {
             ignore_subscriptions(world, false);
             EXPECT_TRUE(hears_microphone_of(listener, "8")) << "the lost request was not asked again";
             EXPECT_GE(subscriptions_asked(world, "9", microphone_sid(listener, "8")), 2u);
         },
         {100ms, 100ms, 300ms}},
        {"the voice arrived",
         [&](VoiceRoomWorld& world, Member& listener, Member&) {
             ignore_subscriptions(world, false);
             run(world, listener.connection()->change_microphone(cc::RoomConnection::Microphone::no_change, true));
             ASSERT_TRUE(hears_microphone_of(listener, "8"));
         },
         waits_long},
        {"unpublished",
         [&](VoiceRoomWorld& world, Member&, Member& speaker) {
             run(world, speaker.connection()->change_microphone(cc::RoomConnection::Microphone::unpublished, false));
         },
         waits_long},
        {"the member left",
         [&](VoiceRoomWorld& world, Member&, Member& speaker) {
             (void)boost::asio::co_spawn(world.io, cc::close_voice_room(std::move(speaker.room)),
                                         boost::asio::use_future)
                 .wait_for(20s);
         },
         waits_long},
        {"the room disconnected",
         [](VoiceRoomWorld& world, Member&, Member&) {
             world.server.control("inject", R"({"identity":"9","action":"leave","reason":0,"leaveAction":0})");
         },
         waits_long},
        {"the room closed",
         [&](VoiceRoomWorld& world, Member& listener, Member&) {
             auto closing = boost::asio::co_spawn(world.io, listener.connection()->close(), boost::asio::use_future);
             ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
         },
         waits_long},
        {"the event loop's teardown",
         [](VoiceRoomWorld&, Member& listener, Member&) {
             for (const auto& task : std::get<cc::MediaVoiceRoom>(listener.room->value).tasks) task.cancel();
         },
         waits_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceRoomWorld world;
        ignore_subscriptions(world, true);
        auto listener = world.join("9", "nine", false, c.asking);
        ASSERT_TRUE(listener) << listener.error();
        auto speaker = world.join("8", "eight", true);
        ASSERT_TRUE(speaker) << speaker.error();
        std::string sid;
        ASSERT_TRUE(holds_within(
            [&] {
                sid = microphone_sid(*listener, "8");
                return !sid.empty() && subscriptions_asked(world, "9", sid) >= 1;
            },
            20s));
        ASSERT_EQ(mv::voice_room_asking(listener->room), std::vector<std::string>{sid}) << "not waiting for it";
        c.end(world, *listener, *speaker);
        EXPECT_TRUE(holds_within([&] { return mv::voice_room_asking(listener->room).empty(); }, 10s))
            << "still asking for the voice";
        for (auto* member : {&*listener, &*speaker})
            if (member->room)
                (void)boost::asio::co_spawn(world.io, cc::close_voice_room(std::move(member->room)),
                                            boost::asio::use_future)
                    .wait_for(20s);
    }
}

// How many requests to publish a track the stand-in has had from `identity`.
std::size_t publishes_asked(const VoiceRoomWorld& world, const std::string& identity) {
    const auto reply = world.server.request("GET", "/__control/requests");
    const auto list = oru::json::Value::parse(reply.body);
    if (!list || !list->is_array()) {
        ADD_FAILURE() << "the stand-in's request log: " << reply.status << " " << reply.body.substr(0, 300);
        return 0;
    }
    std::size_t n = 0;
    for (const auto& line : list->as_array())
        if (line.is_string() && line.as_string().starts_with(identity + ": ") &&
            line.as_string().find("AddTrack") != std::string::npos)
            ++n;
    return n;
}

// A microphone change (a server unmute that publishes the microphone again and asks
// for every voice anew) whose publish still waits when the room is closed and let go:
// the close ends the wait, and the change ends with it, reporting nothing (the user
// left; nothing failed) and letting the room go. A second change queued behind it
// finds the room closing and does nothing there: it publishes nothing (unqueued, it
// would also repoint the engine's capture, which by then may be the next room's).
TEST(VoiceRoomMicrophone, AChangeWhosePublishWaitsEndsWithTheRoomsCloseAndReportsNothing) {
    using namespace std::chrono_literals;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto member = world.join("8", "eight", false);
    ASSERT_TRUE(member) << member.error();
    world.server.control("requests/rule", R"({"request":"add_track","ignore":true})");
    auto logger = oru::base::logger("client_core::voice");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
    std::weak_ptr<cc::RoomConnection> weak = member->connection();
    // Only the room handle holds the connection, as in the session: the change is
    // started from it and the caller keeps nothing.
    auto changing = boost::asio::co_spawn(
        world.io, member->connection()->change_microphone(cc::RoomConnection::Microphone::published, true),
        boost::asio::use_future);
    ASSERT_TRUE(holds_within([&] { return publishes_asked(world, "8") >= 1; }, 10s)) << "the publish was not asked";
    auto queued = boost::asio::co_spawn(
        world.io, member->connection()->change_microphone(cc::RoomConnection::Microphone::published, true),
        boost::asio::use_future);
    ASSERT_EQ(boost::asio::co_spawn(world.io, cc::close_voice_room(std::move(member->room)), boost::asio::use_future)
                  .wait_for(20s),
              std::future_status::ready);
    // Not the publish's own 10 s limit: the close ended its wait.
    ASSERT_EQ(changing.wait_for(3s), std::future_status::ready) << "the change outlived its room's close";
    ASSERT_EQ(queued.wait_for(3s), std::future_status::ready) << "the queued change never ended";
    EXPECT_TRUE(holds_within([&] { return weak.expired(); }, 5s)) << "the ended change still holds the room";
    std::erase(logger->sinks(), sink);
    std::string failures;
    for (const auto& line : sink->last_formatted())
        if (line.find("changing the microphone failed") != std::string::npos) failures += line + " | ";
    EXPECT_EQ(failures, "") << "a change the close ended was reported as failed";
    EXPECT_EQ(publishes_asked(world, "8"), 1u);
}

// A server mute takes the microphone out of the room and the unmute publishes it anew,
// as often as they come; a change asked for the state the microphone is already in
// leaves the room alone.
TEST(VoiceRoomMicrophone, AMuteUnpublishesAnUnmutePublishesAgainAndARepeatDoesNothing) {
    using namespace std::chrono_literals;
    namespace cc = oru::client_core;
    using Mic = cc::RoomConnection::Microphone;
    VoiceRoomWorld world;
    auto listener = world.join("9", "nine", false);
    ASSERT_TRUE(listener) << listener.error();
    auto speaker = world.join("8", "eight", true);
    ASSERT_TRUE(speaker) << speaker.error();
    ASSERT_TRUE(hears_microphone_of(*listener, "8"));
    auto last = microphone_sid(*listener, "8");
    const auto published_at_join = publishes_asked(world, "8");
    auto change = [&](Mic wanted) {
        return boost::asio::co_spawn(world.io, speaker->connection()->change_microphone(wanted, false),
                                     boost::asio::use_future)
                   .wait_for(20s) == std::future_status::ready;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(change(Mic::unpublished));
        ASSERT_TRUE(change(Mic::unpublished));
        EXPECT_TRUE(holds_within([&] { return microphone_sid(*listener, "8").empty(); }, 20s))
            << "the muted microphone stayed in the room";
        ASSERT_TRUE(change(Mic::published));
        ASSERT_TRUE(change(Mic::published));
        EXPECT_TRUE(holds_within(
            [&] {
                const auto sid = microphone_sid(*listener, "8");
                return !sid.empty() && sid != last;
            },
            20s))
            << "the unmuted microphone was not published again";
        last = microphone_sid(*listener, "8");
        EXPECT_TRUE(hears_microphone_of(*listener, "8"));
    }
    EXPECT_EQ(publishes_asked(world, "8"), published_at_join + 2) << "a repeated change published again";
}

// A voice already heard that is asked for again (the microphone changed, and every
// voice is asked for anew) is asked once and not waited for: its track is there, and
// no new one comes, so waiting would ask for it again and again while it is heard.
TEST(VoiceRoomAsking, AVoiceAlreadyHeardAskedForAgainIsAskedOnce) {
    using namespace std::chrono_literals;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto listener = world.join("9", "nine", false, {100ms, 100ms, 200ms});
    ASSERT_TRUE(listener) << listener.error();
    auto speaker = world.join("8", "eight", true);
    ASSERT_TRUE(speaker) << speaker.error();
    ASSERT_TRUE(hears_microphone_of(*listener, "8"));
    ASSERT_TRUE(holds_within([&] { return mv::voice_room_asking(listener->room).empty(); }, 5s));
    const auto sid = microphone_sid(*listener, "8");
    const auto before = subscriptions_asked(world, "9", sid);
    ASSERT_EQ(boost::asio::co_spawn(
                  world.io, listener->connection()->change_microphone(cc::RoomConnection::Microphone::no_change, true),
                  boost::asio::use_future)
                  .wait_for(20s),
              std::future_status::ready);
    // Several times the longest wait: a voice waited for would have been asked again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(mv::voice_room_asking(listener->room).empty()) << "still waiting for a voice it hears";
    EXPECT_LE(subscriptions_asked(world, "9", sid), before + 1);
    EXPECT_TRUE(hears_microphone_of(*listener, "8"));
}

// A member's camera or share started again can reach the room in one update with the
// old one's end, the new track listed and the old one gone: the room announces the new
// one first. Its end must then leave the member's tile live; a real end still ends it.
TEST(UnpublishedMediaEvent, AnEndLeavesTheTileWhileAnotherOfItsKindIsPublished) {
    namespace rr = oru::room::room;
    namespace rp = oru::room::proto;
    namespace cc = oru::client_core;
    boost::asio::io_context io;
    auto dispatcher = std::make_shared<rr::EventDispatcher>();
    auto room = std::make_shared<rr::Room>(io.get_executor(), nullptr, rr::RoomConnectOptions{},
                                           rr::make_local_participant("PA_me", "me"), dispatcher);
    auto events = rr::event_dispatcher_register(*dispatcher);
    auto track = [](std::string sid, rp::TrackSource source, rp::TrackType type) {
        rp::TrackInfo t;
        t.sid = std::move(sid);
        t.source = static_cast<std::int32_t>(source);
        t.type = static_cast<std::int32_t>(type);
        return t;
    };
    std::uint32_t version = 0;
    // Hands the room the member's record with `tracks` and answers what the end of each
    // of its tracks tells the client, in the room's order.
    auto update = [&](std::vector<rp::TrackInfo> tracks) {
        rp::ParticipantInfo info;
        info.sid = "PA_5";
        info.identity = "5";
        info.state = static_cast<std::int32_t>(rp::ParticipantState::Active);
        info.version = ++version;
        info.tracks = std::move(tracks);
        boost::asio::co_spawn(io,
                              room->on_engine_event(oru::room::rtc_engine::EngineEvent{
                                  oru::room::rtc_engine::se::ParticipantUpdate{{std::move(info)}}}),
                              boost::asio::detached);
        io.restart();
        io.run();
        std::vector<std::string> told;
        while (auto e = events.try_receive())
            if (auto* gone = std::get_if<rr::ev::TrackUnpublished>(&*e)) {
                auto event = mv::unpublished_media_event(*room, *gone);
                if (!event)
                    told.emplace_back("nothing");
                else if (std::holds_alternative<cc::room_media::CameraUnpublished>(*event))
                    told.emplace_back("camera off");
                else if (std::holds_alternative<cc::room_media::StreamUnpublished>(*event))
                    told.emplace_back("share off");
            }
        return told;
    };
    const auto camera = rp::TrackSource::Camera, share = rp::TrackSource::ScreenShare;
    const auto video = rp::TrackType::Video, audio = rp::TrackType::Audio;
    struct Step {
        const char* what;
        std::vector<rp::TrackInfo> tracks;
        std::vector<std::string> told;
    };
    const Step steps[] = {
        {"a camera and a share", {track("TR_c1", camera, video), track("TR_s1", share, video)}, {}},
        {"both started again in one update",
         {track("TR_c2", camera, video), track("TR_s2", share, video)},
         {"nothing", "nothing"}},
        {"a camera's audio track ends",
         {track("TR_c2", camera, video), track("TR_s2", share, video), track("TR_ca", camera, audio)},
         {}},
        {"", {track("TR_c2", camera, video), track("TR_s2", share, video)}, {"nothing"}},
        {"the camera really ends", {track("TR_s2", share, video)}, {"camera off"}},
        {"the share really ends", {}, {"share off"}},
    };
    for (const auto& s : steps) EXPECT_EQ(update(s.tracks), s.told) << s.what;
}

namespace {

// A member turns a camera off that another member watched: the watcher's connection
// keeps the receiver of the stopped track (the server only stops sending into it), and
// the watcher's samples must lose the camera when the track goes, not report it as a
// stream with no frames until the next negotiation.
TEST(VoiceRoomStats, ACameraTurnedOffLeavesTheSamplesOfItsWatcher) {
    using namespace std::chrono_literals;
    namespace rr = oru::room::room;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto ann = world.join("1", "ann", true);
    ASSERT_TRUE(ann) << ann.error();
    auto me = world.join("2", "me", true);
    ASSERT_TRUE(me) << me.error();
    auto ann_room = mv::engine_voice_room(ann->room);
    auto my_room = mv::engine_voice_room(me->room);
    ASSERT_TRUE(ann_room && my_room);

    auto source = world.factory->create_video_source(320, 240, false);
    std::atomic<bool> feeding{true};
    std::thread camera([&] {
        auto next = std::chrono::steady_clock::now();
        std::int64_t t = 0;
        while (feeding.load()) {
            auto buffer = oru::webrtc_binding::I420Buffer::create(320, 240);
            std::fill_n(buffer->data(0), buffer->stride(0) * buffer->rows(0), std::uint8_t{120});
            source->on_captured_frame(oru::webrtc_binding::VideoFrame{buffer, t, 0, 0});
            t += 33333;
            next += 33ms;
            std::this_thread::sleep_until(next);  // pacing a real-time source
        }
    });
    struct StopCamera {
        std::atomic<bool>& feeding;
        std::thread& camera;
        ~StopCamera() {
            feeding.store(false);
            camera.join();
        }
    } stop_camera{feeding, camera};
    rr::PublishOptions options;
    options.source = rr::TrackSource::Camera;
    auto publishing = boost::asio::co_spawn(
        world.io, ann_room->publish_track(rr::create_local_video_track("camera", *world.factory, source), options),
        boost::asio::use_future);
    ASSERT_EQ(publishing.wait_for(20s), std::future_status::ready);
    const auto published = publishing.get();
    ASSERT_TRUE(published) << published.error().text();
    const auto sid = published->state->sid;

    // I watch it: the voice room subscribes to nothing by itself.
    const auto announced = [&] {
        const auto ann_there = my_room->remote_participant_by_identity("1");
        return ann_there && my_room->remote_participant_publications(*ann_there).contains(sid);
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!announced() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);  // bounded
    ASSERT_TRUE(announced()) << "the camera was never announced";
    auto subscribing = boost::asio::co_spawn(world.io, my_room->set_subscribed(sid, true), boost::asio::use_future);
    ASSERT_EQ(subscribing.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(subscribing.get());
    const auto watched = world.next<cc::room_media::Stats>(
        *me,
        [](const cc::room_media::Stats& s) {
            return s.sample.streams_in.size() == 1 && s.sample.streams_in[0].fps > 0;
        },
        40s);
    ASSERT_TRUE(watched) << "no sample carried the watched camera";
    EXPECT_EQ(watched->sample.streams_in[0].width, 320u);

    auto unpublishing = boost::asio::co_spawn(world.io, ann_room->unpublish_track(sid), boost::asio::use_future);
    ASSERT_EQ(unpublishing.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(unpublishing.get());
    const auto gone = world.next<cc::room_media::Stats>(
        *me, [](const cc::room_media::Stats& s) { return s.sample.streams_in.empty(); }, 10s);
    ASSERT_TRUE(gone) << "the samples still carry the camera that was turned off";
    // And for good: the samples after it carry nothing of it either.
    const auto later = world.next<cc::room_media::Stats>(
        *me, [](const cc::room_media::Stats& s) { return !s.sample.streams_in.empty(); }, 4s);
    EXPECT_FALSE(later) << "a sample carried the stopped camera again";
}

}  // namespace

namespace {

// Every sample of a call on a near server carries a round trip, also after the
// connection's ICE restart: the server answers within a millisecond, which the library
// reads as 0, and the restart leaves the earlier pair in the report.
TEST(VoiceRoomStats, EverySampleCarriesARoundTripAlsoAfterARestart) {
    using namespace std::chrono_literals;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto ann = world.join("1", "ann", true);
    ASSERT_TRUE(ann) << ann.error();
    auto me = world.join("2", "me", true);
    ASSERT_TRUE(me) << me.error();
    const auto samples_carry_a_round_trip = [&](const char* when) {
        // The first samples of a connection may come before its checks were answered.
        for (int settling = 0; settling < 3; ++settling)
            (void)world.next<cc::room_media::Stats>(
                *me, [](const auto&) { return true; }, 5s);
        for (int i = 0; i < 5; ++i) {
            const auto sample = world.next<cc::room_media::Stats>(
                *me, [](const auto&) { return true; }, 5s);
            ASSERT_TRUE(sample) << when << ": no sample";
            EXPECT_TRUE(sample->sample.rtt_ms.has_value()) << when << ": sample " << i << " without a round trip";
        }
    };
    samples_carry_a_round_trip("a settled call");
    // The server drops my signalling connection: the room resumes with an ICE restart.
    (void)world.server.control("inject", R"({"room":"voice","identity":"2","action":"drop"})");
    samples_carry_a_round_trip("after the restart");
}

}  // namespace

namespace {

// A direct-share session whose statistics come from a report the test scripts.
struct ScriptedViewerConnection final : oru::webrtc_binding::testing::IdlePeerConnection {
    explicit ScriptedViewerConnection(std::shared_ptr<oru::testing::GrowingReport> report)
        : report(std::move(report)) {}
    void get_stats(StatsDone done) override { done(report->next()); }
    std::shared_ptr<oru::testing::GrowingReport> report;
};

struct ScriptedViewers final : mv::ShareViewerSource {
    std::mutex mutex;
    std::vector<mv::ShareViewerConnection> viewers;
    std::vector<mv::ShareViewerConnection> viewer_connections() override {
        std::lock_guard lock(mutex);
        return viewers;
    }
    bool has_share() override { return true; }
    // While the statistics read them.
    void set(std::vector<mv::ShareViewerConnection> now) {
        std::lock_guard lock(mutex);
        viewers = std::move(now);
    }
};

mv::ShareViewerConnection scripted_viewer(std::uint64_t peer, std::shared_ptr<oru::testing::GrowingReport> report,
                                          std::optional<std::string> sharer, std::optional<std::string> track) {
    auto fake = std::make_shared<ScriptedViewerConnection>(std::move(report));
    return {peer,
            oru::webrtc_binding::PeerConnection(std::make_shared<oru::webrtc_binding::PeerObserverHandlers>(), fake),
            std::move(sharer), std::move(track)};
}

// Reads the room's samples until the viewer of our share has been read `reads` times
// (the scripted report gives its read count as the share's width), or for 30 s; `check`
// sees each sample that carries our share, with that count. Gives the last count seen.
template <typename Joined, typename Check>
std::uint32_t through_share_reads(VoiceRoomWorld& world, Joined& me, std::uint32_t reads, Check check) {
    using namespace std::chrono_literals;
    std::uint32_t last_read = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (last_read < reads && std::chrono::steady_clock::now() < until) {
        const auto next = world.next<oru::client_core::room_media::Stats>(
            me, [](const auto&) { return true; }, 5s);
        if (!next) {
            ADD_FAILURE() << "the samples stopped";
            break;
        }
        const auto& sample = next->sample;
        if (!sample.share_out) continue;
        last_read = sample.share_out->width;
        check(sample, last_read);
    }
    return last_read;
}

// A viewer whose read fails once must not bring its lifetime's bytes into the next
// sample as one second's, nor its share layer's frames. A share we watch fails at its
// 4th read, a viewer of our own share at its 6th; every sample after the first gives
// the steady rates of the viewers read in it (the 4th goes without the watched share's
// pair, the 6th without our share).
TEST(VoiceRoomStats, AViewerWhoseReadFailsOnceLeavesTheRatesOfTheSamplesAfterIt) {
    using namespace std::chrono_literals;
    using oru::testing::GrowingReport;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto me = world.join("2", "me", true);
    ASSERT_TRUE(me) << me.error();
    auto watched = std::make_shared<GrowingReport>(std::set<int>{4});
    auto watcher = std::make_shared<GrowingReport>(std::set<int>{6}, "video-to-8");
    auto viewers = std::make_shared<ScriptedViewers>();
    viewers->viewers = {scripted_viewer(7, watched, "sharer", std::nullopt),
                        scripted_viewer(8, watcher, std::nullopt, "video-to-8")};
    ASSERT_TRUE(mv::set_stream_audio_output(me->room, viewers));

    // The two pairs send 320 kbps between them, the room's own voice a little more.
    const float pairs_kbps = 2 * GrowingReport::kPairBytesPerSecond * 8 / 1000.0F;
    const float layer_kbps = GrowingReport::kLayerBytesPerSecond * 8 / 1000.0F;
    // The sample before the first with a share sums the viewers for the first time.
    const auto last_read = through_share_reads(world, *me, 8, [&](const auto& sample, std::uint32_t read) {
        if (read < 2) return;
        const float expected_kbps = read == 4 ? pairs_kbps / 2 : pairs_kbps;
        EXPECT_GT(sample.out_kbps, 0.75F * expected_kbps) << "read " << read;
        EXPECT_LT(sample.out_kbps, expected_kbps + 1000) << "read " << read;
        EXPECT_GT(sample.share_out->fps, 0.5F * GrowingReport::kFramesPerSecond) << "read " << read;
        EXPECT_LT(sample.share_out->fps, 2.0F * GrowingReport::kFramesPerSecond) << "read " << read;
        EXPECT_GT(sample.share_out->kbps, 0.5F * layer_kbps) << "read " << read;
        EXPECT_LT(sample.share_out->kbps, 2.0F * layer_kbps) << "read " << read;
    });
    EXPECT_GE(last_read, 8u) << "the samples never passed both failed reads";
    EXPECT_GE(watched->reads(), 4) << "the watched share's read never failed";
}

}  // namespace

namespace {

// A viewer's read that answers only after 1.7 s, within the reader's bound: its growth
// is measured over the time up to its answer, not from the tick it was asked at, and
// the tick after it comes a period later rather than at once over next to no time
// (which the whole frames of its share would show as 0 fps). The viewer of our share
// answers its 4th read late.
TEST(VoiceRoomStats, ASlowViewerReadAndTheLateTickAfterItKeepTheRates) {
    using namespace std::chrono_literals;
    using oru::testing::GrowingReport;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto me = world.join("2", "me", true);
    ASSERT_TRUE(me) << me.error();
    auto watcher = std::make_shared<GrowingReport>(std::set<int>{}, "video-to-8");
    watcher->slow({4}, 1700ms);
    auto viewers = std::make_shared<ScriptedViewers>();
    viewers->viewers = {scripted_viewer(8, watcher, std::nullopt, "video-to-8")};
    ASSERT_TRUE(mv::set_stream_audio_output(me->room, viewers));

    const float layer_kbps = GrowingReport::kLayerBytesPerSecond * 8 / 1000.0F;
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> arrived;
    const auto last_read = through_share_reads(world, *me, 7, [&](const auto& sample, std::uint32_t read) {
        arrived[read] = std::chrono::steady_clock::now();
        if (read < 2) return;  // the first read of the viewer gives no rates
        EXPECT_GT(sample.share_out->fps, 0.6F * GrowingReport::kFramesPerSecond) << "read " << read;
        EXPECT_LT(sample.share_out->fps, 1.5F * GrowingReport::kFramesPerSecond) << "read " << read;
        EXPECT_GT(sample.share_out->kbps, 0.6F * layer_kbps) << "read " << read;
        EXPECT_LT(sample.share_out->kbps, 1.5F * layer_kbps) << "read " << read;
    });
    ASSERT_GE(last_read, 7u) << "the samples never passed the slow read";
    ASSERT_TRUE(arrived.contains(4) && arrived.contains(5));
    EXPECT_GT(arrived[5] - arrived[4], 600ms) << "the tick after the slow read came at once";
}

}  // namespace

namespace {

// A watched share whose every read fails is left out of each sample alone: the room's
// figures and our share's viewer go on, at their steady rates.
TEST(VoiceRoomStats, AViewerWhoseReadAlwaysFailsLeavesTheOthersFiguresGoingOn) {
    using namespace std::chrono_literals;
    using oru::testing::GrowingReport;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto me = world.join("2", "me", true);
    ASSERT_TRUE(me) << me.error();
    std::set<int> every_read;
    for (int read = 1; read <= 1000; ++read) every_read.insert(read);
    auto watched = std::make_shared<GrowingReport>(every_read);
    auto watcher = std::make_shared<GrowingReport>(std::set<int>{}, "video-to-8");
    auto viewers = std::make_shared<ScriptedViewers>();
    viewers->viewers = {scripted_viewer(7, watched, "sharer", std::nullopt),
                        scripted_viewer(8, watcher, std::nullopt, "video-to-8")};
    ASSERT_TRUE(mv::set_stream_audio_output(me->room, viewers));

    const float pair_kbps = GrowingReport::kPairBytesPerSecond * 8 / 1000.0F;
    const auto last_read = through_share_reads(world, *me, 6, [&](const auto& sample, std::uint32_t read) {
        EXPECT_GT(sample.out_kbps, 0.75F * pair_kbps) << "read " << read;
        EXPECT_LT(sample.out_kbps, pair_kbps + 1000) << "read " << read;
        EXPECT_GT(sample.share_out->fps, 0.6F * GrowingReport::kFramesPerSecond) << "read " << read;
        EXPECT_LT(sample.share_out->fps, 1.5F * GrowingReport::kFramesPerSecond) << "read " << read;
    });
    EXPECT_GE(last_read, 6u) << "too few samples";
    EXPECT_GE(watched->reads(), 6) << "the failing viewer was not read";
}

// Viewers come and go while the statistics run. Our share's viewer stays throughout; a
// watched share with a long history joins, then leaves. Its first report is only where
// its growth starts (no spike of its lifetime's bytes), and the sample after it left
// keeps the staying viewer's rate (the sum of the others does not fall to nothing).
TEST(VoiceRoomStats, AViewerWhoJoinsWithAHistoryOrLeavesKeepsTheRoomsRates) {
    using namespace std::chrono_literals;
    using oru::testing::GrowingReport;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto me = world.join("2", "me", true);
    ASSERT_TRUE(me) << me.error();
    auto watched = std::make_shared<GrowingReport>(std::set<int>{});
    auto watcher = std::make_shared<GrowingReport>(std::set<int>{}, "video-to-8");
    const auto staying = scripted_viewer(8, watcher, std::nullopt, "video-to-8");
    const auto coming = scripted_viewer(7, watched, "sharer", std::nullopt);
    auto viewers = std::make_shared<ScriptedViewers>();
    viewers->viewers = {staying};
    ASSERT_TRUE(mv::set_stream_audio_output(me->room, viewers));

    const float pair_kbps = GrowingReport::kPairBytesPerSecond * 8 / 1000.0F;
    const auto through = [&](const char* phase, std::uint32_t until_read, float lowest_kbps, float highest_kbps) {
        std::uint32_t read = 0;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (read < until_read && std::chrono::steady_clock::now() < until) {
            const auto next = world.next<cc::room_media::Stats>(
                *me, [](const auto&) { return true; }, 5s);
            ASSERT_TRUE(next) << phase << ": no sample";
            const auto& sample = next->sample;
            if (!sample.share_out) continue;
            read = sample.share_out->width;
            EXPECT_GT(sample.out_kbps, lowest_kbps) << phase << ", read " << read;
            EXPECT_LT(sample.out_kbps, highest_kbps) << phase << ", read " << read;
            EXPECT_GT(sample.share_out->fps, 0.6F * GrowingReport::kFramesPerSecond) << phase << ", read " << read;
            EXPECT_LT(sample.share_out->fps, 1.5F * GrowingReport::kFramesPerSecond) << phase << ", read " << read;
        }
        ASSERT_GE(read, until_read) << phase << ": too few samples";
    };
    through("one viewer", 3, 0.75F * pair_kbps, pair_kbps + 1000);
    viewers->set({staying, coming});
    // The joining viewer adds nothing at first, then its own rate.
    through("a viewer joined", 7, 0.75F * pair_kbps, 2 * pair_kbps + 1000);
    EXPECT_GE(watched->reads(), 3) << "the joining viewer was not read";
    viewers->set({staying});
    through("the viewer left", 10, 0.75F * pair_kbps, 2 * pair_kbps + 1000);
}

}  // namespace

namespace {

// Each connection's failing reads are told for themselves: two viewers whose every read
// fails both get their first warning written, neither held back by the other's.
TEST(VoiceRoomStats, EachFailingViewerGetsItsOwnFirstWarning) {
    using namespace std::chrono_literals;
    using oru::testing::GrowingReport;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto me = world.join("2", "me", true);
    ASSERT_TRUE(me) << me.error();
    std::set<int> every_read;
    for (int read = 1; read <= 1000; ++read) every_read.insert(read);
    auto viewers = std::make_shared<ScriptedViewers>();
    viewers->viewers = {scripted_viewer(7, std::make_shared<GrowingReport>(every_read), "sharer", std::nullopt),
                        scripted_viewer(8, std::make_shared<GrowingReport>(every_read), std::nullopt, "video-to-8")};
    auto logger = oru::base::logger("media_engine::voice");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    ASSERT_TRUE(mv::set_stream_audio_output(me->room, viewers));
    const auto warned = [&](const std::string& viewer) {
        const auto lines = sink->last_formatted();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("warning voice: statistics sample skipped, the " + viewer + " report: ", 0) == 0;
        });
    };
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!(warned("viewer 7") && warned("viewer 8")) && std::chrono::steady_clock::now() < until)
        (void)world.next<cc::room_media::Stats>(
            *me, [](const auto&) { return true; }, 5s);
    std::erase(logger->sinks(), sink);
    EXPECT_TRUE(warned("viewer 7")) << "the first failing viewer was not told";
    EXPECT_TRUE(warned("viewer 8")) << "the second failing viewer's first warning was held back";
}

}  // namespace

namespace {

// A viewer's connection whose library keeps every statistics question unanswered.
struct StalledViewerConnection final : oru::webrtc_binding::testing::IdlePeerConnection {
    void get_stats(StatsDone done) override {
        ++calls;
        std::lock_guard lock(mutex);
        kept.push_back(std::move(done));
    }
    std::atomic<int> calls = 0;
    std::mutex mutex;
    std::vector<StatsDone> kept;
};

// A room of one member whose share viewers the test sets.
class VoiceRoomStalledViewers : public ::testing::Test {
protected:
    void SetUp() override {
        auto joined = world.join("2", "me", true);
        ASSERT_TRUE(joined) << joined.error();
        me.emplace(std::move(*joined));
        ASSERT_TRUE(mv::set_stream_audio_output(me->room, viewers));
    }
    // A viewer of a share we watch, over `fake`.
    static mv::ShareViewerConnection watched(std::uint64_t peer, std::shared_ptr<StalledViewerConnection> fake) {
        return {peer,
                oru::webrtc_binding::PeerConnection(std::make_shared<oru::webrtc_binding::PeerObserverHandlers>(),
                                                    std::move(fake)),
                std::string("sharer"), std::nullopt};
    }
    // The room's next statistics sample within `bound`.
    std::optional<oru::client_core::room_media::Stats> next_sample(std::chrono::seconds bound) {
        return world.next<oru::client_core::room_media::Stats>(
            *me, [](const auto&) { return true; }, bound);
    }

    VoiceRoomWorld world;
    std::optional<VoiceRoomWorld::Member> me;
    std::shared_ptr<ScriptedViewers> viewers = std::make_shared<ScriptedViewers>();
};

// A viewer who leaves while the library keeps its question is let go of: the room keeps
// no reference to its connection, however long the library holds the question.
TEST_F(VoiceRoomStalledViewers, AStalledViewerWhoLeavesIsNotKeptByItsQuestion) {
    using namespace std::chrono_literals;
    auto stalled = std::make_shared<StalledViewerConnection>();
    viewers->set({watched(7, stalled)});
    // Past the reader's bound, so that the question outlived its read.
    const auto through = std::chrono::steady_clock::now() + mv::stats_read_bound + 2s;
    while (std::chrono::steady_clock::now() < through)
        ASSERT_TRUE(next_sample(mv::stats_read_bound + 3s)) << "the samples stopped";
    ASSERT_EQ(stalled->calls, 1);
    viewers->set({});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stalled.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stalled.use_count(), 1) << "the departed viewer's connection is still kept";
    EXPECT_TRUE(next_sample(5s)) << "the samples stopped after the viewer left";
}

// A stalled viewer who leaves and comes back on the same connection while the library
// still keeps its first question is not asked again; two stalled viewers hold a sample
// up for one bound together, not one each.
TEST_F(VoiceRoomStalledViewers, StalledViewersAreAskedOnceAndTogether) {
    using namespace std::chrono_literals;
    auto stalled = std::make_shared<StalledViewerConnection>();
    const auto viewer = watched(7, stalled);
    viewers->set({viewer, watched(9, std::make_shared<StalledViewerConnection>())});
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    const auto through = last + mv::stats_read_bound + 2s;
    while (std::chrono::steady_clock::now() < through) {
        ASSERT_TRUE(next_sample(2 * mv::stats_read_bound + 3s)) << "the samples stopped";
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - last);
        last = now;
    }
    EXPECT_LT(longest, 2 * mv::stats_read_bound - 500ms) << "the stalled viewers were read one after the other";
    ASSERT_EQ(stalled->calls, 1);
    viewers->set({});
    ASSERT_TRUE(next_sample(5s));
    viewers->set({viewer});
    for (int sample = 0; sample < 2; ++sample)
        ASSERT_TRUE(next_sample(5s)) << "the samples stopped after the viewer came back";
    EXPECT_EQ(stalled->calls, 1) << "the viewer who came back was asked again behind its kept question";
}

// A viewer whose library never answers is asked once, not once more every sample, and
// the viewer of our share goes on in the samples meanwhile.
TEST_F(VoiceRoomStalledViewers, AStalledViewerIsAskedOnceWhileTheOthersGoOn) {
    using namespace std::chrono_literals;
    using oru::testing::GrowingReport;
    auto stalled = std::make_shared<StalledViewerConnection>();
    viewers->set(
        {watched(7, stalled), scripted_viewer(8, std::make_shared<GrowingReport>(std::set<int>{}, "video-to-8"),
                                              std::nullopt, "video-to-8")});
    // Past two of the reader's bounds.
    const auto through = std::chrono::steady_clock::now() + 2 * mv::stats_read_bound + 3s;
    int shared_samples = 0;
    while (std::chrono::steady_clock::now() < through) {
        const auto next = next_sample(mv::stats_read_bound + 3s);
        ASSERT_TRUE(next) << "the samples stopped";
        if (next->sample.share_out) ++shared_samples;
    }
    EXPECT_EQ(stalled->calls, 1) << "the stalled viewer was asked again behind its kept question";
    EXPECT_GE(shared_samples, 5) << "our share left the samples while the other viewer stalled";
}

// The audio engine on virtual I/O whose microphone hears a steady loud tone, steered
// as the client steers its engine: the capture mute is the engine's own.
class ToneEngine final : public oru::client_core::AudioEngineControl {
public:
    static std::shared_ptr<ToneEngine> start() {
        namespace ma = oru::media_engine::audio;
        ma::ProcessingConfig plain;
        plain.gate = ma::GateSetting::manual(-60.0F);
        plain.echo_cancellation = plain.auto_gain = plain.high_pass = false;
        plain.noise_suppression = ma::NoiseSuppressionLevel::Off;
        auto [events, received] = ma::MediaEventQueue::make();
        auto engine = ma::spawn_virtual_clock(plain, std::make_unique<Tone>(), events);
        if (!engine) return nullptr;
        return std::shared_ptr<ToneEngine>(new ToneEngine(std::move(*engine), std::move(received)));
    }
    void set_ptt_pressed(bool) override {}
    void set_capture_muted(bool muted) override { oru::media_engine::audio::engine_set_capture_muted(*engine_, muted); }
    void set_output_muted(bool) override {}
    oru::model::AudioLevels levels() const override { return {}; }
    void stop_capture_feed() override { oru::media_engine::audio::send_engine_capture_target(*engine_, nullptr); }
    void queue_sound_effect(std::uint8_t, std::uint8_t, float) override {}
    oru::media_engine::audio::AudioEngine* native_engine() override { return engine_.get(); }

private:
    struct Tone final : oru::media_engine::audio::VirtualAudioIo {
        void fill_input(std::span<float, 480> block) override {
            for (auto& v : block) v = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 400.0 * n++ / 48000.0));
        }
        void take_output(std::span<const float, 960>) override {}
        long n = 0;
    };
    ToneEngine(std::unique_ptr<oru::media_engine::audio::AudioEngine> engine,
               oru::media_engine::audio::MediaEventQueue::Receiver events)
        : engine_(std::move(engine)), events_(std::move(events)) {}
    std::unique_ptr<oru::media_engine::audio::AudioEngine> engine_;
    oru::media_engine::audio::MediaEventQueue::Receiver events_;  // held so the engine's reports find a queue
};

// A media server may unmute a microphone whenever it likes, but the user who muted
// herself stays unheard: the room turns her track back on at the server's word (the
// others are told she is unmuted), while the engine's capture, which only her own
// switches open, goes on sending silence.
TEST(VoiceRoomServerUnmute, AServerUnmuteOfAMicrophoneTheUserMutedLetsNoSoundOut) {
    using namespace std::chrono_literals;
    namespace cc = oru::client_core;
    VoiceRoomWorld world;
    auto listener = world.join("9", "nine", false);
    ASSERT_TRUE(listener) << listener.error();
    auto engine = ToneEngine::start();
    ASSERT_TRUE(engine) << "the engine did not start";
    auto speaker = world.join("8", "eight", true, {}, engine);
    ASSERT_TRUE(speaker) << speaker.error();
    const auto heard = [&](bool speaking, std::chrono::seconds bound) {
        return world
            .next<cc::room_media::RemoteSpeaking>(
                *listener, [&](const auto& e) { return e.identity == "8" && e.speaking == speaking; }, bound)
            .has_value();
    };
    const auto told_muted = [&](bool muted) {
        return world
            .next<cc::room_media::MicrophoneMuted>(
                *listener, [&](const auto& e) { return e.identity == "8" && e.muted == muted; }, 20s)
            .has_value();
    };
    ASSERT_TRUE(heard(true, 20s)) << "eight's tone never reached nine";

    // She mutes herself as the voice session does: the engine's capture and the track.
    engine->set_capture_muted(true);
    speaker->connection()->set_muted(true);
    ASSERT_TRUE(told_muted(true));
    ASSERT_TRUE(heard(false, 20s)) << "eight was still heard after muting herself";

    const auto sid = microphone_sid(*listener, "8");
    ASSERT_FALSE(sid.empty());
    world.server.control("inject", R"({"identity":"8","action":"mute","trackSid":")" + sid + R"(","muted":false})");
    EXPECT_TRUE(told_muted(false)) << "the server's unmute did not reach eight's track";
    EXPECT_FALSE(heard(true, 5s)) << "the server's unmute made eight heard";
}

// Whether `member` is told, within 20 s, of `identity`'s track of kind `E` going to `muted`.
template <class E>
bool told_track_muted(VoiceRoomWorld& world, VoiceRoomWorld::Member& member, const std::string& identity, bool muted) {
    return world
        .next<E>(
            member, [&](const E& e) { return e.identity == identity && e.muted == muted; }, std::chrono::seconds(20))
        .has_value();
}

// A media server's mute and unmute of a member's microphone or camera reach that member
// as well as the others, each as its own track's mute: the member's client can then undo
// an unmute its user did not make.
TEST_F(VoiceRoomEvents, AServersMuteOfAMicrophoneOrCameraIsToldToItsMemberAndTheOthers) {
    namespace cc = oru::client_core;
    using namespace std::chrono_literals;
    const auto camera = publish_as(world, *speaker, oru::room::room::TrackSource::Camera, true);
    ASSERT_FALSE(camera.empty()) << "the camera was not published";
    ASSERT_TRUE(holds_within([&] { return !microphone_sid(*listener, "8").empty(); }, 20s));
    const struct {
        const char* what;
        std::string sid;
        bool (*told)(VoiceRoomWorld&, VoiceRoomWorld::Member&, const std::string&, bool);
    } cases[] = {
        {"the microphone", microphone_sid(*listener, "8"), &told_track_muted<cc::room_media::MicrophoneMuted>},
        {"the camera", camera, &told_track_muted<cc::room_media::CameraMuted>},
    };
    for (const auto& c : cases) {
        for (const bool muted : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (muted ? " muted" : " unmuted"));
            world.server.control("inject", R"({"identity":"8","action":"mute","trackSid":")" + c.sid + R"(","muted":)" +
                                               (muted ? "true" : "false") + "}");
            EXPECT_TRUE(c.told(world, *speaker, "8", muted)) << "not told to the member whose track it is";
            EXPECT_TRUE(c.told(world, *listener, "8", muted)) << "not told to the others";
        }
    }
}

// A camera paused (its track muted) before another member joins reaches that member
// paused: the room announces it muted and tells no mute of its own after.
TEST_F(VoiceRoomEvents, AMemberWhoJoinsIsToldOfACameraPausedBeforeThem) {
    namespace cc = oru::client_core;
    using namespace std::chrono_literals;
    const auto camera = publish_as(world, *speaker, oru::room::room::TrackSource::Camera, true);
    ASSERT_FALSE(camera.empty()) << "the camera was not published";
    auto room = mv::engine_voice_room(speaker->room);
    ASSERT_TRUE(room);
    auto muting = boost::asio::co_spawn(world.io, room->set_track_muted(camera, true), boost::asio::use_future);
    ASSERT_EQ(muting.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(muting.get());
    // The server has it muted once the member already there is told.
    ASSERT_TRUE(told_track_muted<cc::room_media::CameraMuted>(world, *listener, "8", true));
    auto late = world.join("7", "seven", false);
    ASSERT_TRUE(late) << late.error();
    EXPECT_TRUE(world.next<cc::room_media::CameraPublished>(
        *late, [](const auto& e) { return e.identity == "8"; }, 20s))
        << "the camera was never announced";
    EXPECT_TRUE(told_track_muted<cc::room_media::CameraMuted>(world, *late, "8", true)) << "told running, not paused";
    (void)boost::asio::co_spawn(world.io, cc::close_voice_room(std::move(late->room)), boost::asio::use_future)
        .wait_for(20s);
}

// Whether `member`'s room holds `identity`'s microphone muted; none while it holds none.
std::optional<bool> microphone_muted(const VoiceRoomWorld::Member& member, const std::string& identity) {
    auto room = mv::engine_voice_room(member.room);
    auto participant = room ? room->remote_participant_by_identity(identity) : std::nullopt;
    if (!participant) return std::nullopt;
    for (const auto& [sid, publication] : room->remote_participant_publications(*participant))
        if (room->publication_description(publication).source == oru::room::room::TrackSource::Microphone)
            return room->publication_is_muted(publication);
    return std::nullopt;
}

// A mute or an unmute made while the microphone is being published (a server unmute
// publishes it anew, which may take the server's while) holds on the track once it is
// published: while it was made there was no track to follow it. A room without an audio
// engine has only the mute the session told it.
TEST(VoiceRoomMicrophone, AMuteMadeWhileThePublishWaitsHoldsOnThePublishedTrack) {
    using namespace std::chrono_literals;
    namespace cc = oru::client_core;
    using Mic = cc::RoomConnection::Microphone;
    VoiceRoomWorld world;
    auto listener = world.join("9", "nine", false);
    ASSERT_TRUE(listener) << listener.error();
    auto engine = ToneEngine::start();
    ASSERT_TRUE(engine) << "the engine did not start";
    world.server.control("requests/rule", R"({"request":"add_track","delayMs":1500})");
    for (const bool with_engine : {true, false}) {
        const std::string identity = with_engine ? "8" : "7";
        SCOPED_TRACE(with_engine ? "with an audio engine" : "without an audio engine");
        auto speaker = world.join(identity, identity, false, {}, with_engine ? engine : nullptr);
        ASSERT_TRUE(speaker) << speaker.error();
        auto change = [&](Mic wanted) {
            return boost::asio::co_spawn(world.io, speaker->connection()->change_microphone(wanted, false),
                                         boost::asio::use_future);
        };
        // As the voice session does it: the engine's capture, then the room's track.
        auto mute = [&](bool muted) {
            if (with_engine) engine->set_capture_muted(muted);
            speaker->connection()->set_muted(muted);
        };
        std::size_t asked = 0;
        for (const bool muted : {true, false}) {
            SCOPED_TRACE(muted ? "muted while published" : "unmuted while published");
            mute(!muted);
            auto publishing = change(Mic::published);
            ++asked;
            ASSERT_TRUE(holds_within([&] { return publishes_asked(world, identity) >= asked; }, 10s))
                << "the publish was not asked";
            mute(muted);
            ASSERT_EQ(publishing.wait_for(20s), std::future_status::ready);
            EXPECT_TRUE(holds_within([&] { return microphone_muted(*listener, identity) == muted; }, 20s))
                << "the others see the microphone " << (muted ? "unmuted" : "muted");
            ASSERT_EQ(change(Mic::unpublished).wait_for(20s), std::future_status::ready);
            ASSERT_TRUE(holds_within([&] { return !microphone_muted(*listener, identity); }, 20s));
        }
    }
}

}  // namespace

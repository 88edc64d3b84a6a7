// Two peer-to-peer share engines in one process on the real WebRTC library, their
// listeners wired to each other as the service would relay the signals: a viewer's
// watch is offered, answered and connected, the share's frames arrive in the watch's
// view, and clearing the share ends only the sessions where we share. The refusals,
// failures and bounds of the command task are checked on one engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "fixture.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/p2p/p2p.hpp"
#include "oru/media_engine/voice/voice_room.hpp"
#include "oru/webrtc_binding/runtime.hpp"
#include "rtc_backend.hpp"
#include "support/flood.hpp"
#include "support/notes.hpp"

#include "../../room-client/rtc_engine/tests/log_capture.hpp"

namespace mp = oru::media_engine::p2p;
namespace mv = oru::media_engine::video;
namespace wb = oru::webrtc_binding;
using namespace std::chrono_literals;

namespace {

// What one engine sends out, handed to the other engine as the service would; the
// sharer's offers name the sharer "1".
class Relay final : public mp::P2pListener, public oru::testing::Notes {
public:
    std::weak_ptr<mp::P2pEngine> other;

    void send_offer(std::uint64_t session, std::string sdp) override {
        note("offer " + std::to_string(session));
        if (auto e = other.lock()) mp::p2p_post_offer(*e, session, "1", std::move(sdp), {});
    }
    void send_answer(std::uint64_t session, std::string sdp) override {
        note("answer " + std::to_string(session));
        {
            std::lock_guard lock(answer_mutex_);
            last_answer_ = sdp;
        }
        if (auto e = other.lock()) mp::p2p_post_answer(*e, session, std::move(sdp));
    }
    std::string last_answer() {
        std::lock_guard lock(answer_mutex_);
        return last_answer_;
    }
    void send_candidate(std::uint64_t session, std::string candidate) override {
        if (auto e = other.lock()) mp::p2p_post_candidate(*e, session, std::move(candidate));
    }
    void peer_failed(std::uint64_t session) override { note("failed " + std::to_string(session)); }
    void viewer_refused(std::uint64_t session) override { note("refused " + std::to_string(session)); }

private:
    std::mutex answer_mutex_;
    std::string last_answer_;
};

std::shared_ptr<wb::I420Buffer> solid(std::int32_t w, std::int32_t h, std::uint8_t y) {
    auto buffer = wb::I420Buffer::create(w, h);
    std::memset(buffer->data(0), y, static_cast<std::size_t>(buffer->stride(0)) * buffer->rows(0));
    std::memset(buffer->data(1), 128, static_cast<std::size_t>(buffer->stride(1)) * buffer->rows(1));
    std::memset(buffer->data(2), 128, static_cast<std::size_t>(buffer->stride(2)) * buffer->rows(2));
    return buffer;
}

struct Engines : ::testing::Test {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    wb::PeerConnectionFactory factory = [] {
        oru::media_bridge::install_webrtc_runtime();
        return wb::PeerConnectionFactory((*wb::Runtime::global())->peer_connection_factory());
    }();
    std::shared_ptr<Relay> relay_sharer = std::make_shared<Relay>();
    std::shared_ptr<Relay> relay_viewer = std::make_shared<Relay>();
    std::shared_ptr<mp::P2pEngine> sharer, viewer;

    Engines() {
        mp::P2pTimings timings;
        timings.connect_deadline = 30s;
        sharer = mp::new_p2p_engine(io.get_executor(), factory, relay_sharer, timings);
        viewer = mp::new_p2p_engine(io.get_executor(), factory, relay_viewer, timings);
        relay_sharer->other = viewer;
        relay_viewer->other = sharer;
    }
    ~Engines() override {
        sharer.reset();
        viewer.reset();
        work.reset();
        io.stop();
        runner.join();
    }
    void flush(mp::P2pEngine& engine) {
        boost::asio::co_spawn(io, mp::p2p_flush(engine), boost::asio::use_future).wait_for(10s);
    }
    // The sharer shares 320x240 at 15 fps from `fanout` and the viewer watches it in
    // `session`.
    std::shared_ptr<mp::P2pWatch> watch_share(const std::shared_ptr<mv::ShareFanout>& fanout, std::uint64_t session) {
        mp::p2p_set_share(*sharer, mp::P2pShare{nullptr, fanout, 320, 240, 15, false});
        auto watch = mp::p2p_register_watch(*viewer, "1");
        mp::p2p_post_watch(*sharer, session, {});
        return watch;
    }
};

TEST_F(Engines, AWatchedShareConnectsAndItsFramesArrive) {
    auto fanout = std::make_shared<mv::ShareFanout>();
    auto watch = watch_share(fanout, 5);
    ASSERT_TRUE(relay_sharer->wait_for("offer 5", 20s));
    ASSERT_TRUE(relay_viewer->wait_for("answer 5", 20s));

    // The capture side: frames into the fan-out until the viewer has some.
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        std::int64_t t = 0;
        while (!stop) {
            fanout->push(mv::VideoFrame{solid(320, 240, 200), t, 0});
            t += 66666;
            std::this_thread::sleep_for(66ms);
        }
    });
    std::vector<mv::ViewFrame> frames;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (frames.empty() && std::chrono::steady_clock::now() < until) frames = watch->view()->take(200ms);
    stop = true;
    pusher.join();
    ASSERT_FALSE(frames.empty()) << "no frame reached the viewer";
    EXPECT_EQ(frames.back().picture->width(), 320);
    EXPECT_EQ(frames.back().picture->height(), 240);
    EXPECT_NEAR(frames.back().picture->data(0)[160 * 240 / 2], 200, 12);
    EXPECT_FALSE(watch->track_id().empty());
    EXPECT_EQ(fanout->size(), 1u);

    flush(*sharer);
    flush(*viewer);
    auto shared = mp::p2p_sessions(*sharer);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_TRUE(shared[0].has_video_sender);
    EXPECT_FALSE(shared[0].identity);
    auto watched = mp::p2p_sessions(*viewer);
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched[0].identity, "1");

    // Clearing the share ends the sharer's sessions and its viewer's source; the
    // viewer's side is ended by its own signal, not by ours.
    mp::p2p_set_share(*sharer, std::nullopt);
    flush(*sharer);
    EXPECT_TRUE(mp::p2p_sessions(*sharer).empty());
    EXPECT_EQ(fanout->size(), 0u);
    EXPECT_EQ(relay_sharer->count("failed 5"), 0u);

    // Releasing the watch ends its session.
    watch.reset();
    flush(*viewer);
    flush(*viewer);
    EXPECT_TRUE(mp::p2p_sessions(*viewer).empty());
}

// The viewer's answer handed on again (a duplicated or replayed signal) finds no offer
// of the sharer's pending: the session that is up is not ended.
TEST_F(Engines, ARepeatedAnswerLeavesTheSharersSessionUp) {
    auto fanout = std::make_shared<mv::ShareFanout>();
    auto watch = watch_share(fanout, 5);
    ASSERT_TRUE(relay_viewer->wait_for("answer 5", 20s));
    flush(*sharer);
    const auto answer = relay_viewer->last_answer();
    ASSERT_FALSE(answer.empty());
    mp::p2p_post_answer(*sharer, 5, answer);
    mp::p2p_post_answer(*sharer, 5, answer);
    flush(*sharer);
    EXPECT_EQ(relay_sharer->count("failed 5"), 0u);
    const auto shared = mp::p2p_sessions(*sharer);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_TRUE(shared[0].has_video_sender);
    EXPECT_EQ(fanout->size(), 1u);
}

// A session where we watch takes the sharer's candidates; a flood of them is cut at a
// call's worth, so the engine and the runtime's thread go on answering.
TEST_F(Engines, AFloodOfCandidatesToAWatchLeavesTheEngineAndItsThreadAnswering) {
    auto fanout = std::make_shared<mv::ShareFanout>();
    auto watch = watch_share(fanout, 5);
    ASSERT_TRUE(relay_viewer->wait_for("answer 5", 20s));
    for (int i = 0; i < 3000; ++i) mp::p2p_post_candidate(*viewer, 5, oru::testing::flood_candidate(i));
    oru::testing::expect_answering_after_flood(io, [&] {
        mp::p2p_post_end(*viewer, 5);
        flush(*viewer);
    });
    EXPECT_TRUE(mp::p2p_sessions(*viewer).empty());
}

TEST_F(Engines, RefusalsAndFailuresAreReportedOnce) {
    // A watch while nothing is shared directly.
    mp::p2p_post_watch(*sharer, 11, {});
    ASSERT_TRUE(relay_sharer->wait_for("refused 11", 10s));
    // An offer of a sharer nobody here watches.
    mp::p2p_post_offer(*sharer, 12, "9", "v=0\r\n", {});
    ASSERT_TRUE(relay_sharer->wait_for("failed 12", 10s));
    // An unreadable offer for a watched sharer fails the session and leaves no record.
    auto watch = mp::p2p_register_watch(*sharer, "9");
    mp::p2p_post_offer(*sharer, 13, "9", "not an sdp", {});
    ASSERT_TRUE(relay_sharer->wait_for("failed 13", 10s));
    // An answer and a candidate for unknown sessions: no report.
    mp::p2p_post_answer(*sharer, 14, "v=0");
    mp::p2p_post_candidate(*sharer, 14, "not json");
    flush(*sharer);
    EXPECT_TRUE(mp::p2p_sessions(*sharer).empty());
    EXPECT_EQ(relay_sharer->count("failed 12"), 1u);
    EXPECT_EQ(relay_sharer->count("failed 13"), 1u);
    EXPECT_EQ(relay_sharer->count("failed 14"), 0u);
    EXPECT_EQ(relay_sharer->count("refused 11"), 1u);
}

// A peer's offers that cannot be read, each up to what the relay carries, write one
// short line and the count of the rest: the library's refusal repeats the offer's line.
TEST_F(Engines, AFloodOfUnreadableOffersWritesOneShortLineWithACount) {
    auto watch = mp::p2p_register_watch(*sharer, "9");
    oru::base::reset_log_limits();
    oru::room::rtc_engine::LogCapture lines("media_engine::p2p");
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=" + std::string(30'000, 'x') + "\r\n";
    constexpr int kFlood = 100;
    for (int i = 0; i < kFlood; ++i) mp::p2p_post_offer(*sharer, 1000 + i, "9", offer, {});
    flush(*sharer);
    ASSERT_TRUE(relay_sharer->wait_for("failed " + std::to_string(1000 + kFlood - 1), 30s));
    oru::base::write_held_back_counts(true);
    const auto text = lines.text();
    EXPECT_EQ(lines.count("cannot answer 9's offer: "), 2u) << text.substr(0, 1000);
    EXPECT_EQ(lines.count(std::to_string(kFlood - 1) + " more like this not logged since: "), 1u)
        << text.substr(0, 1000);
    std::size_t longest = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 400u);
}

TEST_F(Engines, EarlyCandidatesAreBoundedAndEndedWithTheirSession) {
    const std::string candidate =
        R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0})";
    for (int i = 0; i < 70; ++i) mp::p2p_post_candidate(*sharer, 21, candidate);
    flush(*sharer);
    EXPECT_EQ(mp::p2p_early_candidates(*sharer, 21), 64u);
    // No more than 64 unknown sessions hold candidates.
    for (std::uint64_t s = 100; s < 200; ++s) mp::p2p_post_candidate(*sharer, s, candidate);
    flush(*sharer);
    EXPECT_EQ(mp::p2p_early_candidates(*sharer, 100 + 62), 1u);
    EXPECT_EQ(mp::p2p_early_candidates(*sharer, 100 + 63), 0u);
    mp::p2p_post_end(*sharer, 21);
    flush(*sharer);
    EXPECT_EQ(mp::p2p_early_candidates(*sharer, 21), 0u);
}

TEST_F(Engines, VolumesAreLimitedAndWatchesReplacedByTicket) {
    struct Case {
        float in, stored;
    };
    for (const auto& c : std::vector<Case>{{3.0F, 2.0F}, {-1.0F, 0.0F}, {1.5F, 1.5F}}) {
        mp::p2p_set_user_volume(*viewer, "7", c.in);
        EXPECT_EQ(mp::p2p_user_volume(*viewer, "7"), c.stored);
    }
    auto first = mp::p2p_register_watch(*viewer, "7");
    auto second = mp::p2p_register_watch(*viewer, "7");
    EXPECT_NE(first->view(), second->view());
    first.reset();  // an older ticket: the newer watch stays
    EXPECT_EQ(mp::p2p_watched(*viewer), std::vector<std::string>{"7"});
    second.reset();
    EXPECT_TRUE(mp::p2p_watched(*viewer).empty());
    // With no watch left, the sharer's offer cannot be answered and leaves no record.
    mp::p2p_post_offer(*viewer, 32, "7", "v=0\r\n", {});
    ASSERT_TRUE(relay_viewer->wait_for("failed 32", 10s));
    flush(*viewer);
    EXPECT_TRUE(mp::p2p_sessions(*viewer).empty());
}

}  // namespace

namespace {

class NoSignals final : public oru::client_core::DirectMediaSink {
public:
    void send_offer(std::uint64_t, std::string) override {}
    void send_answer(std::uint64_t, std::string) override {}
    void send_candidate(std::uint64_t, std::string) override {}
    void pair_connected(std::uint64_t) override {}
    void pair_lost(std::uint64_t) override {}
};

// Root mean square of the left channel over `blocks` 10 ms blocks of the process's
// playout, pulled in real time.
double playout_level(wb::AudioDevice& playout, int blocks) {
    std::vector<std::int16_t> block(960);
    double sum = 0;
    std::size_t n = 0;
    auto next = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b) {
        wb::pull_playout_audio(playout, block.data(), block.size(), 48000, 2);
        for (std::size_t i = 0; i < block.size(); i += 2, ++n) sum += double(block[i]) * block[i];
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace

// A direct share with sound, watched during a direct call: the direct-call engine takes
// the peer-to-peer engine as its output for streamed sound, and the share's tone plays in
// the process's output at the sharer's stream volume (the master gain of one half leaves
// room for a volume of 2 to be louder).
TEST_F(Engines, AWatchedShareIsHeardThroughTheDirectCallAtTheSharersVolume) {
    auto direct_engine =
        oru::media_engine::direct::new_direct_voice_engine(io.get_executor(), factory, std::make_shared<NoSignals>());
    mp::set_p2p_stream_audio_output(*direct_engine, viewer);
    ASSERT_NE(oru::media_engine::direct::direct_stream_engine(*direct_engine), nullptr);

    auto sound = wb::NativeAudioSource::create({}, 48000, 1, 0);
    auto fanout = std::make_shared<mv::ShareFanout>();
    mp::p2p_set_share(*sharer, mp::P2pShare{sound, fanout, 320, 240, 15, false});
    auto watch = mp::p2p_register_watch(*viewer, "1");
    mp::p2p_post_watch(*sharer, 21, {});
    ASSERT_TRUE(relay_sharer->wait_for("offer 21", 20s));
    ASSERT_TRUE(relay_viewer->wait_for("answer 21", 20s));

    std::atomic<bool> stop{false};
    std::thread tone([&] {
        std::vector<std::int16_t> block(480);
        std::size_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            for (auto& s : block)
                s = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440.0 * double(n++) / 48000.0));
            sound->capture_frame(block.data(), block.size(), 48000, 1, 480, nullptr, nullptr);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    struct Restore {
        ~Restore() { wb::set_global_playout_gain(1.0F); }
    } restore;
    wb::set_global_playout_gain(0.5F);
    auto playout = factory.audio_device_controller();
    ASSERT_TRUE(playout);

    // The stream reaches the output once the session is up.
    double at_one = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (at_one < 500 && std::chrono::steady_clock::now() < until) at_one = playout_level(*playout, 30);
    EXPECT_GT(at_one, 500) << "no stream sound in the output";
    // The call's statistics take their sessions from the same engine.
    EXPECT_EQ(oru::media_engine::direct::direct_stream_engine(*direct_engine)->stream_connections().size(), 1u);

    mp::p2p_set_user_volume(*viewer, "1", 2.0F);
    const double at_two = playout_level(*playout, 50);
    mp::p2p_set_user_volume(*viewer, "1", 0.0F);
    (void)playout_level(*playout, 10);  // what was mixed before the change
    const double at_zero = playout_level(*playout, 50);
    stop = true;
    tone.join();
    EXPECT_GT(at_two, at_one * 1.6) << at_one << " then " << at_two;
    EXPECT_LT(at_zero, 50) << "a volume of 0 still plays " << at_zero;

    playout->set_external_playout(false);
    watch.reset();
    mp::p2p_set_share(*sharer, std::nullopt);
    flush(*sharer);
    flush(*viewer);
    oru::media_engine::direct::direct_voice_close(*direct_engine);
}

// A voice room's statistics task reads the direct share's viewer sessions beside the
// room's own connections once the engine is linked to the room: the sample carries
// the share as it leaves for its one viewer, and nothing of it once unlinked.
TEST_F(Engines, TheVoiceRoomsStatisticsCarryTheP2pSharesViewer) {
    namespace cc = oru::client_core;
    namespace voice = oru::media_engine::voice;
    oru::media_server::testing::MediaServerFixture server({}, oru::media_server::make_rtc_backend());
    auto [events, samples_in] = oru::base::make_channel<cc::MediaEvent>();
    cc::VoiceRoomParams params;
    params.url = server.url();
    params.token = server.token("voice", "9", "nine");
    params.generation = 3;
    params.events = events;
    auto connecting = boost::asio::co_spawn(io, voice::voice_room_connect(params, factory), boost::asio::use_future);
    ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
    auto room = connecting.get();
    ASSERT_TRUE(room) << room.error();

    // The next statistics sample of the room, within the bound.
    auto next_sample = [&](std::chrono::seconds bound) -> std::optional<oru::model::VoiceStatsSample> {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            auto event = samples_in.try_receive();
            if (!event) {
                std::this_thread::sleep_for(20ms);  // polling the channel from the test thread, bounded
                continue;
            }
            if (const auto* session = std::get_if<cc::MediaSessionEvent>(&*event))
                if (const auto* stats = std::get_if<cc::room_media::Stats>(&session->event)) return stats->sample;
        }
        return std::nullopt;
    };
    auto alone = next_sample(10s);
    ASSERT_TRUE(alone) << "the room reports no statistics";
    EXPECT_FALSE(alone->share_out);

    auto fanout = std::make_shared<mv::ShareFanout>();
    mp::p2p_set_share(*sharer, mp::P2pShare{nullptr, fanout, 320, 240, 15, false});
    auto watch = mp::p2p_register_watch(*viewer, "1");
    mp::p2p_post_watch(*sharer, 7, {});
    ASSERT_TRUE(relay_sharer->wait_for("offer 7", 20s));
    ASSERT_TRUE(relay_viewer->wait_for("answer 7", 20s));
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        std::int64_t t = 0;
        while (!stop) {
            fanout->push(mv::VideoFrame{solid(320, 240, 90), t, 0});
            t += 66666;
            std::this_thread::sleep_for(66ms);
        }
    });
    struct StopPusher {
        std::atomic<bool>& stop;
        std::thread& pusher;
        ~StopPusher() {
            stop = true;
            pusher.join();
        }
    } stop_pusher{stop, pusher};
    ASSERT_TRUE(mp::p2p_has_share(*sharer));
    ASSERT_TRUE(mp::set_p2p_room_output(*room, sharer));

    std::optional<oru::model::VoiceStatsSample> shared;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!shared && std::chrono::steady_clock::now() < until) {
        auto sample = next_sample(5s);
        if (sample && sample->share_out && sample->share_out->width > 0) shared = sample;
    }
    ASSERT_TRUE(shared) << "no sample carried the direct share";
    EXPECT_EQ(shared->share_out->direct_viewers, 1u);
    EXPECT_EQ(shared->share_out->layers, 1u);
    EXPECT_EQ(shared->share_out->width, 320u);
    EXPECT_EQ(shared->share_out->height, 240u);
    EXPECT_GT(shared->out_kbps, 0.0F) << "the viewer's outgoing video is missing from the rates";

    // Unlinked, the room's samples no longer carry it (one sample may be under way).
    ASSERT_TRUE(voice::set_stream_audio_output(*room, nullptr));
    (void)next_sample(5s);
    auto after = next_sample(5s);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->share_out);

    auto closing = boost::asio::co_spawn(io, cc::close_voice_room(*room), boost::asio::use_future);
    EXPECT_EQ(closing.wait_for(20s), std::future_status::ready);
    watch.reset();
    mp::p2p_set_share(*sharer, std::nullopt);
    flush(*sharer);
    flush(*viewer);
}

// What a viewer's statistics keep: its video and its candidate pairs, every id marked
// with the viewer's session (an outgoing record's source id too, so it still names its
// marked source record).
TEST(ShareViewerRecords, OnlyVideoAndCandidatePairsStayMarkedByTheSession) {
    namespace rs = oru::model::rtc_stats;
    namespace voice = oru::media_engine::voice;
    rs::OutboundRtpStats out;
    out.base.id = "OT01V1";
    out.rtp_stream.kind = "video";
    out.outbound.media_source_id = "SV2";
    rs::InboundRtpStats in;
    in.base.id = "IT01V3";
    in.rtp_stream.kind = "video";
    rs::MediaSourceStats source;
    source.base.id = "SV2";
    source.media_source.kind = "video";
    rs::CandidatePairStats pair;
    pair.base.id = "CPabc";
    rs::InboundRtpStats audio_in;
    audio_in.base.id = "IT01A4";
    audio_in.rtp_stream.kind = "audio";
    rs::MediaSourceStats audio_source;
    audio_source.base.id = "SA5";
    audio_source.media_source.kind = "audio";
    rs::TransportStats transport;
    transport.base.id = "T01";

    std::vector<rs::RtcStats> records{out, in, source, pair, audio_in, audio_source, transport};
    std::vector<rs::RtcStats> kept;
    for (auto& record : records)
        if (voice::keep_viewer_record(record, 7)) kept.push_back(record);
    ASSERT_EQ(kept.size(), 4u);
    const auto& kept_out = std::get<rs::OutboundRtpStats>(kept[0]);
    EXPECT_EQ(kept_out.base.id, "p2p7:OT01V1");
    EXPECT_EQ(kept_out.outbound.media_source_id, "p2p7:SV2");
    EXPECT_EQ(std::get<rs::InboundRtpStats>(kept[1]).base.id, "p2p7:IT01V3");
    EXPECT_EQ(std::get<rs::MediaSourceStats>(kept[2]).base.id, "p2p7:SV2");
    EXPECT_EQ(std::get<rs::CandidatePairStats>(kept[3]).base.id, "p2p7:CPabc");
}

// A direct call's pairs over a stand-in library whose connections, tracks and
// receivers the test drives and reads: the deadline and the disconnect grace of an
// attempt act only for that attempt, the re-check after an answer reports a restarted
// pair connected again, the volumes, audibility and jitter mode reach every pair, and
// a pair's peer is reported speaking and quiet as its audio and its silencing say.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <map>
#include <optional>
#include <set>
#include <cmath>
#include <thread>
#include <vector>

#include "../../webrtc-binding/tests/support/busy_library.hpp"
// The engine's inside: its commands, to hand it a timer's command of a chosen attempt,
// and a pair's attempt number.
#include "../direct/engine_state.hpp"
#include "oru/base/channel.hpp"
#include "oru/base/log.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/voice/stats_reader.hpp"
#include "support/direct_notes.hpp"
#include "support/growing_report.hpp"
#include "support/notes.hpp"

namespace md = oru::media_engine::direct;
namespace wb = oru::webrtc_binding;
namespace cc = oru::client_core;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using oru::testing::DirectNotes;

// The peer's voice as the library hands it over: the volume it was last given and the
// sink that hears its audio.
class PeerVoice final : public wb::bridge::MediaStreamTrack {
public:
    std::string kind() const override { return "audio"; }
    std::string id() const override { return "peer-voice"; }
    bool enabled() const override { return true; }
    bool set_enabled(bool) override { return true; }
    std::uint32_t state() const override { return 0; }
    void set_volume(double volume) override {
        std::lock_guard lock(mutex_);
        volume_ = volume;
    }
    void add_audio_sink(std::shared_ptr<wb::AudioSink> sink) override {
        std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
    }
    void remove_audio_sink(const wb::AudioSink* sink) override {
        std::lock_guard lock(mutex_);
        if (sink_.get() == sink) removed_ = true;
    }
    void add_video_sink(std::shared_ptr<wb::bridge::VideoSink>) override {}
    void remove_video_sink(const wb::bridge::VideoSink*) override {}

    std::optional<double> volume() {
        std::lock_guard lock(mutex_);
        return volume_;
    }
    std::shared_ptr<wb::AudioSink> sink() {
        std::lock_guard lock(mutex_);
        return sink_;
    }
    bool sink_removed() {
        std::lock_guard lock(mutex_);
        return removed_;
    }

private:
    std::mutex mutex_;
    std::optional<double> volume_;
    std::shared_ptr<wb::AudioSink> sink_;
    bool removed_ = false;
};

// A receiver whose parameters carry `ssrc` (or none) and that keeps the minimum jitter
// delay it was last given.
class PeerReceiver final : public wb::bridge::RtpReceiver {
public:
    PeerReceiver(std::shared_ptr<PeerVoice> track, std::optional<std::uint32_t> ssrc)
        : track_(std::move(track)), ssrc_(ssrc) {}
    std::shared_ptr<wb::bridge::MediaStreamTrack> track() const override { return track_; }
    wb::RtpParameters parameters() const override {
        wb::RtpParameters p;
        p.encodings.emplace_back();
        p.encodings.back().ssrc = ssrc_;
        return p;
    }
    std::vector<std::shared_ptr<wb::bridge::MediaStream>> streams() const override { return {}; }
    void set_jitter_buffer_minimum_delay(std::optional<double> seconds) override {
        std::lock_guard lock(mutex_);
        delay_ = seconds;
        ++delays_set_;
    }
    // The delay last set, and how many times one was.
    std::pair<std::optional<double>, int> delay() {
        std::lock_guard lock(mutex_);
        return {delay_, delays_set_};
    }

private:
    std::shared_ptr<PeerVoice> track_;
    std::optional<std::uint32_t> ssrc_;
    std::mutex mutex_;
    std::optional<double> delay_;
    int delays_set_ = 0;
};

struct RemoteVoice {
    std::shared_ptr<PeerVoice> track;
    std::shared_ptr<PeerReceiver> receiver;
};

// A session description the library's parser takes, with no media in it.
const std::string kAnswer = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

// Timings no test waits for: only the commands a test hands over act.
md::DirectVoiceTimings never_due() {
    md::DirectVoiceTimings t;
    t.connect_deadline = 600s;
    t.disconnect_grace = 600s;
    t.connected_recheck = 600s;
    return t;
}

struct Pairs : ::testing::Test {
    Pairs() {
        oru::media_bridge::install_webrtc_runtime();
        fake->gives_sections = true;
    }
    ~Pairs() override {
        engine.reset();
        fake->thread->flush();
        work.reset();
        io.stop();
        runner.join();
    }

    void start(md::DirectVoiceTimings timings, std::uint8_t jitter_mode = 1) {
        engine = md::new_direct_voice_engine(io.get_executor(), factory, relay, timings);
        md::RoomMediaUp up;
        up.events = events_sender;
        up.generation = 5;
        up.jitter_mode = jitter_mode;
        md::direct_voice_media_up(*engine, std::move(up));
        flush();
    }
    void flush() {
        ASSERT_EQ(asio::co_spawn(io, md::direct_voice_flush(*engine), asio::use_future).wait_for(10s),
                  std::future_status::ready);
        // What the engine handed to the library's thread has run too.
        fake->thread->flush();
    }
    // Offers pair `id` to `peer`: its connection, as the library made it.
    std::shared_ptr<wb::testing::BusyConnection> offer(std::uint64_t id, const std::string& peer) {
        md::direct_voice_offer(*engine, id, peer, {});
        flush();
        EXPECT_EQ(relay->count("offer " + std::to_string(id)), 1u) << "pair " << id << " made no offer";
        return connections[id] = fake->last;
    }
    // The library reports the connection's new state, from its thread.
    void report(std::uint64_t id, wb::PeerConnectionState state) {
        auto connection = connections.at(id);
        fake->thread->call([&] {
            auto observer = connection->observer.lock();
            ASSERT_TRUE(observer);
            observer->on_connection_change(static_cast<std::uint32_t>(state));
        });
        flush();
    }
    // The peer's voice arrives on pair `id`, its receiver carrying `ssrc`.
    RemoteVoice remote_voice(std::uint64_t id, std::optional<std::uint32_t> ssrc) {
        RemoteVoice voice{std::make_shared<PeerVoice>(), nullptr};
        voice.receiver = std::make_shared<PeerReceiver>(voice.track, ssrc);
        auto connection = connections.at(id);
        fake->thread->call([&] {
            auto observer = connection->observer.lock();
            ASSERT_TRUE(observer);
            observer->on_track(std::make_shared<wb::testing::BusyTransceiver>(fake->thread, fake->counts, "0", nullptr,
                                                                              voice.receiver));
        });
        flush();
        return voice;
    }
    // Follows the call's statistics samples until the one of read `last` has come (the
    // scripted report's read number comes back as the round trip), or for 20 s. Each
    // sample of a read goes to `read` with its number, one without goes to `unread`.
    // Returns the number of the last read seen.
    int follow_reads(
        int last, const std::function<void(int, const cc::room_media::Stats&)>& read,
        const std::function<void()>& unread = [] {}) {
        int last_read = 0;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (last_read < last && std::chrono::steady_clock::now() < until) {
            auto next = events.try_receive();
            if (!next) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const auto* session = std::get_if<cc::MediaSessionEvent>(&*next);
            const auto* stats = session ? std::get_if<cc::room_media::Stats>(&session->event) : nullptr;
            if (!stats) continue;
            if (!stats->sample.rtt_ms) {
                unread();
                continue;
            }
            last_read = static_cast<int>(std::lround(*stats->sample.rtt_ms));
            read(last_read, *stats);
        }
        return last_read;
    }
    std::uint64_t generation(std::uint64_t id) {
        std::lock_guard lock(engine->state->mutex);
        return engine->state->pairs.at(id).generation;
    }
    void hand_over(md::DirectVoiceCommand command) {
        engine->send(std::move(command));
        flush();
    }
    std::size_t lost(std::uint64_t id) { return relay->count("lost " + std::to_string(id)); }
    std::size_t connected(std::uint64_t id) { return relay->count("connected " + std::to_string(id)); }
    // The speaking reports sent since the last call: (identity, speaking).
    std::vector<std::pair<std::string, bool>> speaking_reports() {
        std::vector<std::pair<std::string, bool>> out;
        for (auto next = events.try_receive(); next; next = events.try_receive()) {
            const auto* session = std::get_if<cc::MediaSessionEvent>(&*next);
            if (!session) continue;
            if (const auto* s = std::get_if<cc::room_media::RemoteSpeaking>(&session->event)) {
                EXPECT_EQ(session->generation, 5u);
                out.emplace_back(s->identity, s->speaking);
            }
        }
        return out;
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    std::shared_ptr<wb::testing::BusyFactory> fake = std::make_shared<wb::testing::BusyFactory>();
    wb::PeerConnectionFactory factory{fake};
    std::shared_ptr<DirectNotes> relay = std::make_shared<DirectNotes>();
    std::pair<cc::MediaEventSender, oru::base::ChannelReceiver<cc::MediaEvent>> channel =
        oru::base::make_channel<cc::MediaEvent>();
    cc::MediaEventSender& events_sender = channel.first;
    oru::base::ChannelReceiver<cc::MediaEvent>& events = channel.second;
    std::shared_ptr<md::DirectVoiceEngine> engine;
    std::map<std::uint64_t, std::shared_ptr<wb::testing::BusyConnection>> connections;
};

// A connection deadline fails only the attempt that armed it, and only while that
// attempt has not connected.
TEST_F(Pairs, AConnectTimeoutFailsOnlyItsOwnAttemptWhileItIsNotConnected) {
    start(never_due());
    struct Case {
        const char* what;
        bool connected_first;
        bool restarted;
        bool timeout_of_first_attempt;
        std::size_t lost;
    };
    const std::vector<Case> cases{
        {"its attempt never connected", false, false, true, 1},
        {"its attempt connected", true, false, true, 0},
        {"a restart began a new attempt since", false, true, true, 0},
        {"a connected pair's restart began a new attempt since", true, true, true, 0},
        {"the restart's own deadline, not connected", true, true, false, 1},
    };
    std::uint64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        offer(id, "2");
        const auto first = generation(id);
        if (c.connected_first) report(id, wb::PeerConnectionState::Connected);
        if (c.restarted) {
            md::direct_voice_restart_ice(*engine, id);
            flush();
            ASSERT_EQ(relay->count("offer " + std::to_string(id)), 2u);
            ASSERT_NE(generation(id), first);
        }
        hand_over(md::detail::cmd::ConnectTimeout{id, c.timeout_of_first_attempt ? first : generation(id)});
        EXPECT_EQ(lost(id), c.lost);
    }
}

// After the grace a pair still disconnected (or failed) is reported lost; one that
// connected again, or whose restart began a new attempt meanwhile, is left alone.
TEST_F(Pairs, TheDisconnectCheckFailsAPairThatDidNotRecoverWithinItsAttempt) {
    start(never_due());
    struct Case {
        const char* what;
        std::optional<wb::PeerConnectionState> then;
        bool restarted;
        bool check_of_first_attempt;
        std::size_t lost;
    };
    const std::vector<Case> cases{
        {"still disconnected", std::nullopt, false, true, 1},
        {"connected again", wb::PeerConnectionState::Connected, false, true, 0},
        {"a restart began a new attempt", std::nullopt, true, true, 0},
        {"the restart's own check, still disconnected", std::nullopt, true, false, 1},
    };
    std::uint64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        offer(id, "2");
        report(id, wb::PeerConnectionState::Connected);
        report(id, wb::PeerConnectionState::Disconnected);
        const auto first = generation(id);
        if (c.then) report(id, *c.then);
        if (c.restarted) {
            md::direct_voice_restart_ice(*engine, id);
            flush();
        }
        hand_over(md::detail::cmd::DisconnectCheck{id, c.check_of_first_attempt ? first : generation(id)});
        EXPECT_EQ(lost(id), c.lost);
    }
}

// The timers themselves: the deadline and the grace fail a pair once they have run
// out, not before; and after an ICE restart's answer the re-check reports the pair,
// whose connection stayed connected, connected again.
TEST_F(Pairs, TheDeadlineTheGraceAndTheRecheckActWhenTheirTimeComes) {
    md::DirectVoiceTimings timings;
    timings.connect_deadline = 1000ms;
    timings.disconnect_grace = 250ms;
    timings.connected_recheck = 50ms;
    start(timings);

    auto began = std::chrono::steady_clock::now();
    offer(1, "2");
    ASSERT_TRUE(relay->wait_for("lost 1", 10s)) << "the deadline never failed the pair";
    EXPECT_GE(std::chrono::steady_clock::now() - began, timings.connect_deadline);

    offer(2, "3");
    report(2, wb::PeerConnectionState::Connected);
    began = std::chrono::steady_clock::now();
    report(2, wb::PeerConnectionState::Disconnected);
    ASSERT_TRUE(relay->wait_for("lost 2", 10s)) << "the grace never failed the pair";
    EXPECT_GE(std::chrono::steady_clock::now() - began, timings.disconnect_grace);
    EXPECT_EQ(lost(2), 1u);

    offer(3, "4");
    report(3, wb::PeerConnectionState::Connected);
    ASSERT_EQ(connected(3), 1u);
    md::direct_voice_restart_ice(*engine, 3);
    md::direct_voice_remote_answer(*engine, 3, kAnswer);
    flush();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         connected(3) < 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(connected(3), 2u) << "the restarted pair was not reported connected again";
    flush();
    EXPECT_EQ(lost(3), 0u);
}

// Volumes (kept within 0..2), hearing and silencing reach every pair at once: through
// the mixer's gain of a known SSRC, or else as the track's own volume of at most 1.
TEST_F(Pairs, VolumesHearingAndSilencingReachEveryPair) {
    start(never_due());
    offer(41, "2");
    offer(42, "3");
    const auto with_ssrc = remote_voice(41, 9041);
    const auto without_ssrc = remote_voice(42, std::nullopt);
    // Under a master gain of a quarter the mixer's factor shows a pair's own gain up to 4.
    wb::set_global_playout_gain(0.25F);
    struct Restore {
        ~Restore() { wb::set_global_playout_gain(1.0F); }
    } restore;
    const auto pair_gain = [] { return wb::effective_playout_gain(9041) / 0.25F; };
    EXPECT_FLOAT_EQ(pair_gain(), 1.0F);
    EXPECT_EQ(without_ssrc.track->volume(), 1.0);

    struct Step {
        const char* what;
        std::function<void()> apply;
        float gain_of_2;
        double track_volume_of_3;
    };
    const std::vector<Step> steps{
        {"2 far too loud, 3 at a half",
         [&] {
             md::direct_voice_set_volume(*engine, "2", 3.5);
             md::direct_voice_set_volume(*engine, "3", 0.5);
         },
         2.0F, 0.5},
        {"3 louder than its track can play", [&] { md::direct_voice_set_volume(*engine, "3", 1.8); }, 2.0F, 1.0},
        {"2 below nothing", [&] { md::direct_voice_set_volume(*engine, "2", -1.0); }, 0.0F, 1.0},
        {"2 at one and a half", [&] { md::direct_voice_set_volume(*engine, "2", 1.5); }, 1.5F, 1.0},
        {"hearing off", [&] { md::direct_voice_set_audibility(*engine, {}, true, false); }, 0.0F, 0.0},
        {"hearing on again", [&] { md::direct_voice_set_audibility(*engine, {}, true, true); }, 1.5F, 1.0},
        {"3 silenced", [&] { md::direct_voice_set_audibility(*engine, {"3"}, true, true); }, 1.5F, 0.0},
        {"a name that only starts like 2's silenced",
         [&] { md::direct_voice_set_audibility(*engine, {"2 "}, true, true); }, 1.5F, 1.0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.apply();
        EXPECT_FLOAT_EQ(pair_gain(), s.gain_of_2);
        EXPECT_EQ(without_ssrc.track->volume(), s.track_volume_of_3);
    }
    // The pair with a known SSRC plays through the mixer's gain alone.
    EXPECT_EQ(with_ssrc.track->volume(), std::nullopt);
}

// In the stable mode a pair's receiver keeps at least 80 ms of audio; the other modes
// leave the library its own delay. A change of mode reaches the pairs already there.
TEST_F(Pairs, TheStableJitterModeGivesEveryReceiverItsMinimumDelay) {
    start(never_due(), 2);
    offer(51, "2");
    const auto first = remote_voice(51, 9051);
    EXPECT_EQ(first.receiver->delay(), std::make_pair(std::optional<double>(0.08), 1));

    struct Step {
        std::uint8_t mode;
        std::optional<double> delay;
    };
    int set = 1;
    for (const auto& s : std::vector<Step>{{0, std::nullopt}, {2, 0.08}, {1, std::nullopt}}) {
        SCOPED_TRACE(static_cast<int>(s.mode));
        md::apply_jitter_mode_direct(*engine, s.mode);
        fake->thread->flush();
        EXPECT_EQ(first.receiver->delay(), std::make_pair(s.delay, ++set));
    }
    // A pair that begins in the mode now in force takes no minimum.
    offer(52, "3");
    const auto second = remote_voice(52, 9052);
    EXPECT_EQ(second.receiver->delay(), std::make_pair(std::optional<double>(), 1));
}

std::vector<std::int16_t> frame(std::int16_t level) { return std::vector<std::int16_t>(480, level); }

// A peer's loud audio is reported once; silenced it turns quiet after 300 ms of frames
// and is not reported speaking while it stays silenced; its pair released, it is
// reported quiet, and its old audio reports nothing more.
TEST_F(Pairs, APairsPeerIsReportedSpeakingAndQuietAsItsAudioAndSilencingSay) {
    start(never_due());
    offer(61, "2");
    const auto voice = remote_voice(61, 9061);
    auto sink = voice.track->sink();
    ASSERT_TRUE(sink) << "no one listens to the peer's audio";
    const auto loud = frame(3000);
    const auto quiet = frame(0);
    const auto feed = [&](const std::vector<std::int16_t>& samples, int frames) {
        for (int i = 0; i < frames; ++i) sink->on_data(samples.data(), 48000, 1, 480);
    };
    using Reports = std::vector<std::pair<std::string, bool>>;

    feed(quiet, 50);
    EXPECT_EQ(speaking_reports(), Reports{}) << "a peer that was never loud was reported";
    feed(loud, 2);
    EXPECT_EQ(speaking_reports(), (Reports{{"2", true}}));

    md::direct_voice_set_audibility(*engine, {"2"}, true, true);
    feed(loud, 29);
    EXPECT_EQ(speaking_reports(), Reports{}) << "quiet before 300 ms of silenced audio";
    feed(loud, 1);
    EXPECT_EQ(speaking_reports(), (Reports{{"2", false}}));
    feed(loud, 50);
    EXPECT_EQ(speaking_reports(), Reports{}) << "a silenced peer was reported speaking";

    md::direct_voice_set_audibility(*engine, {}, true, true);
    feed(loud, 1);
    EXPECT_EQ(speaking_reports(), (Reports{{"2", true}}));

    md::direct_voice_remove_pair(*engine, 61);
    flush();
    EXPECT_EQ(speaking_reports(), (Reports{{"2", false}})) << "the released pair's peer stays marked speaking";
    EXPECT_TRUE(voice.track->sink_removed());
    feed(quiet, 40);
    feed(loud, 5);
    EXPECT_EQ(speaking_reports(), Reports{});
}

// A pair whose read fails once leaves its counters as they were: the next good read
// measures its growth over the time since those counters, not over one tick, and the
// pair's rates stay what they are. The read number comes back as the round trip.
TEST_F(Pairs, APairWhoseReadFailsOnceKeepsItsRatesInTheSampleAfter) {
    using oru::testing::GrowingReport;
    start(never_due());
    auto connection = offer(71, "2");
    auto report = std::make_shared<GrowingReport>(std::set<int>{3});
    connection->thread->call([&] { connection->stats_report = [report] { return report->next(); }; });
    const float pair_kbps = GrowingReport::kPairBytesPerSecond * 8 / 1000.0F;
    bool skipped = false;
    const int last_read = follow_reads(
        6,
        [&](int read, const cc::room_media::Stats& stats) {
            if (read < 2) return;  // the first read gives no rates
            EXPECT_GT(stats.sample.out_kbps, 0.7F * pair_kbps) << "read " << read;
            EXPECT_LT(stats.sample.out_kbps, 1.4F * pair_kbps) << "read " << read;
        },
        // The pair's read failed, or came before the stand-in was told what to answer.
        [&] { skipped = skipped || report->reads() >= 3; });
    EXPECT_GE(last_read, 6) << "the samples never passed the failed read";
    EXPECT_TRUE(skipped) << "no sample went without the pair";
}

// A pair whose 4th read answers only after 1.7 s, within the reader's bound: its
// growth is measured over the time up to its answer, not from the tick it was asked
// at, and the tick after it comes a period later rather than at once.
TEST_F(Pairs, ASlowReadAndTheLateTickAfterItKeepThePairsRate) {
    using oru::testing::GrowingReport;
    start(never_due());
    auto connection = offer(72, "2");
    auto report = std::make_shared<GrowingReport>(std::set<int>{});
    report->slow({4}, 1700ms);
    connection->thread->call([&] { connection->stats_report = [report] { return report->next(); }; });
    const float pair_kbps = GrowingReport::kPairBytesPerSecond * 8 / 1000.0F;
    std::map<int, std::chrono::steady_clock::time_point> arrived;
    // A sample without a read came before the stand-in was told what to answer.
    const int last_read = follow_reads(7, [&](int read, const cc::room_media::Stats& stats) {
        arrived[read] = std::chrono::steady_clock::now();
        if (read < 2) return;  // the first read gives no rates
        EXPECT_GT(stats.sample.out_kbps, 0.7F * pair_kbps) << "read " << read;
        EXPECT_LT(stats.sample.out_kbps, 1.4F * pair_kbps) << "read " << read;
    });
    ASSERT_GE(last_read, 7) << "the samples never passed the slow read";
    ASSERT_TRUE(arrived.contains(4) && arrived.contains(5));
    EXPECT_GT(arrived[5] - arrived[4], 600ms) << "the tick after the slow read came at once";
}

// A tick the runtime holds up by 0.6 s moves the schedule: the tick after it comes one
// period later, not at the time first planned 0.4 s on.
TEST_F(Pairs, ALateTickMovesTheScheduleToOnePeriodAfterIt) {
    using oru::testing::GrowingReport;
    start(never_due());
    auto connection = offer(72, "2");
    auto report = std::make_shared<GrowingReport>(std::set<int>{});
    connection->thread->call([&] { connection->stats_report = [report] { return report->next(); }; });
    std::map<int, std::chrono::steady_clock::time_point> arrived;
    bool held = false;
    const int last_read = follow_reads(6, [&](int read, const cc::room_media::Stats&) {
        arrived[read] = std::chrono::steady_clock::now();
        if (read == 3 && !held) {
            // From 0.3 s to 1.6 s after this tick the runtime is busy: the next one,
            // due at 1 s, fires 0.6 s late.
            held = true;
            std::this_thread::sleep_for(300ms);
            asio::post(io, [] { std::this_thread::sleep_for(1300ms); });
        }
    });
    ASSERT_GE(last_read, 6) << "the samples stopped";
    ASSERT_TRUE(arrived.contains(3) && arrived.contains(4) && arrived.contains(5));
    EXPECT_GT(arrived[4] - arrived[3], 1400ms) << "the held tick was not late";
    EXPECT_GT(arrived[5] - arrived[4], 850ms) << "the tick after the late one kept the old schedule";
    EXPECT_LT(arrived[5] - arrived[4], 1300ms);
}

}  // namespace

namespace {

// A share session's connection whose report the test scripts; with none, the library
// keeps every question and never answers.
struct SessionConnection final : wb::testing::IdlePeerConnection {
    explicit SessionConnection(std::shared_ptr<oru::testing::GrowingReport> report) : report(std::move(report)) {}
    void get_stats(StatsDone done) override {
        ++calls;
        if (report) {
            done(report->next());
            return;
        }
        std::lock_guard lock(mutex);
        kept.push_back(std::move(done));
    }
    const std::shared_ptr<oru::testing::GrowingReport> report;
    std::atomic<int> calls = 0;
    std::mutex mutex;
    std::vector<StatsDone> kept;
};

// The peer-to-peer engine's sessions as the call's statistics read them.
struct Sessions final : md::StreamAudioOutput {
    std::vector<oru::media_engine::voice::ShareViewerConnection> viewer_connections() override {
        std::lock_guard lock(mutex);
        return sessions;
    }
    bool has_share() override { return true; }
    std::vector<wb::PeerConnection> stream_connections() override { return {}; }
    void set(std::vector<oru::media_engine::voice::ShareViewerConnection> now) {
        std::lock_guard lock(mutex);
        sessions = std::move(now);
    }
    std::mutex mutex;
    std::vector<oru::media_engine::voice::ShareViewerConnection> sessions;
};

oru::media_engine::voice::ShareViewerConnection session(std::uint64_t id, std::shared_ptr<SessionConnection> fake,
                                                        std::optional<std::string> sharer,
                                                        std::optional<std::string> track) {
    return {id, wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(), std::move(fake)), std::move(sharer),
            std::move(track)};
}

// The next statistics sample of the call, within `bound`.
std::optional<cc::room_media::Stats> next_sample(oru::base::ChannelReceiver<cc::MediaEvent>& events,
                                                 std::chrono::milliseconds bound = 5s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        auto next = events.try_receive();
        if (!next) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        const auto* event = std::get_if<cc::MediaSessionEvent>(&*next);
        if (const auto* stats = event ? std::get_if<cc::room_media::Stats>(&event->event) : nullptr) return *stats;
    }
    return std::nullopt;
}

// Each share session is measured for itself. A watched share whose 3rd and 4th reads
// fail is left out of those samples alone: our share (its read number as the frame
// width) is in every sample, and the rates stay those of the sessions read.
TEST_F(Pairs, AShareSessionWhoseReadFailsLeavesTheOthersShareInTheSample) {
    using oru::testing::GrowingReport;
    start(never_due());
    auto sessions = std::make_shared<Sessions>();
    sessions->set(
        {session(8, std::make_shared<SessionConnection>(std::make_shared<GrowingReport>(std::set<int>{}, "video-to-8")),
                 std::nullopt, "video-to-8"),
         session(7, std::make_shared<SessionConnection>(std::make_shared<GrowingReport>(std::set<int>{3, 4})), "sharer",
                 std::nullopt)});
    md::set_direct_stream_engine(*engine, sessions);
    const float pair_kbps = GrowingReport::kPairBytesPerSecond * 8 / 1000.0F;
    std::set<std::uint32_t> reads_seen;
    std::uint32_t read = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (read < 7 && std::chrono::steady_clock::now() < until) {
        const auto next = next_sample(events);
        ASSERT_TRUE(next) << "the samples stopped";
        if (!next->sample.share_out) continue;
        read = next->sample.share_out->width;
        reads_seen.insert(read);
        if (read < 2) continue;  // the first read gives no rates
        const float expected = (read == 3 || read == 4) ? pair_kbps : 2 * pair_kbps;
        EXPECT_GT(next->sample.out_kbps, 0.7F * expected) << "read " << read;
        EXPECT_LT(next->sample.out_kbps, 1.4F * expected) << "read " << read;
        EXPECT_EQ(next->sample.share_out->direct_viewers, std::optional<std::uint32_t>(1)) << "read " << read;
    }
    for (std::uint32_t k = 2; k <= 7; ++k)
        EXPECT_TRUE(reads_seen.contains(k)) << "the sample of our share's read " << k << " lacked our share";
}

// A session that joins with a long history adds only its growth from its first report
// on, and the sample after one left keeps the staying session's rate.
TEST_F(Pairs, AShareSessionJoiningWithAHistoryOrLeavingKeepsTheOthersRate) {
    using oru::testing::GrowingReport;
    start(never_due());
    const auto staying =
        session(8, std::make_shared<SessionConnection>(std::make_shared<GrowingReport>(std::set<int>{}, "video-to-8")),
                std::nullopt, "video-to-8");
    const auto coming =
        session(7, std::make_shared<SessionConnection>(std::make_shared<GrowingReport>(std::set<int>{})), "sharer",
                std::nullopt);
    auto sessions = std::make_shared<Sessions>();
    sessions->set({staying});
    md::set_direct_stream_engine(*engine, sessions);
    const float pair_kbps = GrowingReport::kPairBytesPerSecond * 8 / 1000.0F;
    const auto through = [&](const char* phase, std::uint32_t until_read, float lowest, float highest) {
        std::uint32_t read = 0;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (read < until_read && std::chrono::steady_clock::now() < until) {
            const auto next = next_sample(events);
            ASSERT_TRUE(next) << phase << ": the samples stopped";
            if (!next->sample.share_out) continue;
            read = next->sample.share_out->width;
            if (read < 2) continue;
            EXPECT_GT(next->sample.out_kbps, lowest) << phase << ", read " << read;
            EXPECT_LT(next->sample.out_kbps, highest) << phase << ", read " << read;
        }
        ASSERT_GE(read, until_read) << phase << ": too few samples";
    };
    through("one session", 3, 0.7F * pair_kbps, 1.4F * pair_kbps);
    sessions->set({staying, coming});
    through("a session joined", 6, 0.7F * pair_kbps, 2.8F * pair_kbps);
    sessions->set({staying});
    through("the session left", 9, 0.7F * pair_kbps, 2.8F * pair_kbps);
}

// A share session whose library never answers is asked once, not once more every
// sample, and holds up nobody else: our share goes on in the samples, and two pairs
// whose every report is refused each get their first warning written.
TEST_F(Pairs, AStalledSessionIsAskedOnceAndEachFailingConnectionIsTold) {
    using oru::testing::GrowingReport;
    auto logger = oru::base::logger("media_engine::direct_voice");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    start(never_due());
    for (std::uint64_t id : {71u, 72u}) {
        auto connection = offer(id, "peer" + std::to_string(id));
        connection->thread->call([&] { connection->stats_report = [] { return std::string("not a report"); }; });
    }
    auto stalled = std::make_shared<SessionConnection>(nullptr);
    auto sessions = std::make_shared<Sessions>();
    sessions->set(
        {session(8, std::make_shared<SessionConnection>(std::make_shared<GrowingReport>(std::set<int>{}, "video-to-8")),
                 std::nullopt, "video-to-8"),
         session(9, stalled, "sharer", std::nullopt)});
    md::set_direct_stream_engine(*engine, sessions);
    // Past two of the reader's bounds, with the samples coming all along.
    const auto start_time = std::chrono::steady_clock::now();
    const auto through = start_time + 2 * oru::media_engine::voice::stats_read_bound + 3s;
    int shared_samples = 0;
    while (std::chrono::steady_clock::now() < through) {
        const auto next = next_sample(events, oru::media_engine::voice::stats_read_bound + 3s);
        ASSERT_TRUE(next) << "the samples stopped";
        if (next->sample.share_out) ++shared_samples;
    }
    EXPECT_EQ(stalled->calls, 1) << "the stalled session was asked again behind its kept question";
    EXPECT_GE(shared_samples, 5) << "our share left the samples while the other session stalled";
    std::erase(logger->sinks(), sink);
    const auto lines = sink->last_formatted();
    const auto warned = [&](const std::string& what) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("warning direct voice: statistics of " + what + " skipped: ", 0) == 0;
        });
    };
    EXPECT_TRUE(warned("pair 71"));
    EXPECT_TRUE(warned("pair 72")) << "one pair's warning held back the other's first";
    EXPECT_TRUE(warned("viewer 9"));
}

// The sessions of one sample are read together: two whose library never answers hold
// the samples up for one bound, not one each, and each is asked once.
TEST_F(Pairs, StalledSessionsAreAskedOnceAndTogether) {
    using oru::testing::GrowingReport;
    namespace mv = oru::media_engine::voice;
    start(never_due());
    auto stalled = std::make_shared<SessionConnection>(nullptr);
    auto also_stalled = std::make_shared<SessionConnection>(nullptr);
    auto sessions = std::make_shared<Sessions>();
    sessions->set(
        {session(8, std::make_shared<SessionConnection>(std::make_shared<GrowingReport>(std::set<int>{}, "video-to-8")),
                 std::nullopt, "video-to-8"),
         session(9, stalled, "sharer", std::nullopt), session(10, also_stalled, "sharer", std::nullopt)});
    md::set_direct_stream_engine(*engine, sessions);
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    const auto through = last + mv::stats_read_bound + 2s;
    while (std::chrono::steady_clock::now() < through) {
        const auto next = next_sample(events, 2 * mv::stats_read_bound + 3s);
        ASSERT_TRUE(next) << "the samples stopped";
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - last);
        last = now;
    }
    EXPECT_LT(longest, 2 * mv::stats_read_bound - 500ms) << "the stalled sessions were read one after the other";
    EXPECT_EQ(stalled->calls, 1);
    EXPECT_EQ(also_stalled->calls, 1);
}

}  // namespace

// The voice session's rules: connection health and its reports, which drops are
// joined again and which failures retried, stored audio settings, this device's
// connection ids, the room's events (old connections dropped, speaking, reconnecting)
// and a leave that a stuck room cannot hold.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "../../base/tests/log_capture.hpp"
#include "client_support.hpp"
#include "raw_server.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "media_state.hpp"
#include "voice_fakes.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;
using oru::test::ClientHarness;
using namespace std::chrono_literals;
using Grade = cc::VoiceHealthGrade;

namespace {

using Clock = cc::StatsWindow::Clock;

// Whether `ready` holds within 10 s, asked every 20 ms (`poke` runs before each wait).
bool wait_until(const std::function<bool()>& ready, const std::function<void()>& poke = {}) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (poke) poke();
        std::this_thread::sleep_for(20ms);  // polling, bounded by `until`
    }
    return true;
}

TEST(VoiceHealth, ASampleIsGradedByItsWorstNumber) {
    struct Case {
        float rtt, loss;
        Grade grade;
    } cases[] = {{300, 0, Grade::fair}, {301, 0, Grade::poor},  {150, 0, Grade::good}, {151, 0, Grade::fair},
                 {10, 5, Grade::good},  {10, 5.5, Grade::fair}, {10, 12, Grade::fair}, {10, 12.1F, Grade::poor}};
    for (const auto& c : cases) {
        cc::StatsWindow w;
        grade_voice_health(w, c.rtt, c.loss, Clock::now());
        ASSERT_EQ(w.health_history.size(), 1u);
        EXPECT_EQ(w.health_history.back().second, c.grade) << c.rtt << " ms, " << c.loss << " %";
        EXPECT_EQ(w.health, Grade::good) << "one sample never moves the health";
    }
}

TEST(VoiceHealth, WorseningNeedsSevenOfTenAndRecoveryOnlyBetterGrades) {
    const auto t0 = Clock::now();
    auto run = [&](int poor_count) {
        cc::StatsWindow w;
        for (int i = 0; i < 10; ++i) grade_voice_health(w, i < poor_count ? 400 : 10, 0, t0 + std::chrono::seconds(i));
        return w;
    };
    EXPECT_EQ(run(7).health, Grade::poor);
    EXPECT_NE(run(6).health, Grade::poor);

    auto w = run(10);
    ASSERT_EQ(w.health, Grade::poor);
    // Five seconds of good and one fair: back to fair, the worst of them.
    for (int i = 10; i < 16; ++i) grade_voice_health(w, i == 12 ? 200 : 10, 0, t0 + std::chrono::seconds(i));
    EXPECT_EQ(w.health, Grade::fair);
    for (int i = 16; i < 23; ++i) grade_voice_health(w, 10, 0, t0 + std::chrono::seconds(i));
    EXPECT_EQ(w.health, Grade::good);
}

TEST(VoiceHealth, ShortHistoryNeverWorsens) {
    cc::StatsWindow w;
    const auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) grade_voice_health(w, 500, 50, t0 + std::chrono::seconds(i));
    EXPECT_FALSE(cc::history_covers(w, t0 + 4s, 10s));
    EXPECT_EQ(w.health, Grade::good);
}

TEST(VoiceHealth, TheHistoryCoversAWindowWhenItsOldestReachableGradeIsOldEnough) {
    struct Case {
        std::vector<int> ages;  // seconds before now, oldest first
        bool covers;
    } cases[] = {
        {{9, 5, 1}, true},       // 9 + 2 reaches 10
        {{7, 5, 1}, false},      // 7 + 2 does not
        {{13, 7, 5, 1}, false},  // 13 lies past the limit of 12 and is not counted
        {{13, 9, 1}, true},
        {{12, 1}, true},  // exactly at the limit is within it
        {{1}, false},     // one grade covers nothing
        {{}, false},
    };
    const auto now = Clock::now();
    for (const auto& c : cases) {
        cc::StatsWindow w;
        for (int a : c.ages) w.health_history.emplace_back(now - std::chrono::seconds(a), Grade::good);
        EXPECT_EQ(cc::history_covers(w, now, 10s), c.covers) << ::testing::PrintToString(c.ages);
    }
}

TEST(VoiceStatsReports, TheFirstSampleReportsThenOneEveryFourAndAHalfSeconds) {
    cc::StatsWindow w;
    const auto t0 = Clock::now();
    auto first = cc::aggregate_voice_stats(w, 7, {std::nullopt, 1, 2, 3}, t0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->rtt_ms) << "no sample had a round-trip time";
    EXPECT_EQ(cc::voice_stats_report_body(*first, std::nullopt),
              R"({"rttMs":null,"lossInPct":1.0,"lossOutPct":2.0,"jitterMs":3.0,"health":"good"})");
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(cc::aggregate_voice_stats(w, 7, {20.0F, 0, 0, 0}, t0 + std::chrono::seconds(i)));
    auto second = cc::aggregate_voice_stats(w, 7, {40.0F, 4, 0, 0}, t0 + 4500ms);
    ASSERT_TRUE(second);
    EXPECT_DOUBLE_EQ(*second->rtt_ms, 25.0);  // the mean of those that had one
    EXPECT_DOUBLE_EQ(second->loss_in_pct, 1.0);
    EXPECT_EQ(cc::voice_stats_report_body(*second, Snowflake{42}).substr(0, 10), R"({"rttMs":2)");
    EXPECT_NE(cc::voice_stats_report_body(*second, Snowflake{42}).find(R"("connectionId":"42")"), std::string::npos);
    // A refusal stops reports until the next connection.
    w.reporting_stopped = true;
    EXPECT_FALSE(cc::aggregate_voice_stats(w, 7, {20.0F, 0, 0, 0}, t0 + 20s));
    EXPECT_TRUE(cc::aggregate_voice_stats(w, 8, {20.0F, 0, 0, 0}, t0 + 21s));
}

m::StreamInStats stream_in(std::string key) {
    m::StreamInStats in;
    in.stream_key = std::move(key);
    in.fps = 29.94F;
    in.width = 1280;
    in.height = 720;
    in.kbps = 1499.6F;
    in.loss_pct = 0.3F;
    in.dropped = 3;
    in.freezes = 1;
    in.freeze_ms = 120.4F;
    in.jitter_ms = 7.6F;
    in.buffer_ms = 40;
    return in;
}

cc::StreamUserLookup users(std::map<std::string, std::uint64_t> table) {
    return [table = std::move(table)](std::string_view key) -> std::optional<Snowflake> {
        auto it = table.find(std::string(key));
        if (it == table.end()) return std::nullopt;
        return Snowflake{it->second};
    };
}

// A watched stream's picture, received under a statistics key (empty: none known).
class KeyedWatch final : public cc::FrameSource {
public:
    explicit KeyedWatch(std::string key) : key_(std::move(key)) {}
    std::string stream_key() const override { return key_; }

private:
    std::string key_;
};

TEST(VoiceStatsLog, WatchedStreamsNameTheirSharerByTheKeyTheirPictureArrivesUnder) {
    std::map<Snowflake, std::shared_ptr<cc::FrameSource>> watched{
        {Snowflake{7}, std::make_shared<KeyedWatch>("TR_seven")},
        {Snowflake{8}, std::make_shared<KeyedWatch>("")},  // a watch that knows no key names nothing
        {Snowflake{9}, nullptr},
        {Snowflake{10}, std::make_shared<KeyedWatch>("TR_ten")},
    };
    m::VoiceStatsSample sample;
    // the sharers' streams and a received camera, in the sample's order (by rate)
    sample.streams_in = {stream_in("TR_ten"), stream_in("TR_camera"), stream_in("TR_seven"), stream_in("")};
    cc::attribute_streams(sample, cc::watched_stream_users(watched));
    EXPECT_EQ(sample.streams_in[0].user_id, "10");
    EXPECT_FALSE(sample.streams_in[1].user_id);
    EXPECT_EQ(sample.streams_in[2].user_id, "7");
    EXPECT_FALSE(sample.streams_in[3].user_id);
    EXPECT_FALSE(cc::watched_stream_users({})("TR_seven"));
}

TEST(VoiceStatsLog, StreamsAreNamedByTheirWatchOrCameraElseAQuestionMark) {
    m::VoiceStatsSample sample;
    sample.streams_in = {stream_in("TR_watched"), stream_in("TR_camera"), stream_in("TR_other")};
    sample.streams_in[2].user_id = "stale";  // an earlier name is not kept
    cc::attribute_streams(sample, users({{"TR_watched", 7}}));
    EXPECT_EQ(sample.streams_in[0].user_id, "7");
    EXPECT_FALSE(sample.streams_in[1].user_id);
    EXPECT_FALSE(sample.streams_in[2].user_id);

    std::atomic<std::uint32_t> counter{0};
    auto lines = cc::stats_log_lines(sample, users({{"TR_camera", 9}, {"TR_watched", 8}}), counter);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "stream in 7: 29.9 fps, 1280x720, 1500 kbps, loss 0.3 %, 3 dropped, 1 freezes (120 ms), jitter 8 ms, "
              "buffer 40 ms");
    EXPECT_TRUE(lines[1].starts_with("stream in 9 (camera): ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("stream in ?: ")) << lines[2];
}

TEST(VoiceStatsLog, EveryThirtiethCandidateIsLoggedAndAQuietSampleStartsAgain) {
    m::VoiceStatsSample share;
    share.rtt_ms = 30;
    share.loss_out_pct = 1.3F;
    share.share_out = m::ShareOutStats{.fps = 30,
                                       .encoded_fps = 29.5F,
                                       .width = 1920,
                                       .height = 1080,
                                       .kbps = 2500.4F,
                                       .target_kbps = 3000,
                                       .limitation = "bandwidth",
                                       .encoder = "libvpx",
                                       .huge_frames = 2,
                                       .nacks = 4,
                                       .plis = 1,
                                       .layers = 3};
    share.streams_in = {stream_in("TR_a")};
    std::atomic<std::uint32_t> counter{0};
    auto first = cc::stats_log_lines(share, {}, counter);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0],
              "share out: 30.0 fps sent, 29.5 encoded, 1920x1080, 3 layer(s), 2500/3000 kbps, limited by bandwidth, "
              "encoder libvpx, 2 huge frames, 4 nacks, 1 plis, rtt Some(30.0) ms, loss 1.3 %");
    EXPECT_TRUE(first[1].starts_with("stream in ?: "));
    for (int i = 1; i < 30; ++i) EXPECT_TRUE(cc::stats_log_lines(share, {}, counter).empty()) << i;
    share.rtt_ms.reset();
    auto again = cc::stats_log_lines(share, {}, counter);
    ASSERT_FALSE(again.empty()) << "the 31st candidate is logged";
    EXPECT_NE(again[0].find("rtt None ms"), std::string::npos) << again[0];

    // Streams alone are candidates too; a sample with neither resets the count.
    m::VoiceStatsSample streams;
    streams.streams_in = {stream_in("TR_a")};
    EXPECT_TRUE(cc::stats_log_lines(streams, {}, counter).empty());
    EXPECT_TRUE(cc::stats_log_lines(m::VoiceStatsSample{}, {}, counter).empty());
    EXPECT_EQ(counter.load(), 0u);
    EXPECT_EQ(cc::stats_log_lines(streams, {}, counter).size(), 1u);
}

TEST(VoiceRejoin, TheReasonDecidesWhetherTheRoomIsJoinedAgain) {
    for (auto reason : {"RoomClosed", "RoomDeleted", "UserRejected", "ClientInitiated", "UserUnavailable",
                        "DuplicateIdentity", "ParticipantRemoved"})
        EXPECT_FALSE(cc::rejoin_allowed(reason)) << reason;
    for (auto reason : {"SignalClose", "DirectRoomLost", "UnknownReason", "roomclosed"})
        EXPECT_TRUE(cc::rejoin_allowed(reason)) << reason;
}

TEST(VoiceRejoin, OnlyFailuresThatMayMendAreRetried) {
    auto api = [](m::ApiError e) { return m::ClientError::from_api(std::move(e)); };
    auto unknown = [&](std::uint32_t code) { return api(m::ApiError::Unknown{code, "x"}); };
    struct Case {
        m::ClientError error;
        bool retried;
    } cases[] = {
        {m::ClientError::signed_out(), false},
        {m::ClientError::network("down"), true},
        {m::ClientError::timeout(), true},
        {m::ClientError::voice("voice connection failed: x"), true},
        {api(m::ApiError::RateLimited{100}), true},
        {api(m::ApiError::UploadsBusy{100}), true},
        {api(m::ApiError::Internal{}), true},
        {api(m::ApiError::OtherDeviceInRoom{m::VoiceDevice::mobile}), false},
        {api(m::ApiError::NotFound{}), false},
        {unknown(40850), true},
        {unknown(50200), true},
        {unknown(50304), false},
        {unknown(40900), false},
    };
    for (const auto& c : cases) EXPECT_EQ(cc::rejoin_retryable(c.error), c.retried) << m::client_error_text(c.error);
}

TEST(VoiceAudioSettings, StoredSettingsAreFiniteAndInRange) {
    m::AudioSettings s;
    s.input_gain = 10;
    s.output_volume = -1;
    s.effects_volume = std::nanf("");
    s.input_device = "";
    s.output_device = "pulse:speaker";
    s.gate = m::GateManual{-500};
    auto c = cc::clean_audio_settings(s);
    EXPECT_EQ(c.input_gain, 4.0F);
    EXPECT_EQ(c.output_volume, 0.0F);
    EXPECT_EQ(c.effects_volume, 0.6F);
    EXPECT_FALSE(c.input_device);
    EXPECT_EQ(c.output_device, "pulse:speaker");
    EXPECT_EQ(std::get<m::GateManual>(c.gate).threshold_db, -100.0F);
    s.gate = m::GateManual{20};
    s.input_gain = std::numeric_limits<float>::infinity();
    c = cc::clean_audio_settings(s);
    EXPECT_EQ(std::get<m::GateManual>(c.gate).threshold_db, 0.0F);
    EXPECT_EQ(c.input_gain, 1.0F);
}

TEST(VoiceConnectionIds, ThirtyTwoAreKeptOldestFirstWithoutDuplicates) {
    cc::VoiceSessionState s;
    for (std::uint64_t i = 1; i <= 32; ++i) s.record_connection_id(Snowflake{i});
    s.record_connection_id(Snowflake{5});
    EXPECT_EQ(s.own_connection_ids.size(), 32u);
    EXPECT_EQ(s.own_connection_ids.front(), 1u);
    s.record_connection_id(Snowflake{33});
    EXPECT_EQ(s.own_connection_ids.front(), 2u);
    EXPECT_TRUE(s.is_own_connection(33));
    EXPECT_FALSE(s.is_own_connection(1));
    EXPECT_EQ(s.connection_id, Snowflake{33});
}

TEST(VoiceChannelMemory, ThirtyTwoDistinctChannelsOldestFirst) {
    cc::VoiceSessionState s;
    const cc::GuildChannel first{Snowflake{1}, Snowflake{100}};
    cc::note_voice_channel(s, first);
    EXPECT_EQ(s.channel, first);
    for (std::uint64_t i = 101; i <= 131; ++i) cc::note_voice_channel(s, cc::GuildChannel{Snowflake{1}, Snowflake{i}});
    ASSERT_EQ(s.recent_voice_channels.size(), 32u);
    // A channel already remembered keeps its place.
    cc::note_voice_channel(s, first);
    EXPECT_EQ(s.recent_voice_channels.front(), Snowflake{100});
    EXPECT_EQ(s.recent_voice_channels.size(), 32u);
    // The 33rd distinct channel pushes out the oldest.
    cc::note_voice_channel(s, cc::GuildChannel{Snowflake{1}, Snowflake{132}});
    EXPECT_EQ(s.recent_voice_channels.front(), Snowflake{101});
    EXPECT_EQ(s.recent_voice_channels.back(), Snowflake{132});
    // None clears the current channel and leaves the memory as it is.
    cc::note_voice_channel(s, std::nullopt);
    EXPECT_FALSE(s.channel);
    EXPECT_EQ(s.recent_voice_channels.size(), 32u);
}

// A room whose close never finishes.
class StuckRoom final : public cc::RoomConnection {
public:
    explicit StuckRoom(std::shared_ptr<std::atomic<int>> closes) : closes_(std::move(closes)) {}
    asio::awaitable<std::expected<void, std::string>> close() override {
        ++*closes_;
        asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
        co_await forever.async_wait(asio::use_awaitable);
        co_return std::expected<void, std::string>{};
    }

private:
    std::shared_ptr<std::atomic<int>> closes_;
};

struct SessionHarness : ClientHarness {
    std::shared_ptr<cc::VoiceSession> session;
    explicit SessionHarness(std::shared_ptr<cc::VoiceSession> s, std::function<void(cc::ClientConfig&)> adjust = {})
        : ClientHarness(std::move(adjust), hooks_for(s)), session(std::move(s)) {
        sign_in("http://127.0.0.1:1", "t", oru::test::test_user(1, "me"));
    }
    static cc::ClientHooks hooks_for(const std::shared_ptr<cc::VoiceSession>& s) {
        cc::ClientHooks hooks;
        hooks.voice_backend = s;
        return hooks;
    }
    // Whether a leave, join, switch or rejoin is waiting its turn or holds the operation
    // lock. Asked after a turn of the strand: a task started before the call has run
    // its first step by then, and each of them registers its wait in that step.
    bool operation_under_way() {
        on_strand([] {});
        return on_strand([&] {
            return oru::test::preempting_waiting(*session) > 0 || !session->operation_lock().try_lock().has_value();
        });
    }
    // The events of a kind that come within the bound.
    std::vector<cc::ClientEvent> collect(cc::ClientEventKind kind, std::chrono::milliseconds bound = 300ms) {
        std::vector<cc::ClientEvent> out;
        while (auto e = wait_for(kind, bound)) out.push_back(*e);
        return out;
    }
    // What was emitted so far, of one kind (the operations emit before they complete).
    std::vector<cc::ClientEvent> emitted(cc::ClientEventKind kind) {
        while (auto e = events->try_receive()) pending.push_back(*e);
        std::vector<cc::ClientEvent> out;
        for (const auto& e : pending)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<cc::ClientEvent> pending;
    // Whether `done` holds, now or after one of the voice events that come within the
    // bound (what changes the session tells the page after it).
    bool until_voice(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
        if (done()) return true;
        while (wait_for(cc::ClientEventKind::voice, bound))
            if (done()) return true;
        return done();
    }
    void connected_in(Snowflake guild, Snowflake channel, std::uint64_t generation) {
        oru::test::on_client_strand(*client, [&] {
            oru::test::session_state(*session).channel = cc::GuildChannel{guild, channel};
            oru::test::session_state(*session).connection_state = m::VoiceConnectionState::connected;
            oru::test::session_state(*session).connection_generation = generation;
        });
    }
};

std::shared_ptr<cc::VoiceSession> bare_session(cc::VoiceSessionOptions options = {}) {
    return std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}, options);
}

// The voice owner's state lives on the client's strand: a reach from another thread
// (here the test's) ends the program naming the caller, before it can race; the same
// reach on the strand goes through.
TEST(VoiceOwnerStrandDeathTest, AReachFromAnotherThreadEndsTheProgramAndOneOnTheStrandDoesNot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Reach {
        std::string what;
        std::string caught_at;  // the source the report names
        std::function<void(SessionHarness&)> reach;
    };
    const std::vector<Reach> reaches = {
        {"the session's state", "voice_session_test.cpp",
         [](SessionHarness& h) { (void)oru::test::session_state(*h.session).channel; }},
        {"a room's event", "session_events.cpp",
         [](SessionHarness& h) {
             h.session->handle_session_event(h.client, {1, cc::room_media::Reconnecting{}});
         }},
        {"the client's voice records", "voice_session_test.cpp",
         [](SessionHarness& h) { (void)oru::test::media_state(*h.client).voice.away; }},
        {"the direct call", "voice_session_test.cpp",
         [](SessionHarness& h) { (void)oru::test::media_state(*h.client).direct_call.has_value(); }},
    };
    for (const auto& r : reaches) {
        SCOPED_TRACE(r.what);
        EXPECT_DEATH(
            {
                SessionHarness h(bare_session());
                r.reach(h);
            },
            "voice state reached off the client's strand at [^ ]*" + r.caught_at);
        SessionHarness h(bare_session());
        h.on_strand([&] { r.reach(h); });
    }
}

// A room that changes its path is joined again only while the session is in it, and
// only for a path change.
TEST(VoicePathChange, OnlyThePathChangeOfTheSessionsOwnChannelAsksForARejoin) {
    SessionHarness h(bare_session());
    const Snowflake guild{10}, channel{20};
    h.connected_in(guild, channel, 5);
    auto rejoin_asked = [&](m::VoiceResetReason reason, Snowflake in_channel) {
        return oru::test::on_client_strand(*h.client, [&] {
            cc::gateway::apply_dispatch(*h.client, h.client->generation_counter(),
                                        m::make_event<m::EventKind::voiceRoomReset>(
                                            m::VoiceRoomReset{guild, in_channel, m::VoicePath::direct, reason}));
            return std::exchange(oru::test::media_state(*h.client).path_rejoin, std::nullopt);
        });
    };
    EXPECT_FALSE(rejoin_asked(m::VoiceResetReason::other, channel));
    EXPECT_FALSE(rejoin_asked(m::VoiceResetReason::pathChanged, Snowflake{21}));
    auto asked = rejoin_asked(m::VoiceResetReason::pathChanged, channel);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->channel_id, channel);
}

// A session still connecting or reconnecting to the channel is not in it: only a join
// begun less than ten seconds ago makes a path change rejoin it.
TEST(VoicePathChange, ASessionNotYetConnectedCountsOnlyByItsJoinsStart) {
    using S = m::VoiceConnectionState;
    const Snowflake guild{10}, channel{20};
    struct Case {
        S state;
        std::chrono::seconds join_began_ago;
        bool rejoined;
    } cases[] = {{S::connecting, 11s, false}, {S::reconnecting, 30s, false}, {S::connecting, 9s, true}};
    for (const auto& c : cases) {
        SessionHarness h(bare_session());
        const auto asked = oru::test::on_client_strand(*h.client, [&] {
            auto& media = oru::test::media_state(*h.client);
            media.session.channel = cc::GuildChannel{guild, channel};
            media.session.connection_state = c.state;
            media.voice_join_attempt =
                cc::VoiceJoinAttempt{guild, channel, std::chrono::steady_clock::now() - c.join_began_ago};
            cc::gateway::apply_dispatch(*h.client, h.client->generation_counter(),
                                        m::make_event<m::EventKind::voiceRoomReset>(m::VoiceRoomReset{
                                            guild, channel, m::VoicePath::server, m::VoiceResetReason::pathChanged}));
            return media.path_rejoin;
        });
        EXPECT_EQ(asked.has_value(), c.rejoined)
            << "state " << static_cast<int>(c.state) << ", begun " << c.join_began_ago.count();
    }
}

TEST(VoiceRoomEvents, EventsOfAnEarlierConnectionChangeNothing) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    oru::test::on_client_strand(*h.client, [&] {
        return h.session->handle_session_event(h.client, {4, cc::room_media::Reconnecting{}});
    });
    oru::test::on_client_strand(*h.client, [&] {
        return h.session->handle_session_event(h.client, {4, cc::room_media::RemoteSpeaking{"7", true}});
    });
    // The room's events are handled on the strand as they come, starting nothing: what
    // they tell the page is told by the time the call returns.
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::voice).empty());
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::speaking).empty());
    EXPECT_EQ(
        oru::test::on_client_strand(*h.client, [&] { return oru::test::session_state(*h.session).connection_state; }),
        m::VoiceConnectionState::connected);
}

TEST(VoiceRoomEvents, ReconnectingKeepsItsFirstMomentAndReconnectedClearsIt) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    oru::test::on_client_strand(*h.client, [&] {
        return h.session->handle_session_event(h.client, {5, cc::room_media::Reconnecting{}});
    });
    const auto first =
        oru::test::on_client_strand(*h.client, [&] { return oru::test::session_state(*h.session).reconnecting_since; });
    ASSERT_TRUE(first);
    oru::test::on_client_strand(*h.client, [&] {
        return h.session->handle_session_event(h.client, {5, cc::room_media::Reconnecting{}});
    });
    EXPECT_EQ(
        oru::test::on_client_strand(*h.client, [&] { return oru::test::session_state(*h.session).reconnecting_since; }),
        first);
    oru::test::on_client_strand(*h.client, [&] {
        return h.session->handle_session_event(h.client, {5, cc::room_media::Reconnected{}});
    });
    auto voice = h.emitted(cc::ClientEventKind::voice);
    ASSERT_EQ(voice.size(), 3u);
    EXPECT_EQ(std::get<m::VoiceStatus>(voice[0].payload).state, m::VoiceConnectionState::reconnecting);
    const auto& last = std::get<m::VoiceStatus>(voice[2].payload);
    EXPECT_EQ(last.state, m::VoiceConnectionState::connected);
    EXPECT_EQ(last.channel_id, Snowflake{20});
    EXPECT_FALSE(oru::test::on_client_strand(*h.client,
                                             [&] { return oru::test::session_state(*h.session).reconnecting_since; }));
}

TEST(VoiceRoomEvents, SpeakingIsReportedOnChangeForOthersOnly) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    for (const auto& [identity, speaking] : std::vector<std::pair<std::string, bool>>{
             {"7", true}, {"7", true}, {"1", true}, {"7x", true}, {"8", false}, {"+7", false}})
        oru::test::on_client_strand(*h.client, [&] {
            return h.session->handle_session_event(h.client, {5, cc::room_media::RemoteSpeaking{identity, speaking}});
        });
    auto events = h.emitted(cc::ClientEventKind::speaking);
    ASSERT_EQ(events.size(), 2u);  // 7 starts, then stops ("+7" is 7); the own id and "7x" count for nothing
    EXPECT_EQ(std::get<cc::UserFlag>(events[0].payload).user_id, Snowflake{7});
    EXPECT_TRUE(std::get<cc::UserFlag>(events[0].payload).value);
    EXPECT_FALSE(std::get<cc::UserFlag>(events[1].payload).value);
}

TEST(VoiceSnapshot, AnIdleSessionShowsNoChannelAndNoServerMute) {
    SessionHarness h(bare_session());
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*h.session).channel = cc::GuildChannel{Snowflake{1}, Snowflake{2}};
        oru::test::session_state(*h.session).server_mute = std::pair{true, true};
    });
    h.client->update_preferences([](cc::Preferences& p) { p.self_deaf = true; });
    auto idle = oru::test::on_client_strand(*h.client, [&] { return h.session->voice_snapshot(h.client); });
    EXPECT_FALSE(idle.channel_id);
    EXPECT_FALSE(idle.server_mute);
    EXPECT_TRUE(idle.self_mute) << "deafened counts as muted";
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*h.session).connection_state = m::VoiceConnectionState::connecting;
    });
    auto connecting = oru::test::on_client_strand(*h.client, [&] { return h.session->voice_snapshot(h.client); });
    EXPECT_EQ(connecting.channel_id, Snowflake{2});
    EXPECT_EQ(connecting.guild_id, Snowflake{1});
    EXPECT_TRUE(connecting.server_mute && connecting.server_deaf);
    // A channel the store did not know is joined without a guild until the grant
    // names one: the page is told none, not a guild "0".
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*h.session).channel = cc::GuildChannel{Snowflake{}, Snowflake{2}};
    });
    auto unknown = oru::test::on_client_strand(*h.client, [&] { return h.session->voice_snapshot(h.client); });
    EXPECT_EQ(unknown.channel_id, Snowflake{2});
    EXPECT_FALSE(unknown.guild_id);
}

TEST(VoiceLeave, AStuckRoomNeverHoldsTheLeave) {
    cc::VoiceSessionOptions options;
    options.close_limit = 300ms;
    SessionHarness h(bare_session(options));
    auto closes = std::make_shared<std::atomic<int>>(0);
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    oru::test::on_client_strand(*h.client, [&] {
        cc::MediaVoiceRoom room;
        room.room = std::make_shared<StuckRoom>(closes);
        oru::test::session_state(*h.session).voice_room =
            std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(room)});
        oru::test::session_state(*h.session).speaking_users = {7};
    });
    const auto started = std::chrono::steady_clock::now();
    auto left = asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
    ASSERT_EQ(left.wait_for(10s), std::future_status::ready) << "the leave waited for the stuck room";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(closes->load(), 1);
    auto speaking = h.emitted(cc::ClientEventKind::speaking);
    ASSERT_EQ(speaking.size(), 1u);
    EXPECT_FALSE(std::get<cc::UserFlag>(speaking[0].payload).value);
    auto voice = h.emitted(cc::ClientEventKind::voice);
    ASSERT_FALSE(voice.empty());
    EXPECT_EQ(std::get<m::VoiceStatus>(voice.back().payload).state, m::VoiceConnectionState::idle);
    EXPECT_FALSE(oru::test::on_client_strand(
        *h.client, [&] { return oru::test::session_state(*h.session).voice_room != nullptr; }));
    EXPECT_FALSE(oru::test::on_client_strand(*h.client,
                                             [&] { return oru::test::session_state(*h.session).channel.has_value(); }));
}

// What the rest of the client asks of the session (the room the peer engines report
// into, whether the audio engine stays) follows the session itself: gone with a leave,
// unchanged by a second leave, the new room after the next join.
TEST(VoiceLeave, TheRoomTheClientSeesFollowsALeaveASecondLeaveAndTheNextJoin) {
    cc::VoiceSessionOptions options;
    options.close_limit = 300ms;
    SessionHarness h(bare_session(options));
    auto closes = std::make_shared<std::atomic<int>>(0);
    auto install_room = [&](std::uint64_t generation) {
        auto room = std::make_shared<cc::VoiceRoom>(
            cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<StuckRoom>(closes), nullptr, {}}});
        h.connected_in(Snowflake{10}, Snowflake{20}, generation);
        oru::test::on_client_strand(*h.client, [&] { oru::test::session_state(*h.session).voice_room = room; });
        return room;
    };
    auto leave = [&] {
        auto left = asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
        return left.wait_for(10s) == std::future_status::ready;
    };

    const auto first = install_room(5);
    EXPECT_EQ(h.on_strand([&] { return cc::statistics_room(*h.client); }), first);
    EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] { return h.session->holds_voice(); }));

    ASSERT_TRUE(leave());
    EXPECT_EQ(h.on_strand([&] { return cc::statistics_room(*h.client); }), nullptr);
    EXPECT_FALSE(oru::test::on_client_strand(*h.client, [&] { return h.session->holds_voice(); }));
    EXPECT_EQ(closes->load(), 1);

    ASSERT_TRUE(leave());
    EXPECT_EQ(closes->load(), 1) << "a second leave closes nothing again";

    const auto second = install_room(7);
    EXPECT_EQ(h.on_strand([&] { return cc::statistics_room(*h.client); }), second);
    EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] { return h.session->holds_voice(); }));
}

TEST(VoiceRejoin, ADropOfReplacedMediaDoesNothing) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    auto done =
        asio::co_spawn(h.client->executor(), h.session->rejoin_voice(h.client, 4, "SignalClose"), asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(
        oru::test::on_client_strand(*h.client, [&] { return oru::test::session_state(*h.session).connection_state; }),
        m::VoiceConnectionState::connected);
    // The rejoin emits before it completes.
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::voice).empty());
}

TEST(VoiceRejoin, AFinalReasonEndsTheSessionAndDuplicateIdentityTellsWhy) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    auto done = asio::co_spawn(h.client->executor(), h.session->rejoin_voice(h.client, 5, "DuplicateIdentity"),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto state = oru::test::on_client_strand(*h.client, [&] {
        return std::pair{oru::test::session_state(*h.session).connection_state,
                         oru::test::session_state(*h.session).channel};
    });
    EXPECT_EQ(state.first, m::VoiceConnectionState::idle);
    EXPECT_FALSE(state.second);
    auto notice = h.wait_for(cc::ClientEventKind::voiceNotice);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(std::holds_alternative<m::VoiceNoticeOtherDevice>(std::get<m::VoiceNotice>(notice->payload)));
}

// The window is the client's configured one: zero turns rejoining off.
TEST(VoiceRejoin, AConfiguredWindowOfZeroNeverRejoins) {
    SessionHarness h(bare_session(), [](cc::ClientConfig& c) { c.voice_rejoin_window = std::chrono::seconds(0); });
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    auto done =
        asio::co_spawn(h.client->executor(), h.session->rejoin_voice(h.client, 5, "SignalClose"), asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(
        oru::test::on_client_strand(*h.client, [&] { return oru::test::session_state(*h.session).connection_state; }),
        m::VoiceConnectionState::idle);
}

TEST(GatewayStart, TheClientVersionIsTheFirstWordsPartAfterItsSlash) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Oru/1.4.2 (linux; x86_64)", "1.4.2"},
        {"  \u3000Oru/2.0 (linux)", "2.0"},
        {"Oru/1.0/beta (linux)", "1.0/beta"},
        {"Oru\u00A0/3 x", std::nullopt},
        {"Oru (linux)", std::nullopt},
        {"   ", std::nullopt},
        {"Oru/ (linux)", ""},
    };
    for (const auto& [agent, version] : cases) {
        cc::ClientConfig config;
        config.user_agent = agent;
        config.device_form = 0;
        EXPECT_EQ(cc::gateway::client_info_for(config).version, version) << agent;
    }
}

TEST(VoiceRejoin, TheWakeSignalStartsTheNextAttemptAtOnce) {
    cc::VoiceSessionOptions options;
    options.rejoin_backoff_base = 60s;  // half random: at least 30 s between attempts unless woken
    options.rejoin_backoff_max = 60s;
    // Never reached: every attempt fails at the engine before a room is connected.
    auto session = std::make_shared<cc::VoiceSession>(
        [](cc::VoiceRoomParams) -> asio::awaitable<std::expected<cc::VoiceRoomHandle, std::string>> {
            co_return std::unexpected(std::string("unreachable"));
        },
        options);
    auto attempts = std::make_shared<std::atomic<int>>(0);
    cc::ClientHooks hooks = SessionHarness::hooks_for(session);
    // Every attempt starts the engine first; a missing device is worth another try.
    hooks.start_audio_engine = [attempts](const cc::ClientPtr&, cc::MediaEventSender,
                                          bool) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
        ++*attempts;
        return std::unexpected(m::ClientError::audio("no device"));
    };
    ClientHarness h([](cc::ClientConfig& c) { c.voice_rejoin_window = 600s; }, hooks);
    h.on_strand([&] { return h.client->begin_session("http://127.0.0.1:1", "t", oru::test::test_user(1, "me")); });
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*session).channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
        oru::test::session_state(*session).connection_state = m::VoiceConnectionState::connected;
        oru::test::session_state(*session).connection_generation = 5;
    });
    auto done =
        asio::co_spawn(h.client->executor(), session->rejoin_voice(h.client, 5, "SignalClose"), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return attempts->load() >= 1; })) << "no first attempt";
    // Woken (again until it is waiting), the second attempt comes long before its back-off.
    EXPECT_TRUE(wait_until([&] { return attempts->load() >= 2; }, [&] { session->wake_rejoin(); }))
        << "the wake-up did not start the next attempt";
    // A leave ends the rejoin at its next look.
    asio::co_spawn(h.client->executor(), session->leave_voice_channel(h.client), asio::use_future).get();
    EXPECT_TRUE(
        wait_until([&] { return done.wait_for(0s) == std::future_status::ready; }, [&] { session->wake_rejoin(); }));
}

// A host's voice engine that records what it is told; it answers each connect with
// the event `answer` makes (none: it never answers).
class FakeExternalEngine final : public cc::ExternalVoiceEngine {
public:
    std::function<std::optional<cc::ExternalVoiceEvent>(std::uint64_t room_id)> answer;
    std::optional<cc::MediaEventSender> events;

    void connect(std::uint64_t room_id, cc::ExternalConnectParams params) override {
        {
            std::lock_guard lock(mutex_);
            connects_.emplace_back(room_id, std::move(params));
        }
        add("connect " + std::to_string(room_id));
        auto event = answer ? answer(room_id) : std::nullopt;
        if (event && events) {
            EXPECT_TRUE(events->send(cc::MediaExternalEvent{room_id, *event}));
        }
    }
    void set_muted(std::uint64_t room_id, bool muted) override { add(fmt::format("muted {} {}", room_id, muted)); }
    void set_deafened(std::uint64_t room_id, bool deafened) override {
        add(fmt::format("deafened {} {}", room_id, deafened));
    }
    void set_user_volume(std::uint64_t room_id, const std::string& identity, float gain) override {
        add(fmt::format("volume {} {} {}", room_id, identity, gain));
    }
    void close(std::uint64_t room_id) override { add("close " + std::to_string(room_id)); }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::pair<std::uint64_t, cc::ExternalConnectParams>> connects() {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    // Waits, within the bound, until a call equal to `call` has been made `times` times.
    bool wait_for_call(const std::string& call, std::size_t times = 1, std::chrono::seconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= times;
        });
    }
    bool wait_for_connects(std::size_t n, std::chrono::seconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return connects_.size() >= n; });
    }
    std::size_t count(const std::string& call) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }

private:
    void add(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::uint64_t, cc::ExternalConnectParams>> connects_;
};

// The service's side of a join: channels 20 and 21 of guild 10 grant a room; every
// other request is refused.
const std::string external_grant =
    R"({"url":"wss://media.test","token":"tok","room":"v_10_20","identity":"1","expiresAt":9,)"
    R"("iceServers":[{"urls":["stun:s"]}],"grants":{"canSubscribe":true,"canPublishSources":["microphone","screenShare"],)"
    R"("maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":true},"connectionId":"77"})";

std::string http_reply(int status, const std::string& body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                       body.size(), body);
}

struct ExternalWorld {
    std::mutex mutex;
    std::vector<std::string> join_bodies;
    std::vector<std::string> own_state_bodies;  // the own voice-state updates
    std::condition_variable own_state_sent;
    std::string grant = external_grant;    // under the mutex
    std::function<void()> while_granting;  // runs before the join's grant is answered
    oru::test::RawServer server{[this](const std::string& head, const std::string& body) -> std::optional<std::string> {
        const bool other_channel = head.starts_with("POST /v1/channels/21/voice/join ");
        if (other_channel || head.starts_with("POST /v1/channels/20/voice/join ")) {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex);
                join_bodies.push_back(body);
                hook = while_granting;
            }
            if (hook) hook();
            std::lock_guard lock(mutex);
            if (!other_channel) return http_reply(200, grant);
            auto granted = grant;
            if (const auto at = granted.find("v_10_20"); at != std::string::npos) granted.replace(at, 7, "v_10_21");
            return http_reply(200, granted);
        }
        if (head.starts_with("PATCH /v1/guilds/10/voice-states/@me ")) {
            {
                std::lock_guard lock(mutex);
                own_state_bodies.push_back(body);
            }
            own_state_sent.notify_all();
            return http_reply(200, R"({"channel_id":"20","user_id":"1","session_id":"s"})");
        }
        return http_reply(404, R"({"code":40400,"message":"not here"})");
    }};
    std::shared_ptr<FakeExternalEngine> engine = std::make_shared<FakeExternalEngine>();
    std::shared_ptr<std::atomic<int>> engine_starts = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<cc::VoiceSession> session;
    std::optional<ClientHarness> h;

    explicit ExternalWorld(cc::VoiceSessionOptions options = {},
                           cc::AudioBackend::Kind kind = cc::AudioBackend::Kind::External, bool with_engine = true)
        : session(std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}, options)) {
        cc::ClientHooks hooks;
        hooks.voice_backend = session;
        hooks.start_audio_engine = [starts = engine_starts](const cc::ClientPtr&, cc::MediaEventSender,
                                                            bool) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
            ++*starts;
            return std::unexpected(m::ClientError::audio("no device here"));
        };
        auto external = with_engine ? engine : nullptr;
        h.emplace(
            [kind, external](cc::ClientConfig& c) {
                c.audio_backend.kind = kind;
                c.audio_backend.external = external;
            },
            hooks);
        engine->events = h->client->media_event_sender();
        h->sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
    }
    ~ExternalWorld() {
        // The fixture's copy of the media event sender goes first, on the strand that
        // calls the engine: left to the end, it would be the channel's last sender and
        // wake the client's media event pump on a runtime already destroyed.
        h->on_strand([&] { engine->events.reset(); });
        h.reset();
    }
    [[nodiscard]] std::expected<m::VoiceJoinOutcome, m::ClientError> join() {
        return asio::co_spawn(h->client->executor(), session->join_voice(h->client, Snowflake{20}, false),
                              asio::use_future)
            .get();
    }
    void leave() {
        asio::co_spawn(h->client->executor(), session->leave_voice_channel(h->client), asio::use_future).get();
    }
    template <class F>
    auto state(F&& f) {
        return oru::test::on_client_strand(*h->client, [&] { return f(oru::test::session_state(*session)); });
    }
    void answer_connected() {
        engine->answer = [](std::uint64_t) { return cc::ExternalVoiceEvent{cc::external_voice::Connected{}}; };
    }
};

// A grant refused for its media address is no connection of this device: a later
// record of that connection is someone else's, not ours.
TEST(VoiceJoinRefusal, AGrantRefusedForItsMediaAddressLeavesNoConnectionOfOurs) {
    ExternalWorld w;
    {
        std::lock_guard lock(w.mutex);
        const auto at = w.grant.find("wss://media.test");
        ASSERT_NE(at, std::string::npos);
        w.grant.replace(at, 3, "ftp");
    }
    auto joined = w.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), m::ClientError::protocol("voice: the server sent an unusable media address"));
    auto [pending, ids] = w.state([](cc::VoiceSessionState& s) {
        return std::pair{s.join_pending, s.own_connection_ids};
    });
    EXPECT_FALSE(pending);
    EXPECT_TRUE(ids.empty()) << "the refused grant's connection was taken as ours";
}

// The line of a failed join hides the token the join was asked with, also when another
// session has signed in by the time the service answers (echoing that token). The
// reader's fault quotes the server's string escaped once, as the reader wrote it.
TEST(VoiceJoinRefusal, TheFailedJoinsLineHidesTheTokenItWasAskedWith) {
    ExternalWorld w;
    const std::string asked_with = "sess-asked-with-0001";
    w.h->sign_in(w.server.url(""), asked_with, oru::test::test_user(1, "me"));
    {
        std::lock_guard lock(w.mutex);
        w.grant = R"("a\nb \"q\" \\ )" + asked_with + "\"";  // no grant: the reader's fault quotes it
        w.while_granting = [&w] {
            w.h->sign_in(w.server.url(""), "sess-signed-in-since-0002", oru::test::test_user(1, "me"));
        };
    }
    oru::test::LogCapture lines("client_core::voice", std::nullopt, oru::test::LogCapture::Form::message);
    auto joined = w.join();
    ASSERT_FALSE(joined);
    const auto text = lines.text();
    EXPECT_EQ(lines.count("voice: join failed: "), 1u) << text;
    EXPECT_NE(text.find(R"(string "a\nb \"q\" \\ <redacted>")"), std::string::npos) << text;
    EXPECT_EQ(text.find(asked_with), std::string::npos) << text;
}

// A join is remembered from its start, with the guild its grant names, even when it
// fails; a leave forgets it. So a path change right after a failed join joins again,
// and one right after the user left does not bring the user back.
TEST(VoicePathChange, AFailedJoinIsFollowedAndALeftChannelIsNot) {
    struct Case {
        bool connects;
        bool leave;
        bool rejoined;
    } cases[] = {{false, false, true}, {true, true, false}};
    for (const auto& c : cases) {
        ExternalWorld w;
        if (c.connects)
            w.answer_connected();
        else
            w.engine->answer = [](std::uint64_t) {
                return cc::ExternalVoiceEvent{cc::external_voice::Disconnected{"ServerRefused"}};
            };
        EXPECT_EQ(w.join().has_value(), c.connects);
        if (c.leave) w.leave();
        const auto asked = w.h->on_strand([&] {
            cc::gateway::apply_dispatch(
                *w.h->client, w.h->client->generation_counter(),
                m::make_event<m::EventKind::voiceRoomReset>(m::VoiceRoomReset{
                    Snowflake{10}, Snowflake{20}, m::VoicePath::server, m::VoiceResetReason::pathChanged}));
            return oru::test::media_state(*w.h->client).path_rejoin;
        });
        EXPECT_EQ(asked.has_value(), c.rejoined) << "connects " << c.connects;
    }
}

TEST(VoiceExternal, AJoinConnectsThroughTheEngineAndInstallsItsRoom) {
    ExternalWorld w;
    w.answer_connected();
    w.h->client->update_preferences([](cc::Preferences& p) {
        p.self_mute = true;
        p.user_volumes[Snowflake{7}] = {0.5F, 0.25F};
    });
    auto joined = w.join();
    ASSERT_TRUE(joined) << m::client_error_text(joined.error());
    EXPECT_EQ(w.engine_starts->load(), 0) << "no audio engine of our own";

    const auto generation = w.state([](cc::VoiceSessionState& s) { return s.connection_generation; });
    const auto g = std::to_string(generation);
    auto connects = w.engine->connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].first, generation) << "the room id is the join's connection generation";
    const auto& p = connects[0].second;
    EXPECT_EQ(p.connection_id, Snowflake{77});
    EXPECT_EQ(p.url, "wss://media.test");
    EXPECT_EQ(p.token, "tok");
    EXPECT_EQ(p.room, "v_10_20");
    EXPECT_EQ(p.identity, "1");
    EXPECT_EQ(p.ice_servers, (std::vector<m::IceServer>{{{"stun:s"}, std::nullopt, std::nullopt}}));
    EXPECT_EQ(p.guild_id, Snowflake{10}) << "the guild comes from the room name";
    EXPECT_EQ(p.channel_id, Snowflake{20});
    EXPECT_EQ(p.max_bitrate_kbps, 64u);
    EXPECT_TRUE(p.can_publish_microphone);
    EXPECT_TRUE(p.can_publish_screen_share);
    EXPECT_TRUE(p.can_subscribe);
    EXPECT_TRUE(p.force_push_to_talk);
    EXPECT_TRUE(p.self_mute);
    EXPECT_FALSE(p.self_deaf);
    {
        std::lock_guard lock(w.mutex);
        ASSERT_EQ(w.join_bodies.size(), 1u);
        EXPECT_EQ(w.join_bodies[0], R"({"selfMute":true,"selfDeaf":false})");
    }
    // Installed: muted as stored, the voice volume only, deafen unchanged since the request.
    EXPECT_EQ(w.engine->calls(),
              (std::vector<std::string>{"connect " + g, "muted " + g + " true", "volume " + g + " 7 0.5"}));
    auto [room_id, state, channel, pending] = w.state([](cc::VoiceSessionState& s) {
        const auto* room = s.voice_room ? std::get_if<cc::ExternalVoiceRoom>(&s.voice_room->value) : nullptr;
        return std::make_tuple(room ? std::optional(room->room_id) : std::nullopt, s.connection_state, s.channel,
                               s.pending_connect.has_value());
    });
    EXPECT_EQ(room_id, generation);
    EXPECT_EQ(state, m::VoiceConnectionState::connected);
    EXPECT_EQ(channel, (cc::GuildChannel{Snowflake{10}, Snowflake{20}}));
    EXPECT_FALSE(pending);
}

// A volume set while the join is under way (here: as its room connects) finds no room
// yet; the room, once installed, gets it all the same.
TEST(VoiceExternal, AVolumeSetWhileTheJoinIsOutReachesItsRoom) {
    ExternalWorld w;
    w.engine->answer = [&](std::uint64_t) {
        w.h->client->set_user_voice_volume(Snowflake{7}, 0.5F);
        return cc::ExternalVoiceEvent{cc::external_voice::Connected{}};
    };
    auto joined = w.join();
    ASSERT_TRUE(joined) << m::client_error_text(joined.error());
    const auto g = std::to_string(w.state([](cc::VoiceSessionState& s) { return s.connection_generation; }));
    EXPECT_TRUE(w.engine->wait_for_call("volume " + g + " 7 0.5", 1, 2s)) << "the volume never reached the room";
    EXPECT_EQ(w.h->client->user_volumes().at(Snowflake{7}).voice, 0.5F);
}

// The account's records of a connection this device does not know yet, which arrive
// while the join is being asked for, wait for its reply (they may be of the connection
// it grants), at most sixteen of them, and are then handled in arrival order: here the
// grant's connection 77, disconnected by a moderator while the session knew no guild
// for its channel, is told as a disconnect once the reply made it this device's.
TEST(VoiceOwnState, RecordsOfAnUnknownConnectionWaitForTheJoinsReplyAtMostSixteen) {
    const struct Case {
        const char* name;
        int others;                         // records of another device's connection 50 first
        std::vector<std::uint64_t> movers;  // then connection 77's disconnects by these
        std::size_t held;
        std::vector<std::uint64_t> told;
    } cases[] = {
        {"handled in arrival order", 0, {9, 8}, 2, {9, 8}},
        {"the sixteenth is held", 15, {9}, 16, {9}},
        {"a seventeenth is dropped", 16, {9}, 16, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalWorld w;
        w.answer_connected();
        std::promise<void> asked_promise, release_promise;
        auto asked = asked_promise.get_future();
        auto released = release_promise.get_future().share();
        w.while_granting = [&asked_promise, released] {
            asked_promise.set_value();
            (void)released.wait_for(10s);  // bounded: a failed check must not hold the server
        };
        auto joining = asio::co_spawn(w.h->client->executor(), w.session->join_voice(w.h->client, Snowflake{20}, false),
                                      asio::use_future);
        ASSERT_EQ(asked.wait_for(10s), std::future_status::ready) << "the join was never asked for";
        const auto record = [](std::uint64_t connection, std::optional<Snowflake> channel,
                               std::optional<Snowflake> moved_by) {
            m::VoiceState state;
            state.guild_id = Snowflake{10};
            state.user_id = Snowflake{1};
            state.channel_id = channel;
            state.connection_id = Snowflake{connection};
            state.moved_by = moved_by;
            return state;
        };
        const auto held = w.h->on_strand([&] {
            for (int i = 0; i < c.others; ++i)
                w.session->on_voice_state_update(w.h->client, record(50, Snowflake{20}, std::nullopt));
            for (auto mover : c.movers)
                w.session->on_voice_state_update(w.h->client, record(77, std::nullopt, Snowflake{mover}));
            return oru::test::session_state(*w.session).deferred_voice_states.size();
        });
        EXPECT_EQ(held, c.held);
        std::vector<std::uint64_t> told;
        const auto drain = [&] {
            while (auto e = w.h->events->try_receive()) {
                if (e->kind != cc::ClientEventKind::voiceNotice) continue;
                const auto* notice = std::get_if<m::VoiceNoticeDisconnected>(&std::get<m::VoiceNotice>(e->payload));
                ASSERT_NE(notice, nullptr);
                EXPECT_EQ(notice->guild_id, Snowflake{10});
                told.push_back(notice->by.value);
            }
        };
        drain();
        EXPECT_TRUE(told.empty()) << "a record was handled before the join's reply";
        release_promise.set_value();
        ASSERT_EQ(joining.wait_for(10s), std::future_status::ready);
        const auto joined = joining.get();
        ASSERT_TRUE(joined) << m::client_error_text(joined.error());
        drain();
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(w.state([](cc::VoiceSessionState& s) { return s.deferred_voice_states.size(); }), 0u);
    }
}

// A self mute or deafen chosen after the join request left, while the room connects,
// reaches the service once the join lands: the request said otherwise, and nothing
// else tells the service (a change is sent only while connected).
TEST(VoiceJoinSelfState, AChangeWhileTheRoomConnectsIsToldOnceTheJoinLands) {
    const struct Case {
        const char* name;
        cc::SelfFlag flag;
        const char* told;
    } cases[] = {
        {"muted", cc::SelfFlag::mute, R"("selfMute":true,"selfDeaf":false)"},
        {"deafened", cc::SelfFlag::deaf, R"("selfMute":true,"selfDeaf":true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalWorld w;
        auto joining = asio::co_spawn(w.h->client->executor(), w.session->join_voice(w.h->client, Snowflake{20}, false),
                                      asio::use_future);
        ASSERT_TRUE(w.engine->wait_for_connects(1)) << "the join never reached its room";
        w.h->on_strand([&] { return w.h->client->apply_self_mute_deaf(c.flag, true); });
        {
            std::lock_guard lock(w.mutex);
            EXPECT_TRUE(w.own_state_bodies.empty()) << "a change while connecting was sent";
        }
        const auto room = w.engine->connects().front().first;
        ASSERT_TRUE(w.h->client->media_event_sender().send(
            cc::MediaExternalEvent{room, cc::ExternalVoiceEvent{cc::external_voice::Connected{}}}));
        ASSERT_EQ(joining.wait_for(10s), std::future_status::ready);
        const auto joined = joining.get();
        ASSERT_TRUE(joined) << m::client_error_text(joined.error());

        std::unique_lock lock(w.mutex);
        ASSERT_TRUE(w.own_state_sent.wait_for(lock, 10s, [&] { return !w.own_state_bodies.empty(); }))
            << "the service never heard the user's choice";
        ASSERT_EQ(w.join_bodies.size(), 1u);
        EXPECT_EQ(w.join_bodies[0], R"({"selfMute":false,"selfDeaf":false})");
        ASSERT_EQ(w.own_state_bodies.size(), 1u);
        EXPECT_NE(w.own_state_bodies[0].find(c.told), std::string::npos) << w.own_state_bodies[0];
        EXPECT_NE(w.own_state_bodies[0].find(R"("connectionId":"77")"), std::string::npos) << w.own_state_bodies[0];
    }
}

// A self mute or deafen chosen while the room reconnects by itself (no rejoin) reaches
// the service once the room is back, and only when it differs from what the service
// heard before the drop.
TEST(VoiceJoinSelfState, AChangeWhileTheRoomReconnectsIsToldWhenItIsBack) {
    const struct Case {
        const char* name;
        std::vector<std::pair<cc::SelfFlag, bool>> changes;
        const char* told;  // nullptr: nothing to tell
    } cases[] = {
        {"muted", {{cc::SelfFlag::mute, true}}, R"("selfMute":true,"selfDeaf":false)"},
        {"deafened", {{cc::SelfFlag::deaf, true}}, R"("selfMute":true,"selfDeaf":true)"},
        {"muted and unmuted again", {{cc::SelfFlag::mute, true}, {cc::SelfFlag::mute, false}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalWorld w;
        w.answer_connected();
        ASSERT_TRUE(w.join());
        const auto room = w.engine->connects().front().first;
        auto connection = [&] { return w.state([](cc::VoiceSessionState& s) { return s.connection_state; }); };
        ASSERT_TRUE(w.h->client->media_event_sender().send(
            cc::MediaExternalEvent{room, cc::ExternalVoiceEvent{cc::external_voice::Reconnecting{}}}));
        ASSERT_TRUE(wait_until([&] { return connection() == m::VoiceConnectionState::reconnecting; }));
        for (const auto& [flag, on] : c.changes)
            w.h->on_strand([&] { return w.h->client->apply_self_mute_deaf(flag, on); });
        ASSERT_TRUE(w.h->client->media_event_sender().send(
            cc::MediaExternalEvent{room, cc::ExternalVoiceEvent{cc::external_voice::Reconnected{}}}));
        ASSERT_TRUE(wait_until([&] { return connection() == m::VoiceConnectionState::connected; }));

        std::unique_lock lock(w.mutex);
        if (!c.told) {
            EXPECT_FALSE(w.own_state_sent.wait_for(lock, 300ms, [&] { return !w.own_state_bodies.empty(); }))
                << "the service was told what it already knew: " << w.own_state_bodies.front();
            continue;
        }
        ASSERT_TRUE(w.own_state_sent.wait_for(lock, 10s, [&] { return !w.own_state_bodies.empty(); }))
            << "the service never heard the user's choice";
        ASSERT_EQ(w.own_state_bodies.size(), 1u);
        EXPECT_NE(w.own_state_bodies[0].find(c.told), std::string::npos) << w.own_state_bodies[0];
        EXPECT_NE(w.own_state_bodies[0].find(R"("connectionId":"77")"), std::string::npos) << w.own_state_bodies[0];
    }
}

TEST(VoiceExternal, SwitchesReachTheEngineAndTheLeaveClosesTheRoomOnce) {
    ExternalWorld w;
    w.answer_connected();
    ASSERT_TRUE(w.join());
    const auto g = std::to_string(w.state([](cc::VoiceSessionState& s) { return s.connection_generation; }));

    w.h->on_strand([&] { return w.h->client->apply_self_mute_deaf(cc::SelfFlag::deaf, true); });
    w.h->client->set_user_voice_volume(Snowflake{7}, 1.5F);
    w.h->client->set_user_stream_volume(Snowflake{7}, 0.5F);
    w.h->on_strand(
        [&] { return w.h->client->apply_self_mute_deaf(cc::SelfFlag::mute, false); });  // unmuting also undeafens
    EXPECT_EQ(w.engine->calls(),
              (std::vector<std::string>{"connect " + g, "muted " + g + " false", "muted " + g + " true",
                                        "deafened " + g + " true", "volume " + g + " 7 1.5", "muted " + g + " false",
                                        "deafened " + g + " false"}));
    EXPECT_EQ(w.h->client->preferences().user_volumes.at(Snowflake{7}).stream, 0.5F) << "stored all the same";

    // The engine reports the user's own speaking: the own flag, not the speakers' set.
    ASSERT_TRUE(w.h->client->media_event_sender().send(
        cc::MediaExternalEvent{std::stoull(g), cc::external_voice::Speaking{"1", true}}));
    auto speaking = w.h->wait_for(cc::ClientEventKind::speaking);
    ASSERT_TRUE(speaking);
    EXPECT_EQ(std::get<cc::UserFlag>(speaking->payload).user_id, Snowflake{1});
    EXPECT_TRUE(std::get<cc::UserFlag>(speaking->payload).value);
    EXPECT_TRUE(w.state([](cc::VoiceSessionState& s) { return s.local_speaking && s.speaking_users.empty(); }));

    w.leave();
    EXPECT_EQ(w.engine->count("close " + g), 1u);
    auto ended = w.h->wait_for(cc::ClientEventKind::speaking);
    ASSERT_TRUE(ended) << "the own speaking ends with the room";
    EXPECT_EQ(std::get<cc::UserFlag>(ended->payload).user_id, Snowflake{1});
    EXPECT_FALSE(std::get<cc::UserFlag>(ended->payload).value);
    EXPECT_FALSE(w.state([](cc::VoiceSessionState& s) { return s.local_speaking || s.voice_room != nullptr; }));
    w.leave();
    EXPECT_EQ(w.engine->count("close " + g), 1u) << "a second leave finds no room";
}

TEST(VoiceExternal, TheEnginesRefusalOrSilenceFailsTheJoinAndClosesTheRoom) {
    struct Case {
        std::optional<cc::ExternalVoiceEvent> answer;
        std::string error;
    } cases[] = {
        {cc::ExternalVoiceEvent{cc::external_voice::Disconnected{"ServerRefused"}}, "ServerRefused"},
        {std::nullopt, "connect timed out"},
    };
    for (const auto& c : cases) {
        cc::VoiceSessionOptions options;
        options.external_connect_limit = 200ms;
        ExternalWorld w(options);
        w.engine->answer = [answer = c.answer](std::uint64_t) { return answer; };
        auto joined = w.join();
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error(), m::ClientError::voice(c.error));
        auto connects = w.engine->connects();
        ASSERT_EQ(connects.size(), 1u);
        const auto g = std::to_string(connects[0].first);
        EXPECT_EQ(w.engine->count("close " + g), 1u) << c.error;
        EXPECT_EQ(w.engine->calls().size(), 2u) << "nothing but the connect and the close";
        auto [state, room, pending] = w.state([](cc::VoiceSessionState& s) {
            return std::make_tuple(s.connection_state, s.voice_room != nullptr, s.pending_connect.has_value());
        });
        EXPECT_EQ(state, m::VoiceConnectionState::idle);
        EXPECT_FALSE(room);
        EXPECT_FALSE(pending);
    }
}

TEST(VoiceExternal, ATeardownWhileConnectingCancelsTheConnect) {
    cc::VoiceSessionOptions options;
    options.external_connect_limit = 120s;  // far past the test's own bound
    ExternalWorld w(options);
    auto joining = asio::co_spawn(w.h->client->executor(), w.session->join_voice(w.h->client, Snowflake{20}, false),
                                  asio::use_future);
    ASSERT_TRUE(w.engine->wait_for_connects(1));
    const auto g = w.engine->connects().at(0).first;
    EXPECT_TRUE(
        w.state([&](cc::VoiceSessionState& s) { return s.pending_connect && s.pending_connect->generation == g; }));
    // What the end of the signed-in session runs, beside the join's lock.
    asio::co_spawn(w.h->client->executor(), w.session->unpublish_voice_media(w.h->client), asio::use_future).get();
    ASSERT_EQ(joining.wait_for(10s), std::future_status::ready);
    auto joined = joining.get();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), m::ClientError::voice("connect cancelled"));
    EXPECT_EQ(w.engine->count("close " + std::to_string(g)), 1u);
}

TEST(VoiceExternal, OnlyTheAnswerOfThePendingGenerationReachesTheJoin) {
    ExternalWorld w;
    auto channel = oru::base::make_oneshot<cc::ExternalConnectAnswer>();
    auto reply = std::make_shared<oru::base::OneshotSender<cc::ExternalConnectAnswer>>(std::move(channel.first));
    w.state([&](cc::VoiceSessionState& s) {
        s.connection_generation = 5;
        s.pending_connect = cc::PendingConnect{4, reply};
    });
    reply.reset();
    // Of the current connection, but the pending entry is another generation's.
    oru::test::on_client_strand(*w.h->client, [&] {
        return w.session->handle_external_event(w.h->client, {5, cc::external_voice::Connected{}});
    });
    // Of an earlier connection: dropped before anything looks at the entry, even though
    // the entry's generation is the event's.
    oru::test::on_client_strand(*w.h->client, [&] {
        return w.session->handle_external_event(w.h->client, {4, cc::external_voice::Disconnected{"SignalClose"}});
    });
    auto pending = w.state([](cc::VoiceSessionState& s) { return s.pending_connect; });
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->generation, 4u);
    // Dropping the entry now shows that no answer was ever sent through it.
    pending.reset();
    w.state([](cc::VoiceSessionState& s) { s.pending_connect.reset(); });
    auto received = w.h->run(
        [&](cc::ClientPtr) -> asio::awaitable<std::expected<cc::ExternalConnectAnswer, oru::base::OneshotError>> {
            co_return co_await channel.second.receive();
        });
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), oru::base::OneshotError::sender_dropped);
}

TEST(VoiceExternal, ADropAfterTheJoinRejoinsThroughTheEngine) {
    ExternalWorld w;
    w.answer_connected();
    ASSERT_TRUE(w.join());
    const auto first = w.state([](cc::VoiceSessionState& s) { return s.connection_generation; });
    ASSERT_TRUE(w.h->client->media_event_sender().send(
        cc::MediaExternalEvent{first, cc::external_voice::Disconnected{"SignalClose"}}));
    ASSERT_TRUE(w.engine->wait_for_call("close " + std::to_string(first)));
    // The rejoin connects a room of a later generation and is connected again.
    ASSERT_TRUE(w.engine->wait_for_connects(2));
    auto connects = w.engine->connects();
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_GT(connects[1].first, first);
    auto reaches = [&](m::VoiceConnectionState wanted) {
        while (auto e = w.h->wait_for(cc::ClientEventKind::voice))
            if (std::get<m::VoiceStatus>(e->payload).state == wanted) return true;
        return false;
    };
    ASSERT_TRUE(reaches(m::VoiceConnectionState::reconnecting));
    ASSERT_TRUE(reaches(m::VoiceConnectionState::connected)) << "the rejoin did not end connected";
    auto room_id = w.state([](cc::VoiceSessionState& s) {
        const auto* room = s.voice_room ? std::get_if<cc::ExternalVoiceRoom>(&s.voice_room->value) : nullptr;
        return room ? room->room_id : 0;
    });
    EXPECT_EQ(room_id, connects[1].first);
}

TEST(VoiceExternal, WithoutAnEngineOfItsOwnTheMicrophoneTestIsRefused) {
    for (auto kind : {cc::AudioBackend::Kind::External, cc::AudioBackend::Kind::None}) {
        ExternalWorld w({}, kind);
        auto on = w.h->run([&](cc::ClientPtr c) { return w.session->toggle_mic_test(c, true); });
        ASSERT_FALSE(on);
        EXPECT_EQ(on.error(), m::ClientError::audio("no audio engine with this audio backend"));
        EXPECT_EQ(m::client_error_text(on.error()), "audio: no audio engine with this audio backend");
        EXPECT_FALSE(oru::test::on_client_strand(*w.h->client,
                                                 [&] { return oru::test::media_state(*w.h->client).voice.mic_test; }));
        EXPECT_EQ(w.engine_starts->load(), 0);
    }
}

TEST(VoiceExternal, WithoutVoiceAJoinIsRefusedBeforeAskingTheService) {
    struct Case {
        cc::AudioBackend::Kind kind;
        bool with_engine;
    } cases[] = {{cc::AudioBackend::Kind::None, true}, {cc::AudioBackend::Kind::External, false}};
    for (const auto& c : cases) {
        ExternalWorld w({}, c.kind, c.with_engine);
        auto joined = w.join();
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error(), m::ClientError::voice("voice is not available here"));
        EXPECT_EQ(w.server.requests(), 0);
        EXPECT_TRUE(w.engine->calls().empty());
        EXPECT_EQ(w.state([](cc::VoiceSessionState& s) { return s.connection_state; }), m::VoiceConnectionState::idle);
    }
}

TEST(VoiceExternal, AnExternalRoomHasNoScreenShare) {
    auto engine = std::make_shared<FakeExternalEngine>();
    auto external = std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{cc::ExternalVoiceRoom{engine, 3}});
    auto refused = cc::room_share_handle(external);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), m::ClientError::voice("screen share is not available on this device"));
    cc::MediaVoiceRoom media;
    auto connection = std::make_shared<StuckRoom>(std::make_shared<std::atomic<int>>(0));
    media.room = connection;
    auto own = std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(media)});
    auto shared = cc::room_share_handle(own);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, connection);
}

// The voice lines written while it lives.
struct VoiceLog {
    std::shared_ptr<spdlog::logger> logger = oru::base::logger("client_core::voice");
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    VoiceLog() {
        sink->set_pattern("%v");
        logger->sinks().push_back(sink);
    }
    ~VoiceLog() { std::erase(logger->sinks(), sink); }
    bool has(const std::string& text) {
        for (const auto& line : sink->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// A member who turns its camera on and off again and again gets one line in the log,
// and the window still hears of each change.
TEST(VoiceRoomEvents, AMemberFlippingItsCameraWritesOneLine) {
    oru::base::reset_log_limits();
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    VoiceLog log;
    constexpr int flips = 200;
    for (int i = 0; i < flips; ++i)
        oru::test::on_client_strand(*h.client, [&] {
            h.session->handle_session_event(h.client, {5, cc::room_media::CameraPublished{"7"}});
            return h.session->handle_session_event(h.client, {5, cc::room_media::CameraUnpublished{"7"}});
        });
    EXPECT_EQ(h.emitted(cc::ClientEventKind::roomCamera).size(), 2u * flips);
    std::size_t lines = 0;
    for (const auto& line : log.sink->last_formatted()) lines += line.find("'s camera ") != std::string::npos;
    EXPECT_EQ(lines, 1u);
}

// Rooms of the microphone test alive now, and how many were alive when a change ran;
// counted outside the room, which a change may reach after it is gone.
std::atomic<int> mic_change_rooms_alive{0};
std::atomic<int> mic_change_rooms_seen{-1};

class MicChangeRoom final : public cc::RoomConnection {
public:
    MicChangeRoom() { ++mic_change_rooms_alive; }
    ~MicChangeRoom() override { --mic_change_rooms_alive; }
    asio::awaitable<std::expected<void, std::string>> close() override { co_return std::expected<void, std::string>{}; }
    // Waits first, as a publish or an unpublish does.
    asio::awaitable<void> change_microphone(Microphone, bool) override {
        asio::steady_timer wait(co_await asio::this_coro::executor, 20ms);
        co_await wait.async_wait(asio::use_awaitable);
        mic_change_rooms_seen = mic_change_rooms_alive.load();
    }
};

// A server mute spawns the microphone change, and the session lets go of its room in
// the same turn (a leave or a kick right behind the mute): the change still runs on a
// room that is there.
TEST(VoiceServerMute, TheMicrophoneChangeKeepsItsRoomWhenTheSessionLetsGoOfIt) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 1);
    mic_change_rooms_seen = -1;
    h.on_strand([&] {
        auto& s = oru::test::session_state(*h.session);
        s.voice_room = std::make_shared<cc::VoiceRoom>(
            cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<MicChangeRoom>(), nullptr, {}}});
        h.session->apply_server_voice_state(h.client, Snowflake{20}, true, false);
        s.voice_room.reset();
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (mic_change_rooms_seen < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(mic_change_rooms_seen, 1) << "the change ran after its room was gone";
    while (mic_change_rooms_alive > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(mic_change_rooms_alive, 0) << "the ended change kept the room";
}

// What the session's room and audio engine are told of the microphone and speakers,
// one line a call, in order.
struct MuteNotes {
    std::mutex mutex;
    std::condition_variable noted;
    std::vector<std::string> lines;
    void add(std::string line) {
        {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        noted.notify_all();
    }
    // Waits (bounded) for a line, then hands over every line noted so far.
    std::vector<std::string> take_once(const std::string& awaited) {
        std::unique_lock lock(mutex);
        noted.wait_for(lock, 5s, [&] { return std::find(lines.begin(), lines.end(), awaited) != lines.end(); });
        return std::exchange(lines, {});
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

class NotingEngine final : public oru::test::SilentAudioEngine {
public:
    explicit NotingEngine(std::shared_ptr<MuteNotes> notes) : notes_(std::move(notes)) {}
    void set_capture_muted(bool muted) override { notes_->add(fmt::format("capture {}", muted)); }
    void set_output_muted(bool muted) override { notes_->add(fmt::format("output {}", muted)); }

private:
    std::shared_ptr<MuteNotes> notes_;
};

class NotingRoom final : public oru::test::ClosedRoom {
public:
    explicit NotingRoom(std::shared_ptr<MuteNotes> notes) : notes_(std::move(notes)) {}
    void set_muted(bool muted) override { notes_->add(fmt::format("room muted {}", muted)); }
    asio::awaitable<void> change_microphone(Microphone wanted, bool resubscribe) override {
        const char* names[] = {"unpublished", "published", "no change"};
        notes_->add(fmt::format("microphone {} resubscribe {}", names[static_cast<int>(wanted)], resubscribe));
        co_return;
    }

private:
    std::shared_ptr<MuteNotes> notes_;
};

// A session connected to channel 20 of guild 10 over connection 33, with a noting room
// and engine; `speak` puts the channel's permissions in the store, with SPEAK.
struct MuteHarness : SessionHarness {
    static inline const Snowflake guild{10}, channel{20}, connection{33};
    std::shared_ptr<MuteNotes> notes = std::make_shared<MuteNotes>();
    explicit MuteHarness(std::optional<bool> speak, bool with_room = true) : SessionHarness(bare_session()) {
        connected_in(guild, channel, 5);
        client->with_store([&](cc::Store& st) {
            st.guilds[guild].guild.id = guild;
            st.channel_guilds[channel] = guild;
            if (speak)
                st.guilds[guild].channel_permissions = {
                    {channel, *speak ? m::Permissions::of(m::Permission::SPEAK) : m::Permissions{}}};
        });
        on_strand([&] {
            auto& s = oru::test::session_state(*session);
            s.connection_id = connection;
            s.record_connection_id(connection);
            if (with_room)
                s.voice_room = std::make_shared<cc::VoiceRoom>(
                    cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<NotingRoom>(notes), nullptr, {}}});
            oru::test::media_state(*client).engine = std::make_shared<NotingEngine>(notes);
        });
    }
    // The gateway brings the user's own voice state of this connection in the channel.
    void own_state(bool server_mute, bool server_deaf) {
        m::VoiceState v;
        v.guild_id = guild;
        v.user_id = Snowflake{1};
        v.channel_id = channel;
        v.connection_id = connection;
        v.server_mute = server_mute;
        v.server_deaf = server_deaf;
        on_strand([&] {
            cc::gateway::apply_dispatch(*client, client->generation_counter(),
                                        m::make_event<m::EventKind::voiceStateUpdate>(v));
        });
    }
    void room_event(cc::RoomMediaEvent event) {
        on_strand([&] { session->handle_session_event(client, {5, std::move(event)}); });
    }
    // Lets what the last step spawned on the strand run its first step.
    void settle() {
        on_strand([] {});
        on_strand([] {});
    }
};

// A server mute or deafen that comes while the room reconnects is applied once the
// room is back: the gateway does not send the state again after a resume.
TEST(VoiceServerMute, AMuteThatCameWhileTheRoomReconnectedIsAppliedOnceItIsBack) {
    const struct Case {
        bool mute, deaf;
        std::vector<std::string> applied;
    } cases[] = {
        {true, false, {"capture true", "output false", "room muted true", "microphone unpublished resubscribe false"}},
        {false, true, {"capture true", "output true", "room muted true", "microphone published resubscribe false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("mute {} deaf {}", c.mute, c.deaf));
        MuteHarness h(true);
        h.own_state(false, false);
        (void)h.notes->take_once("microphone published resubscribe false");
        h.room_event(cc::room_media::Reconnecting{});
        h.own_state(c.mute, c.deaf);
        h.room_event(cc::room_media::Reconnected{});
        EXPECT_EQ(h.notes->take_once(c.applied.back()), c.applied);
        const auto voice = h.emitted(cc::ClientEventKind::voice);
        ASSERT_FALSE(voice.empty());
        const auto& shown = std::get<m::VoiceStatus>(voice.back().payload);
        EXPECT_EQ(shown.state, m::VoiceConnectionState::connected);
        EXPECT_EQ(shown.server_mute, c.mute);
        EXPECT_EQ(shown.server_deaf, c.deaf);
    }
}

// A reconnect that brought no new state changes nothing of the microphone.
TEST(VoiceServerMute, AReconnectWithoutANewStateLeavesTheMicrophoneAlone) {
    MuteHarness h(true);
    h.own_state(true, false);
    (void)h.notes->take_once("microphone unpublished resubscribe false");
    h.room_event(cc::room_media::Reconnecting{});
    h.room_event(cc::room_media::Reconnected{});
    h.settle();
    EXPECT_EQ(h.notes->take(), std::vector<std::string>{});
}

// A server mute or deafen ends with its room: the engine, kept past it (a switch, a
// rejoin, the level meter), goes back to the user's own switches at once. The next
// room's first report of nothing muted is no change and would not do it.
TEST(VoiceServerMute, AServerMuteEndsWithItsRoom) {
    const struct Case { bool mute, deaf; } cases[] = {{true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("mute {} deaf {}", c.mute, c.deaf));
        MuteHarness h(true);
        h.own_state(c.mute, c.deaf);
        (void)h.notes->take_once("capture true");
        asio::co_spawn(h.client->executor(), h.session->unpublish_voice_media(h.client), asio::use_future).get();
        const auto told = h.notes->take();
        const auto capture = std::find(told.begin(), told.end(), "capture false");
        const bool back = capture != told.end() && std::find(capture, told.end(), "output false") != told.end();
        EXPECT_TRUE(back) << "the engine was told: " << fmt::format("{}", fmt::join(told, ", "));
    }
}

// The user's own switches reach the engine only through the whole rule, once: a
// server-muted or server-deafened user who turns a switch off never has the capture or
// the output live for a moment.
TEST(VoiceServerMute, ASwitchTurnedOffUnderAServerMuteNeverGoesLive) {
    const struct Case {
        const char* name;
        std::pair<bool, bool> server;
        cc::SelfFlag flag;
        std::vector<std::string> told;
    } cases[] = {
        {"server mute, self mute off", {true, false}, cc::SelfFlag::mute, {"capture true", "output false"}},
        {"server deafen, self deafen off", {false, true}, cc::SelfFlag::deaf, {"capture true", "output true"}},
        {"no server mute, self mute off", {false, false}, cc::SelfFlag::mute, {"capture false", "output false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MuteHarness h(true, false);
        h.on_strand([&] {
            oru::test::session_state(*h.session).server_mute = c.server;
            h.client->apply_self_mute_deaf(c.flag, true);
        });
        (void)h.notes->take();
        h.on_strand([&] { h.client->apply_self_mute_deaf(c.flag, false); });
        EXPECT_EQ(h.notes->take(), c.told);
    }
}

// The media server may unmute the user's own microphone track. While her switches or
// the service's mute or deafen hold the microphone muted, the session mutes the track
// again, once, so that the server and the others see what her panel shows; her switches
// and the page are left as they are. Any other report is followed as before: nothing is
// done (her camera's unmute is not her microphone's).
TEST(VoiceSelfMute, TheRoomUnmutingHerHeldMicrophoneIsMutedAgain) {
    const struct Case {
        const char* name;
        bool self_mute, self_deaf, server_mute, server_deaf;
        cc::RoomMediaEvent report;
        std::vector<std::string> told;
    } cases[] = {
        {"self-muted, own unmuted",
         true,
         false,
         false,
         false,
         cc::room_media::MicrophoneMuted{"1", false},
         {"room muted true"}},
        {"self-deafened, own unmuted",
         false,
         true,
         false,
         false,
         cc::room_media::MicrophoneMuted{"1", false},
         {"room muted true"}},
        {"server-muted, own unmuted",
         false,
         false,
         true,
         false,
         cc::room_media::MicrophoneMuted{"1", false},
         {"room muted true"}},
        {"server-deafened, own unmuted",
         false,
         false,
         false,
         true,
         cc::room_media::MicrophoneMuted{"1", false},
         {"room muted true"}},
        {"not muted, own unmuted", false, false, false, false, cc::room_media::MicrophoneMuted{"1", false}, {}},
        {"self-muted, own muted", true, false, false, false, cc::room_media::MicrophoneMuted{"1", true}, {}},
        {"self-muted, another member unmuted",
         true,
         false,
         false,
         false,
         cc::room_media::MicrophoneMuted{"2", false},
         {}},
        {"self-muted, own camera unmuted", true, false, false, false, cc::room_media::CameraMuted{"1", false}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MuteHarness h(true);
        h.own_state(c.server_mute, c.server_deaf);
        (void)h.notes->take_once(c.server_mute ? "microphone unpublished resubscribe false"
                                               : "microphone published resubscribe false");
        for (const auto flag : {cc::SelfFlag::mute, cc::SelfFlag::deaf})
            if (flag == cc::SelfFlag::mute ? c.self_mute : c.self_deaf) {
                h.on_strand([&] { h.client->apply_self_mute_deaf(flag, true); });
                (void)h.notes->take_once("room muted true");
            }
        h.settle();
        (void)h.notes->take();
        (void)h.emitted(cc::ClientEventKind::voice);
        const auto shown_before = h.pending.size();

        h.room_event(c.report);
        h.settle();
        EXPECT_EQ(h.notes->take(), c.told);
        EXPECT_EQ(h.client->preferences().self_mute, c.self_mute);
        EXPECT_EQ(h.client->preferences().self_deaf, c.self_deaf);
        (void)h.emitted(cc::ClientEventKind::voice);
        EXPECT_EQ(h.pending.size(), shown_before) << "the page was told of the room's report";
    }
}

// Each report of the server's mute and deafen, in turn: what the microphone is asked to
// become, whether the page hears of it and what the engine is told. The first report
// of nothing muted is quiet but still brings the microphone to what the user may do.
TEST(VoiceServerMute, EachReportAsksTheMicrophoneForWhatTheUserMayDo) {
    struct Step {
        bool mute, deaf;
        std::optional<std::string> microphone;  // none: no change asked
        bool shown;
        std::vector<std::string> engine;
    };
    const struct Case {
        const char* name;
        std::optional<bool> speak;  // none: the channel's permissions are not known
        std::vector<Step> steps;
    } cases[] = {
        {"may speak",
         true,
         {
             {false, false, "published resubscribe false", false, {}},
             {true, false, "unpublished resubscribe false", true, {"capture true", "output false"}},
             {true, false, std::nullopt, false, {}},
             {false, true, "published resubscribe false", true, {"capture true", "output true"}},
             {false, false, "published resubscribe true", true, {"capture false", "output false"}},
         }},
        {"may not speak",
         false,
         {
             {true, false, "unpublished resubscribe false", true, {"capture true", "output false"}},
             {false, true, "no change resubscribe false", true, {"capture true", "output true"}},
             {false, false, "no change resubscribe true", true, {"capture false", "output false"}},
         }},
        {"permissions unknown", std::nullopt, {{false, false, "no change resubscribe false", false, {}}}},
    };
    for (const auto& c : cases) {
        MuteHarness h(c.speak);
        VoiceLog log;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            SCOPED_TRACE(fmt::format("{}, report {}", c.name, i));
            const auto shown_before = h.emitted(cc::ClientEventKind::voice).size();
            h.own_state(step.mute, step.deaf);
            h.settle();
            auto lines = step.microphone ? h.notes->take_once("microphone " + *step.microphone) : h.notes->take();
            std::vector<std::string> engine, microphone;
            for (auto& line : lines)
                (line.starts_with("microphone ") ? microphone : engine)
                    .push_back(line.starts_with("microphone ") ? line.substr(11) : line);
            std::erase_if(engine, [](const std::string& line) { return line.starts_with("room muted"); });
            EXPECT_EQ(engine, step.engine);
            EXPECT_EQ(microphone,
                      step.microphone ? std::vector<std::string>{*step.microphone} : std::vector<std::string>{});
            const auto shown = h.emitted(cc::ClientEventKind::voice);
            EXPECT_EQ(shown.size() - shown_before, step.shown ? 1u : 0u);
            if (step.shown) {
                const auto& status = std::get<m::VoiceStatus>(shown.back().payload);
                EXPECT_EQ(status.server_mute, step.mute);
                EXPECT_EQ(status.server_deaf, step.deaf);
            }
            if (i == 0) {
                EXPECT_EQ(log.has("voice: server mute"), step.shown) << "only a change is logged";
            }
        }
    }
}

// A channel the store did not know, whose grant named no guild either, is held with no
// guild: a self-mute or an away change while watching there stays local and is logged,
// and no request goes to a guild "0"; once the channel has its guild the change is told
// to that guild.
TEST(VoiceOwnState, AChangeInAChannelWithoutAGuildStaysLocalAndSendsNothing) {
    const struct Case {
        const char* name;
        std::function<void(const cc::ClientPtr&, bool)> change;
        std::function<bool(const cc::ClientPtr&)> kept;
        const char* line;
    } cases[] = {
        {"self mute", [](const cc::ClientPtr& c, bool on) { c->apply_self_mute_deaf(cc::SelfFlag::mute, on); },
         [](const cc::ClientPtr& c) { return c->preferences().self_mute; },
         "voice: own voice state not sent: the channel has no guild"},
        {"away while watching", [](const cc::ClientPtr& c, bool on) { c->set_away_flag(on); },
         [](const cc::ClientPtr& c) { return c->away_flag(); },
         "voice: watched streams not sent: the channel has no guild"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable seen;
        std::vector<std::string> requests;
        oru::test::RawServer server{[&](const std::string& head, const std::string&) -> std::optional<std::string> {
            {
                std::lock_guard lock(mutex);
                requests.push_back(head.substr(0, head.find(" HTTP/")));
            }
            seen.notify_all();
            return http_reply(200, R"({"channel_id":"20","user_id":"1","session_id":"s"})");
        }};
        VoiceLog log;
        auto session = bare_session();
        ClientHarness h({}, SessionHarness::hooks_for(session));
        session->set_share(std::make_shared<cc::VoiceShare>(*session, nullptr));
        h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
        auto connect_in = [&](Snowflake guild) {
            h.on_strand([&] {
                auto& s = oru::test::session_state(*session);
                s.channel = cc::GuildChannel{guild, Snowflake{20}};
                s.connection_state = m::VoiceConnectionState::connected;
                oru::test::media_state(*h.client).voice.watched_streams[Snowflake{7}] = nullptr;
            });
        };
        connect_in(Snowflake{});
        h.on_strand([&] { c.change(h.client, true); });
        EXPECT_TRUE(h.on_strand([&] { return c.kept(h.client); })) << "the change is kept here";
        EXPECT_TRUE(log.has(c.line));
        connect_in(Snowflake{10});
        h.on_strand([&] { c.change(h.client, false); });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(seen.wait_for(lock, 10s, [&] { return !requests.empty(); }));
        EXPECT_EQ(requests, (std::vector<std::string>{"PATCH /v1/guilds/10/voice-states/@me"}));
    }
}

// A device connected (connection 40) in channel 20 of guild 10, in a direct call there
// when `call` is set; a drop is never joined again, so a rejoin shows as a quick end.
struct DirectCallHarness : SessionHarness {
    static constexpr Snowflake guild{10}, channel{20};
    explicit DirectCallHarness(bool call = true) : SessionHarness(bare_session(), no_rejoin) {
        connected_in(guild, channel, 5);
        oru::test::on_client_strand(*client, [&] {
            oru::test::session_state(*session).record_connection_id(Snowflake{39});
            oru::test::session_state(*session).record_connection_id(Snowflake{40});
        });
        if (call)
            oru::test::on_client_strand(*client, [&] {
                oru::test::media_state(*client).direct_call =
                    cc::DirectCall{guild, channel, {.table = cc::DirectPairTable(Snowflake{1}, guild, channel, 10)}};
            });
    }
    static void no_rejoin(cc::ClientConfig& c) { c.voice_rejoin_window = std::chrono::seconds(0); }
    // Hands the gateway's record of the signed-in user's desktop to the session.
    void report(std::optional<Snowflake> in_channel, std::uint64_t connection,
                std::optional<Snowflake> moved_by = std::nullopt) {
        m::VoiceState state;
        state.guild_id = guild;
        state.user_id = Snowflake{1};
        state.channel_id = in_channel;
        state.connection_id = Snowflake{connection};
        state.moved_by = moved_by;
        on_strand([&] { session->on_voice_state_update(client, state); });
    }
};

TEST(VoiceOwnState, ANewerConnectionOfTheAccountInTheDirectCallsChannelTakesTheCallOver) {
    struct Case {
        const char* name;
        bool call;
        std::optional<Snowflake> channel;
        std::uint64_t connection;
        std::optional<Snowflake> moved_by;
        bool take_over;
    };
    const Case cases[] = {
        {"a newer connection in the call's channel", true, Snowflake{20}, 41, std::nullopt, true},
        {"an older connection in the call's channel", true, Snowflake{20}, 38, std::nullopt, false},
        {"a newer connection a moderator moved there", true, Snowflake{20}, 41, Snowflake{9}, false},
        {"a newer connection in another channel", true, Snowflake{21}, 41, std::nullopt, true},
        {"a newer connection in the same room, no call", false, Snowflake{20}, 41, std::nullopt, false},
    };
    for (const auto& c : cases) {
        DirectCallHarness h(c.call);
        h.report(c.channel, c.connection, c.moved_by);
        const auto left = [&] {
            return h.on_strand([&] { return !oru::test::session_state(*h.session).channel.has_value(); });
        };
        if (c.take_over) {
            // The notice is told as the record is handled; the leave follows on its own task.
            const auto notices = h.emitted(cc::ClientEventKind::voiceNotice);
            ASSERT_EQ(notices.size(), 1u) << c.name;
            EXPECT_TRUE(std::holds_alternative<m::VoiceNoticeOtherDevice>(std::get<m::VoiceNotice>(notices[0].payload)))
                << c.name;
            EXPECT_TRUE(h.until_voice(left)) << c.name;
        } else {
            // A leave wrongly started runs on its own task, which waits its turn first.
            EXPECT_FALSE(h.operation_under_way()) << c.name << ": a leave was started";
            EXPECT_TRUE(h.emitted(cc::ClientEventKind::voiceNotice).empty()) << c.name;
            EXPECT_FALSE(left()) << c.name;
        }
    }
}

TEST(VoiceOwnState, OnlyThisVeryConnectionInNoChannelRejoinsTheLostDirectRoom) {
    struct Case {
        const char* name;
        bool call;
        std::optional<Snowflake> channel;
        std::uint64_t connection;
        bool rejoin;
    };
    const Case cases[] = {
        {"this connection in no channel", true, std::nullopt, 40, true},
        {"an earlier connection of this device in no channel", true, std::nullopt, 39, false},
        {"this connection in another channel", true, Snowflake{21}, 40, false},
        {"this connection in no channel, no direct call", false, std::nullopt, 40, false},
    };
    for (const auto& c : cases) {
        VoiceLog log;
        DirectCallHarness h(c.call);
        h.report(c.channel, c.connection);
        const auto rejoined = [&] { return log.has("voice: disconnected (DirectRoomLost), not rejoining"); };
        if (c.rejoin) {
            // The rejoin runs on its own task; it gives up at once and tells the page.
            EXPECT_TRUE(h.until_voice(rejoined)) << c.name;
        } else {
            // A rejoin wrongly started runs on its own task, which waits its turn first.
            EXPECT_FALSE(h.operation_under_way()) << c.name << ": a rejoin was started";
            EXPECT_TRUE(h.emitted(cc::ClientEventKind::voice).empty()) << c.name;
            EXPECT_FALSE(rejoined()) << c.name;
        }
        EXPECT_FALSE(log.has("DirectDropped")) << c.name;
    }
}

// Only the signed-in user's desktop records act here, and while a join is being asked
// for only a record of a connection this device does not know waits for its reply:
// this device's own connection and a record without one are handled at once.
TEST(VoiceOwnState, WhichOwnRecordsActAtOnceAndWhichWaitForTheJoin) {
    enum class Told { nothing, other_device, disconnected };
    const struct Case {
        const char* name;
        Snowflake user;
        m::VoiceDevice device;
        bool signed_out;
        std::optional<std::uint64_t> connection;
        std::optional<Snowflake> channel;
        std::optional<Snowflake> moved_by;
        bool join_pending;
        Told told;
        std::size_t held;
    } cases[] = {
        {"another device's newer connection elsewhere", Snowflake{1}, m::VoiceDevice::desktop, false, 41, Snowflake{21},
         std::nullopt, false, Told::other_device, 0},
        {"the same while a join is asked for", Snowflake{1}, m::VoiceDevice::desktop, false, 41, Snowflake{21},
         std::nullopt, true, Told::nothing, 1},
        {"the account's mobile device", Snowflake{1}, m::VoiceDevice::mobile, false, 41, Snowflake{21}, std::nullopt,
         false, Told::nothing, 0},
        {"the mobile device while a join is asked for", Snowflake{1}, m::VoiceDevice::mobile, false, 41, Snowflake{21},
         std::nullopt, true, Told::nothing, 0},
        {"another user", Snowflake{2}, m::VoiceDevice::desktop, false, 41, Snowflake{21}, std::nullopt, true,
         Told::nothing, 0},
        {"signed out", Snowflake{1}, m::VoiceDevice::desktop, true, 41, Snowflake{21}, std::nullopt, false,
         Told::nothing, 0},
        {"a moderator's disconnect of this connection while a join is asked for", Snowflake{1}, m::VoiceDevice::desktop,
         false, 40, std::nullopt, Snowflake{9}, true, Told::disconnected, 0},
        {"a moderator's disconnect without a connection while a join is asked for", Snowflake{1},
         m::VoiceDevice::desktop, false, std::nullopt, std::nullopt, Snowflake{9}, true, Told::disconnected, 0},
        {"the mobile device disconnected by a moderator", Snowflake{1}, m::VoiceDevice::mobile, false, 40, std::nullopt,
         Snowflake{9}, false, Told::nothing, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectCallHarness h(false);
        if (c.signed_out)
            asio::co_spawn(h.client->executor(), h.client->sign_out(std::nullopt, false, false), asio::use_future)
                .get();
        (void)h.emitted(cc::ClientEventKind::voiceNotice);
        h.pending.clear();
        m::VoiceState state;
        state.guild_id = DirectCallHarness::guild;
        state.user_id = c.user;
        state.device = c.device;
        state.channel_id = c.channel;
        if (c.connection) state.connection_id = Snowflake{*c.connection};
        state.moved_by = c.moved_by;
        const auto held = h.on_strand([&] {
            auto& s = oru::test::session_state(*h.session);
            s.join_pending = c.join_pending;
            h.session->on_voice_state_update(h.client, state);
            return s.deferred_voice_states.size();
        });
        EXPECT_EQ(held, c.held);
        const auto notices = h.emitted(cc::ClientEventKind::voiceNotice);
        ASSERT_EQ(notices.size(), c.told == Told::nothing ? 0u : 1u);
        if (c.told == Told::nothing) continue;
        const auto& notice = std::get<m::VoiceNotice>(notices[0].payload);
        if (c.told == Told::other_device) {
            EXPECT_TRUE(std::holds_alternative<m::VoiceNoticeOtherDevice>(notice));
        } else {
            const auto* disconnected = std::get_if<m::VoiceNoticeDisconnected>(&notice);
            ASSERT_NE(disconnected, nullptr);
            EXPECT_EQ(*disconnected, (m::VoiceNoticeDisconnected{DirectCallHarness::guild, Snowflake{9}}));
        }
    }
}

// A device connected (connection 40) in channel 20 of guild 10, or holding no channel
// while it joins guild 11's channel 21, against a server that records each change of
// the own voice state.
struct OwnRecordHarness {
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<std::string> patches;  // request line and body
    oru::test::RawServer server{[this](const std::string& head, const std::string& body) -> std::optional<std::string> {
        {
            std::lock_guard lock(mutex);
            patches.push_back(head.substr(0, head.find(" HTTP/")) + " " + body);
        }
        seen.notify_all();
        return http_reply(200, R"({"channel_id":"20","user_id":"1","session_id":"s"})");
    }};
    std::shared_ptr<cc::VoiceSession> session = bare_session();
    ClientHarness h{{}, SessionHarness::hooks_for(session)};
    explicit OwnRecordHarness(bool in_channel) {
        h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
        h.on_strand([&] {
            auto& s = oru::test::session_state(*session);
            s.record_connection_id(Snowflake{40});
            if (in_channel) {
                s.channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
                s.connection_id = Snowflake{40};
                s.connection_state = m::VoiceConnectionState::connected;
            } else {
                s.target_channel = cc::GuildChannel{Snowflake{11}, Snowflake{21}};
            }
        });
    }
    void report(const m::VoiceState& state) {
        h.on_strand([&] { session->on_voice_state_update(h.client, state); });
    }
    std::vector<cc::ClientEvent> notices(std::chrono::milliseconds bound) {
        std::vector<cc::ClientEvent> out;
        while (auto e = h.wait_for(cc::ClientEventKind::voiceNotice, bound)) out.push_back(*e);
        return out;
    }
};

m::VoiceState own_record(Snowflake guild, std::optional<Snowflake> channel, std::optional<std::uint64_t> connection,
                         std::optional<Snowflake> moved_by) {
    m::VoiceState state;
    state.guild_id = guild;
    state.user_id = Snowflake{1};
    state.channel_id = channel;
    if (connection) state.connection_id = Snowflake{*connection};
    state.moved_by = moved_by;
    return state;
}

// After a rejoin (39 replaced by 40) the service may still list the replaced connection
// and send updates of it: a moderator's mute or unmute of it, or a move, is not the
// current connection's. The current connection's own updates still apply.
TEST(VoiceOwnState, AReplacedConnectionsUpdateChangesNothingOfTheCurrentOne) {
    for (const bool muted : {true, false}) {
        SCOPED_TRACE(muted ? "current muted" : "current unmuted");
        OwnRecordHarness o(true);
        const auto report = [&](std::uint64_t connection, std::optional<Snowflake> channel, bool server_mute,
                                std::optional<Snowflake> moved_by = std::nullopt) {
            auto record = own_record(Snowflake{10}, channel, connection, moved_by);
            record.server_mute = server_mute;
            o.report(record);
            return o.h.on_strand([&] {
                const auto& s = oru::test::session_state(*o.session);
                return std::pair{s.server_mute, s.channel};
            });
        };
        const std::optional<cc::GuildChannel> held = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
        o.h.on_strand([&] { oru::test::session_state(*o.session).own_connection_ids.push_front(39); });
        EXPECT_EQ(report(39, Snowflake{20}, true), std::pair(std::optional<std::pair<bool, bool>>{}, held))
            << "the replaced connection's mute was taken";
        EXPECT_EQ(report(40, Snowflake{20}, muted), std::pair(std::make_optional(std::pair{muted, false}), held));
        EXPECT_EQ(report(39, Snowflake{20}, !muted), std::pair(std::make_optional(std::pair{muted, false}), held))
            << "the replaced connection's update changed the current one's server mute";
        EXPECT_EQ(report(39, Snowflake{22}, !muted, Snowflake{9}),
                  std::pair(std::make_optional(std::pair{muted, false}), held))
            << "a moderator's move of the replaced connection moved the current one";
        EXPECT_TRUE(o.notices(300ms).empty());
    }
}

// An earlier connection of this device disconnected by a moderator in another guild (one
// a switch of guild left behind) is still this device's: the user is told, and the
// channel held is kept.
TEST(VoiceOwnState, AnEarlierConnectionDisconnectedInAnotherGuildIsTold) {
    OwnRecordHarness o(true);
    o.h.on_strand([&] { oru::test::session_state(*o.session).own_connection_ids.push_front(39); });
    o.report(own_record(Snowflake{11}, std::nullopt, 39, Snowflake{9}));
    const auto told = o.notices(300ms);
    ASSERT_EQ(told.size(), 1u);
    const auto* disconnected = std::get_if<m::VoiceNoticeDisconnected>(&std::get<m::VoiceNotice>(told[0].payload));
    ASSERT_NE(disconnected, nullptr);
    EXPECT_EQ(disconnected->guild_id, Snowflake{11});
    o.h.on_strand([&] {
        EXPECT_EQ(oru::test::session_state(*o.session).channel, (cc::GuildChannel{Snowflake{10}, Snowflake{20}}));
    });
}

// The dispatch hands the user's own voice state to the session, then to the direct
// share: the other desktop's state or the replaced connection's, even a moderator's
// disconnect of it, leaves both running, while this connection's disconnect is followed
// out of the channel and ends the share as left.
TEST(VoiceOwnState, OnlyThisConnectionsDisconnectEndsTheSessionAndTheDirectShare) {
    const struct Case {
        const char* name;
        std::uint64_t connection;  // 39 is the one a rejoin replaced, 90 the other desktop's
        bool ended;
    } cases[] = {
        {"the other desktop", 90, false},
        {"the replaced connection", 39, false},
        {"this connection", 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRecordHarness o(true);
        o.h.on_strand([&] {
            oru::test::session_state(*o.session).own_connection_ids.push_front(39);
            oru::test::media_state(*o.h.client).local_share =
                cc::DirectShareState{1280, 720, Snowflake{10}, Snowflake{20}, 4, false, false};
        });
        o.h.on_strand([&] {
            cc::gateway::apply_dispatch(*o.h.client, o.h.client->generation_counter(),
                                        m::make_event<m::EventKind::voiceStateUpdate>(
                                            own_record(Snowflake{10}, std::nullopt, c.connection, Snowflake{9})));
        });
        const auto sharing = [&] {
            return o.h.on_strand([&] { return oru::test::media_state(*o.h.client).local_share.has_value(); });
        };
        EXPECT_EQ(sharing(), !c.ended);
        // A wrong follow runs on its own task: the bound gives it the time to show.
        EXPECT_EQ(o.notices(300ms).size(), c.ended ? 1u : 0u);
        const auto in_channel = [&] {
            return o.h.on_strand([&] {
                const auto& s = oru::test::session_state(*o.session);
                return s.connection_state == m::VoiceConnectionState::connected &&
                       s.channel == cc::GuildChannel{Snowflake{10}, Snowflake{20}};
            });
        };
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (c.ended && in_channel() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);  // polling, bounded by `until`
        EXPECT_EQ(in_channel(), !c.ended);
        EXPECT_EQ(sharing(), !c.ended);
    }
}

// A moderator's record that does not move the session: a disconnect in another guild
// (told when it names this connection, or, with none, the guild being joined), or a
// record tagged with a mover in the very channel held, which only reconciles. None of
// them leaves or switches the channel held.
TEST(VoiceOwnState, AModeratorsRecordOutsideTheHeldChannelTellsButNeverMoves) {
    const struct Case {
        const char* name;
        bool in_channel;
        m::VoiceState state;
        std::optional<m::VoiceNoticeDisconnected> told;
    } cases[] = {
        {"this connection disconnected in another guild", true,
         own_record(Snowflake{11}, std::nullopt, 40, Snowflake{9}),
         m::VoiceNoticeDisconnected{Snowflake{11}, Snowflake{9}}},
        {"the same, by the user", true, own_record(Snowflake{11}, std::nullopt, 40, Snowflake{1}), std::nullopt},
        {"no connection, in the guild being joined", false,
         own_record(Snowflake{11}, std::nullopt, std::nullopt, Snowflake{9}),
         m::VoiceNoticeDisconnected{Snowflake{11}, Snowflake{9}}},
        {"no connection, in another guild than the one joined", false,
         own_record(Snowflake{12}, std::nullopt, std::nullopt, Snowflake{9}), std::nullopt},
        {"no connection while a channel is held", true,
         own_record(Snowflake{11}, std::nullopt, std::nullopt, Snowflake{9}), std::nullopt},
        {"a mover on a record of the channel held", true, own_record(Snowflake{10}, Snowflake{20}, 40, Snowflake{9}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRecordHarness o(c.in_channel);
        auto state = c.state;
        state.server_mute = true;
        o.report(state);
        // A wrong follow would run on its own task: the bound gives it the time to show.
        const auto notices = o.notices(200ms);
        ASSERT_EQ(notices.size(), c.told ? 1u : 0u);
        if (c.told) {
            EXPECT_EQ(std::get<m::VoiceNotice>(notices[0].payload), m::VoiceNotice{*c.told});
        }
        const auto [channel, server_mute] = o.h.on_strand([&] {
            const auto& s = oru::test::session_state(*o.session);
            return std::pair{s.channel, s.server_mute};
        });
        if (c.in_channel) {
            EXPECT_EQ(channel, (cc::GuildChannel{Snowflake{10}, Snowflake{20}}));
        } else {
            EXPECT_FALSE(channel);
        }
        // Only a record of the channel held reconciles the server's mute.
        const bool of_held_channel = c.state.channel_id == Snowflake{20};
        EXPECT_EQ(server_mute, of_held_channel ? std::make_optional(std::pair{true, false}) : std::nullopt);
    }
}

// The server's self mute and deafen of the channel held are set right when they differ
// from the user's: a deafened user counts as muted too.
TEST(VoiceOwnState, TheServersSelfStateIsSetToTheUsersWhereItDiffers) {
    const struct Case {
        const char* name;
        bool mute, deaf;                // the user's
        bool server_mute, server_deaf;  // the record's
        const char* sent;               // none: nothing is sent
    } cases[] = {
        {"deafened, the server has neither", false, true, false, false, R"("selfMute":true,"selfDeaf":true)"},
        {"deafened, the server has the mute only", true, true, true, false, R"("selfMute":true,"selfDeaf":true)"},
        {"deafened, the server agrees", false, true, true, true, nullptr},
        {"muted, the server has it deafened", true, false, true, true, R"("selfMute":true,"selfDeaf":false)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRecordHarness o(true);
        o.h.client->update_preferences([&](cc::Preferences& p) {
            p.self_mute = c.mute;
            p.self_deaf = c.deaf;
        });
        auto state = own_record(Snowflake{10}, Snowflake{20}, 40, std::nullopt);
        state.self_mute = c.server_mute;
        state.self_deaf = c.server_deaf;
        o.report(state);
        std::unique_lock lock(o.mutex);
        const bool sent = o.seen.wait_for(lock, c.sent ? 5s : 300ms, [&] { return !o.patches.empty(); });
        ASSERT_EQ(sent, c.sent != nullptr);
        if (!c.sent) continue;
        ASSERT_EQ(o.patches.size(), 1u);
        EXPECT_TRUE(o.patches[0].starts_with("PATCH /v1/guilds/10/voice-states/@me ")) << o.patches[0];
        EXPECT_NE(o.patches[0].find(c.sent), std::string::npos) << o.patches[0];
    }
}

// A new gateway session's ready holds the own record that the service may have rebuilt
// without the switches (as after its restart): the record of this connection, or of none,
// in the channel held is set right as an event of it would be (the user's switches sent
// again when it says otherwise, a moderator's server mute taken); another device's
// record, one of another channel, or no record, is left alone, and so is every record
// while the session is not connected.
TEST(VoiceOwnState, TheReadysOwnRecordOfTheHeldChannelIsSetToTheUsersSwitches) {
    const struct Case {
        const char* name;
        std::optional<Snowflake> channel;         // the stored record's; none: no record
        std::optional<std::uint64_t> connection;  // the stored record's
        bool connected;                           // the session
        bool sent;
        bool agrees = false;              // the record already holds the user's switches
        bool server_mute = false;         // the record's: a moderator muted the user meanwhile
        bool other_device_first = false;  // the account's other desktop is listed ahead of it
    } cases[] = {
        {"this connection's, both off", Snowflake{20}, 40, true, true},
        {"without a connection", Snowflake{20}, std::nullopt, true, true},
        {"another device's", Snowflake{20}, 41, true, false},
        {"of another channel", Snowflake{22}, 40, true, false},
        {"no record", std::nullopt, 40, true, false},
        {"while reconnecting", Snowflake{20}, 40, false, false},
        {"already the user's switches", Snowflake{20}, 40, true, false, true},
        {"server-muted meanwhile", Snowflake{20}, 40, true, false, true, true},
        {"this connection's, behind another device's", Snowflake{20}, 40, true, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRecordHarness o(true);
        o.h.client->update_preferences([](cc::Preferences& p) { p.self_deaf = true; });
        o.h.on_strand([&] {
            if (!c.connected)
                oru::test::session_state(*o.session).connection_state = m::VoiceConnectionState::reconnecting;
            if (c.channel)
                o.h.client->with_store([&](cc::Store& store) {
                    auto& records = store.guilds[Snowflake{10}].voice_states;
                    if (c.other_device_first) {
                        auto other = own_record(Snowflake{10}, Snowflake{20}, 41, std::nullopt);
                        other.self_mute = other.self_deaf = true;
                        records.push_back(other);
                    }
                    auto record = own_record(Snowflake{10}, c.channel, c.connection, std::nullopt);
                    record.self_mute = record.self_deaf = c.agrees;
                    record.server_mute = c.server_mute;
                    records.push_back(record);
                });
            o.session->on_ready_applied(o.h.client);
        });
        const auto server_mute = o.h.on_strand([&] { return oru::test::session_state(*o.session).server_mute; });
        if (c.server_mute) {
            EXPECT_EQ(server_mute, std::make_optional(std::pair{true, false}));
        }
        std::unique_lock lock(o.mutex);
        const bool sent = o.seen.wait_for(lock, c.sent ? 5s : 300ms, [&] { return !o.patches.empty(); });
        ASSERT_EQ(sent, c.sent);
        if (!c.sent) continue;
        ASSERT_EQ(o.patches.size(), 1u);
        EXPECT_TRUE(o.patches[0].starts_with("PATCH /v1/guilds/10/voice-states/@me ")) << o.patches[0];
        EXPECT_NE(o.patches[0].find(R"("selfMute":true,"selfDeaf":true)"), std::string::npos) << o.patches[0];
    }
}

// The own record of the held channel is looked at again when the room is back from a
// reconnect (a ready that came meanwhile was skipped) and when the held guild's snapshot
// comes after the ready. The service rebuilt the record with both switches off and a
// moderator's mute: the session takes the mute and tells the switches once, also when
// what it told before the reconnect differs too.
TEST(VoiceOwnState, TheOwnRecordIsCheckedWhenTheRoomIsBackAndWhenTheGuildsSnapshotComesLate) {
    const struct Case {
        const char* name;
        bool snapshot;  // else the room comes back
        std::pair<bool, bool> told_before;
        bool other_device_first = false;
    } cases[] = {
        {"the room is back, the switches told before", false, {true, true}},
        {"the room is back, other switches told before", false, {false, false}},
        {"the room is back, behind another device's record", false, {true, true}, true},
        {"the held guild's snapshot after the ready", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRecordHarness o(true);
        o.h.client->update_preferences([](cc::Preferences& p) { p.self_deaf = true; });
        o.h.on_strand([&] {
            std::vector<m::VoiceState> records;
            if (c.other_device_first) {
                auto other = own_record(Snowflake{10}, Snowflake{20}, 41, std::nullopt);
                other.self_mute = other.self_deaf = true;
                records.push_back(other);
            }
            auto record = own_record(Snowflake{10}, Snowflake{20}, 40, std::nullopt);
            record.server_mute = true;
            records.push_back(record);
            auto& s = oru::test::session_state(*o.session);
            if (c.snapshot) {
                m::GuildSnapshot snapshot;
                snapshot.guild.id = Snowflake{10};
                snapshot.voice_states = records;
                o.h.client->apply_guild_snapshot(o.h.client->generation_counter(), snapshot);
                return;
            }
            s.connection_state = m::VoiceConnectionState::reconnecting;
            s.self_told_before_reconnect = c.told_before;
            o.h.client->with_store([&](cc::Store& store) { store.guilds[Snowflake{10}].voice_states = records; });
            o.session->on_ready_applied(o.h.client);  // skipped: the room is away
            o.session->handle_session_event(o.h.client, {s.connection_generation, cc::room_media::Reconnected{}});
        });
        const auto server_mute = o.h.on_strand([&] { return oru::test::session_state(*o.session).server_mute; });
        EXPECT_EQ(server_mute, std::make_optional(std::pair{true, false}));
        std::unique_lock lock(o.mutex);
        const bool sent = o.seen.wait_for(lock, 5s, [&] { return !o.patches.empty(); });
        EXPECT_TRUE(sent) << "the switches were not told";
        if (!sent) continue;
        EXPECT_FALSE(o.seen.wait_for(lock, 300ms, [&] { return o.patches.size() > 1; })) << "told once";
        EXPECT_NE(o.patches[0].find(R"("selfMute":true,"selfDeaf":true,"connectionId":"40")"), std::string::npos)
            << o.patches[0];
    }
}

// A new gateway session's ready that comes while a join, a switch or a rejoin connects
// its room finds the session not yet connected and only stores the record: the service
// restarted and lists the new connection with both switches off and a moderator's mute.
// The join's end looks at that record, takes the mute and tells the switches once. A
// record that agrees, or one of the connection the rejoin replaced, tells nothing.
TEST(VoiceJoinSelfState, AReadyWhileTheRoomConnectsIsLookedAtWhenTheJoinEnds) {
    enum class Kind { join, switch_channel, rejoin };
    const struct Case {
        const char* name;
        Kind kind;
        std::uint64_t connection;  // the listed record's
        bool agrees;               // the record holds the user's switches
        bool changed;              // the user mutes and undeafens while the room connects
        const char* told;          // nullptr: nothing is told
    } cases[] = {
        {"a join", Kind::join, 77, false, false, R"("selfMute":true,"selfDeaf":true)"},
        {"a switch", Kind::switch_channel, 77, false, false, R"("selfMute":true,"selfDeaf":true)"},
        {"a rejoin", Kind::rejoin, 77, false, false, R"("selfMute":true,"selfDeaf":true)"},
        {"a join, the record agrees", Kind::join, 77, true, false, nullptr},
        {"a join, changed while connecting", Kind::join, 77, false, true, R"("selfMute":true,"selfDeaf":false)"},
        {"a rejoin, the replaced connection's record", Kind::rejoin, 76, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalWorld w;
        w.h->client->update_preferences([](cc::Preferences& p) { p.self_deaf = true; });
        const bool taken = c.connection == 77;  // the record is the new connection's
        if (c.kind != Kind::join) {
            if (c.kind == Kind::rejoin) {
                std::lock_guard lock(w.mutex);
                w.grant.replace(w.grant.find(R"("connectionId":"77")"), 19, R"("connectionId":"76")");
            }
            w.answer_connected();
            ASSERT_TRUE(w.join());
            std::lock_guard lock(w.mutex);
            w.grant = external_grant;
        }
        const auto channel = Snowflake{c.kind == Kind::switch_channel ? 21u : 20u};
        auto* world = &w;
        w.h->on_strand([&] {
            w.engine->answer = [world, &c, channel](std::uint64_t) {
                world->h->client->with_store([&](cc::Store& store) {
                    auto record = own_record(Snowflake{10}, channel, c.connection, std::nullopt);
                    record.self_mute = record.self_deaf = c.agrees;
                    record.server_mute = true;
                    store.guilds[Snowflake{10}].voice_states = {record};
                });
                world->session->on_ready_applied(world->h->client);
                if (c.changed) {
                    (void)world->h->client->apply_self_mute_deaf(cc::SelfFlag::deaf, false);
                    (void)world->h->client->apply_self_mute_deaf(cc::SelfFlag::mute, true);
                }
                return std::optional<cc::ExternalVoiceEvent>{cc::external_voice::Connected{}};
            };
        });
        const auto first = w.state([](cc::VoiceSessionState& s) { return s.connection_generation; });
        if (c.kind == Kind::join) {
            ASSERT_TRUE(w.join());
        } else if (c.kind == Kind::switch_channel) {
            auto switched =
                asio::co_spawn(w.h->client->executor(), w.session->switch_voice_channel(w.h->client, channel, false),
                               asio::use_future)
                    .get();
            ASSERT_TRUE(switched) << m::client_error_text(switched.error());
        } else {
            ASSERT_TRUE(w.h->client->media_event_sender().send(
                cc::MediaExternalEvent{first, cc::external_voice::Disconnected{"SignalClose"}}));
        }
        ASSERT_TRUE(wait_until([&] {
            return w.state([&](cc::VoiceSessionState& s) {
                return s.connection_state == m::VoiceConnectionState::connected && s.connection_generation > first &&
                       s.channel == cc::GuildChannel{Snowflake{10}, channel};
            });
        })) << "the room never came";
        const auto server_mute = w.state([](cc::VoiceSessionState& s) { return s.server_mute; });
        if (taken) {
            EXPECT_EQ(server_mute, std::make_optional(std::pair{true, false})) << "the listed mute was not taken";
        } else {
            EXPECT_EQ(server_mute, std::nullopt) << "the replaced connection's mute was taken";
        }

        std::unique_lock lock(w.mutex);
        if (!c.told) {
            EXPECT_FALSE(w.own_state_sent.wait_for(lock, 300ms, [&] { return !w.own_state_bodies.empty(); }))
                << "told: " << w.own_state_bodies.front();
        } else if (w.own_state_sent.wait_for(lock, 5s, [&] { return !w.own_state_bodies.empty(); })) {
            EXPECT_FALSE(w.own_state_sent.wait_for(lock, 300ms, [&] { return w.own_state_bodies.size() > 1; }))
                << "told twice: " << w.own_state_bodies.back();
            EXPECT_NE(w.own_state_bodies[0].find(fmt::format(R"({},"connectionId":"77")", c.told)), std::string::npos)
                << w.own_state_bodies[0];
        } else {
            ADD_FAILURE() << "the service never heard the user's switches";
        }
        lock.unlock();
        w.leave();
    }
}

// A grant that names no connection: at the join's end only this device's record that
// names none can be the new connection's. It is found behind records of the account's
// other desktop, of another channel or of the connection a rejoin replaced; a record of
// the replaced connection alone is neither taken nor told.
TEST(VoiceJoinSelfState, AGrantWithoutAConnectionIdLooksOnlyAtARecordWithoutOne) {
    struct Record {
        std::uint64_t channel;
        std::optional<std::uint64_t> connection;
        bool server_mute;
        bool agrees;  // holds the user's switches
    };
    const Record ours{20, std::nullopt, true, false};
    const struct Case {
        const char* name;
        bool rejoin;  // of a connection the service named 76
        std::vector<Record> listed;
        bool taken;  // `ours` is taken: its mute, and the switches told
    } cases[] = {
        {"a join, its record alone", false, {ours}, true},
        {"a join, behind the other desktop's record in another channel", false, {{30, 90, false, true}, ours}, true},
        {"a join, behind a record naming no connection in another channel", false, {{30, {}, false, true}, ours}, true},
        {"a rejoin, behind the replaced connection's record", true, {{20, 76, false, true}, ours}, true},
        {"a rejoin, the replaced connection's record alone", true, {{20, 76, true, false}}, false},
    };
    std::string no_id_grant = external_grant;
    no_id_grant.erase(no_id_grant.find(R"(,"connectionId":"77")"), 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalWorld w;
        w.h->client->update_preferences([](cc::Preferences& p) { p.self_deaf = true; });
        {
            std::lock_guard lock(w.mutex);
            w.grant = no_id_grant;
        }
        if (c.rejoin) {
            {
                std::lock_guard lock(w.mutex);
                w.grant = external_grant;
                w.grant.replace(w.grant.find(R"("connectionId":"77")"), 19, R"("connectionId":"76")");
            }
            w.answer_connected();
            ASSERT_TRUE(w.join());
            std::lock_guard lock(w.mutex);
            w.grant = no_id_grant;
            w.own_state_bodies.clear();
        }
        auto* world = &w;
        w.h->on_strand([&] {
            w.engine->answer = [world, &c](std::uint64_t) {
                world->h->client->with_store([&](cc::Store& store) {
                    auto& records = store.guilds[Snowflake{10}].voice_states;
                    records.clear();
                    for (const auto& r : c.listed) {
                        auto record = own_record(Snowflake{10}, Snowflake{r.channel}, r.connection, std::nullopt);
                        record.self_mute = record.self_deaf = r.agrees;
                        record.server_mute = r.server_mute;
                        records.push_back(record);
                    }
                });
                world->session->on_ready_applied(world->h->client);
                return std::optional<cc::ExternalVoiceEvent>{cc::external_voice::Connected{}};
            };
        });
        const auto before = w.state([](cc::VoiceSessionState& s) { return s.connection_generation; });
        if (c.rejoin) {
            ASSERT_TRUE(w.h->client->media_event_sender().send(
                cc::MediaExternalEvent{before, cc::external_voice::Disconnected{"SignalClose"}}));
        } else {
            ASSERT_TRUE(w.join());
        }
        ASSERT_TRUE(wait_until([&] {
            return w.state([&](cc::VoiceSessionState& s) {
                return s.connection_state == m::VoiceConnectionState::connected && s.connection_generation > before &&
                       !s.connection_id;
            });
        })) << "the room never came";
        const auto server_mute = w.state([](cc::VoiceSessionState& s) { return s.server_mute; });
        std::unique_lock lock(w.mutex);
        if (c.taken) {
            EXPECT_EQ(server_mute, std::make_optional(std::pair{true, false})) << "the record's mute was not taken";
            const bool told = w.own_state_sent.wait_for(lock, 5s, [&] { return !w.own_state_bodies.empty(); });
            EXPECT_TRUE(told) << "the service never heard the user's switches";
            if (told) {
                EXPECT_FALSE(w.own_state_sent.wait_for(lock, 300ms, [&] { return w.own_state_bodies.size() > 1; }))
                    << "told twice: " << w.own_state_bodies.back();
                EXPECT_EQ(w.own_state_bodies[0], R"({"selfMute":true,"selfDeaf":true})");
            }
        } else {
            EXPECT_EQ(server_mute, std::nullopt) << "the replaced connection's mute was taken";
            EXPECT_FALSE(w.own_state_sent.wait_for(lock, 300ms, [&] { return !w.own_state_bodies.empty(); }))
                << "told: " << w.own_state_bodies.front();
        }
        lock.unlock();
        w.leave();
    }
}

// After a rejoin (76 replaced by 77) a ready or a late guild snapshot may still list
// the replaced connection's record: its server mute, either way, is not the current
// connection's. The current one's record is taken, also when listed behind it.
TEST(VoiceJoinSelfState, AReadyOrSnapshotTakesOnlyTheCurrentConnectionsServerMute) {
    struct Record {
        std::uint64_t connection;
        bool server_mute;
    };
    for (const bool snapshot : {false, true}) {
        for (const bool muted : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (snapshot ? "a late snapshot" : "a ready") << ", current "
                                              << (muted ? "muted" : "unmuted"));
            ExternalWorld w;
            {
                std::lock_guard lock(w.mutex);
                w.grant.replace(w.grant.find(R"("connectionId":"77")"), 19, R"("connectionId":"76")");
            }
            w.answer_connected();
            ASSERT_TRUE(w.join());
            {
                std::lock_guard lock(w.mutex);
                w.grant = external_grant;
            }
            const auto before = w.state([](cc::VoiceSessionState& s) { return s.connection_generation; });
            ASSERT_TRUE(w.h->client->media_event_sender().send(
                cc::MediaExternalEvent{before, cc::external_voice::Disconnected{"SignalClose"}}));
            ASSERT_TRUE(wait_until([&] {
                return w.state([&](cc::VoiceSessionState& s) {
                    return s.connection_state == m::VoiceConnectionState::connected &&
                           s.connection_generation > before && s.connection_id == std::make_optional(Snowflake{77});
                });
            })) << "the rejoin never came";
            const auto store_then_check = [&](std::vector<Record> listed) {
                w.h->on_strand([&] {
                    w.h->client->with_store([&](cc::Store& store) {
                        auto& records = store.guilds[Snowflake{10}].voice_states;
                        records.clear();
                        for (const auto& r : listed) {
                            auto record = own_record(Snowflake{10}, Snowflake{20}, r.connection, std::nullopt);
                            record.server_mute = r.server_mute;
                            records.push_back(record);
                        }
                    });
                    if (snapshot)
                        w.session->on_guild_snapshot_applied(w.h->client, Snowflake{10});
                    else
                        w.session->on_ready_applied(w.h->client);
                });
                return w.state([](cc::VoiceSessionState& s) { return s.server_mute; });
            };
            EXPECT_EQ(store_then_check({{77, muted}}), std::make_optional(std::pair{muted, false}));
            EXPECT_EQ(store_then_check({{76, !muted}}), std::make_optional(std::pair{muted, false}))
                << "the replaced connection's record changed the current one's server mute";
            EXPECT_EQ(store_then_check({{76, muted}, {77, !muted}}), std::make_optional(std::pair{!muted, false}))
                << "the current connection's record behind the replaced one's was not taken";
            w.leave();
        }
    }
}

// A moderator's move or disconnect of this connection is told (the guild, the channel,
// who) and followed: a move switches to the new channel, a disconnect leaves. A move the
// user made (from another window of the account) is followed untold.
TEST(VoiceOwnState, AModeratorsMoveOrDisconnectIsToldAndFollowed) {
    const struct Case {
        const char* name;
        std::optional<Snowflake> to;
        Snowflake by;
        bool told;
    } cases[] = {
        {"moved by a moderator", Snowflake{22}, Snowflake{9}, true},
        {"moved by the user", Snowflake{22}, Snowflake{1}, false},
        {"disconnected by a moderator", std::nullopt, Snowflake{9}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRecordHarness o(true);
        o.report(own_record(Snowflake{10}, c.to, 40, c.by));
        const auto notices = o.notices(300ms);
        ASSERT_EQ(notices.size(), c.told ? 1u : 0u);
        if (c.told) {
            const auto& notice = std::get<m::VoiceNotice>(notices[0].payload);
            if (c.to) {
                EXPECT_EQ(std::get_if<m::VoiceNoticeMoved>(&notice) ? *std::get_if<m::VoiceNoticeMoved>(&notice)
                                                                    : m::VoiceNoticeMoved{},
                          (m::VoiceNoticeMoved{Snowflake{10}, *c.to, c.by}));
            } else {
                EXPECT_EQ(std::get_if<m::VoiceNoticeDisconnected>(&notice)
                              ? *std::get_if<m::VoiceNoticeDisconnected>(&notice)
                              : m::VoiceNoticeDisconnected{},
                          (m::VoiceNoticeDisconnected{Snowflake{10}, c.by}));
            }
        }
        const auto followed = [&] {
            return o.h.on_strand([&] {
                const auto& s = oru::test::session_state(*o.session);
                if (c.to) return s.target_channel && s.target_channel->second == *c.to;
                return s.connection_state == m::VoiceConnectionState::idle && !s.channel;
            });
        };
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!followed() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);  // polling, bounded by `until`
        EXPECT_TRUE(followed());
    }
}

// A rejoin ends with the session idle: when its window closes after failures worth
// retrying, or at once on a failure that is not (the service refused the join).
TEST(VoiceRejoin, TheRejoinEndsWhenTheWindowClosesOrAtAFailureNotWorthRetrying) {
    const struct Case {
        const char* name;
        bool engine_fails;  // a missing device, worth another try; else the service refuses
        std::chrono::seconds window;
    } cases[] = {
        {"the window closes", true, 1s},
        {"the service refuses", false, 600s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cc::VoiceSessionOptions options;
        options.rejoin_backoff_base = 100ms;
        options.rejoin_backoff_max = 100ms;
        auto session = std::make_shared<cc::VoiceSession>(
            [](cc::VoiceRoomParams) -> asio::awaitable<std::expected<cc::VoiceRoomHandle, std::string>> {
                co_return std::unexpected(std::string("unreachable"));
            },
            options);
        auto attempts = std::make_shared<std::atomic<int>>(0);
        oru::test::RawServer server{[&](const std::string& head, const std::string&) -> std::optional<std::string> {
            if (head.find("/voice/join") != std::string::npos) ++*attempts;
            return http_reply(403, R"({"code":40921,"message":"refused"})");
        }};
        cc::ClientHooks hooks = SessionHarness::hooks_for(session);
        hooks.start_audio_engine = [attempts, fails = c.engine_fails](
                                       const cc::ClientPtr&, cc::MediaEventSender,
                                       bool) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
            if (!fails) return std::make_shared<oru::test::SilentAudioEngine>();
            ++*attempts;
            return std::unexpected(m::ClientError::audio("no device"));
        };
        ClientHarness h([&](cc::ClientConfig& config) { config.voice_rejoin_window = c.window; }, hooks);
        h.on_strand([&] { return h.client->begin_session(server.url(""), "t", oru::test::test_user(1, "me")); });
        h.on_strand([&] {
            auto& s = oru::test::session_state(*session);
            s.channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
            s.connection_state = m::VoiceConnectionState::connected;
            s.connection_generation = 5;
        });
        const auto started = std::chrono::steady_clock::now();
        auto done =
            asio::co_spawn(h.client->executor(), session->rejoin_voice(h.client, 5, "SignalClose"), asio::use_future);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        const auto took = std::chrono::steady_clock::now() - started;
        const auto state = h.on_strand([&] {
            const auto& s = oru::test::session_state(*session);
            return std::pair{s.connection_state, s.channel};
        });
        EXPECT_EQ(state.first, m::VoiceConnectionState::idle);
        EXPECT_FALSE(state.second);
        if (c.engine_fails) {
            EXPECT_GE(took, 900ms) << "ended before the window closed";
            EXPECT_GE(attempts->load(), 2) << "tried again within the window";
        } else {
            EXPECT_EQ(attempts->load(), 1);
            EXPECT_LT(took, 5s);
        }
    }
}

// A direct-voice driver that does nothing: installed, it makes direct channels need
// the user's consent.
class SilentDirectDriver final : public cc::DirectVoiceDriver {
public:
    void start_offer(const cc::DirectPairInfo&, const std::vector<m::IceServer>&) override {}
    void answer_offer(const cc::DirectPairInfo&, const std::string&, const std::vector<m::IceServer>&) override {}
    void apply_answer(Snowflake, const std::string&) override {}
    void add_candidate(Snowflake, const std::string&) override {}
    void restart_ice(Snowflake) override {}
    void close_pair(Snowflake) override {}
    void set_media_state(const cc::DirectMediaState&) override {}
    void set_peer_volume(Snowflake, double) override {}
};

// Channel 21 of guild 10 runs on the direct path, with a direct-voice driver installed
// and no consent given.
void direct_channel_without_consent(SessionHarness& h) {
    oru::test::on_client_strand(
        *h.client, [&] { oru::test::media_state(*h.client).direct_driver = std::make_shared<SilentDirectDriver>(); });
    h.on_strand([&] {
        h.client->with_store([](cc::Store& store) {
            m::Channel direct;
            direct.id = Snowflake{21};
            direct.voice = m::VoiceSettings{};
            direct.voice->path = m::VoicePath::direct;
            store.guilds[Snowflake{10}].channels.push_back(direct);
            store.channel_guilds[Snowflake{21}] = Snowflake{10};
        });
    });
}

TEST(VoiceSwitch, AMoveIntoADirectChannelWithoutConsentIsRefusedAndTheRoomKeepsRunning) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    auto closes = std::make_shared<std::atomic<int>>(0);
    cc::MediaVoiceRoom media;
    media.room = std::make_shared<StuckRoom>(closes);
    auto room = std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(media)});
    oru::test::on_client_strand(*h.client, [&] { oru::test::session_state(*h.session).voice_room = room; });
    direct_channel_without_consent(h);
    auto moved = h.run([&](cc::ClientPtr c) { return h.session->switch_voice_channel(c, Snowflake{21}, false); });
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), m::ClientError::voice(cc::direct_consent_refusal));
    auto [state, channel, kept] = oru::test::on_client_strand(*h.client, [&] {
        return std::make_tuple(oru::test::session_state(*h.session).connection_state,
                               oru::test::session_state(*h.session).channel,
                               oru::test::session_state(*h.session).voice_room);
    });
    EXPECT_EQ(state, m::VoiceConnectionState::connected);
    EXPECT_EQ(channel, (cc::GuildChannel{Snowflake{10}, Snowflake{20}}));
    EXPECT_EQ(kept, room);
    EXPECT_EQ(closes->load(), 0);
    oru::test::on_client_strand(*h.client, [&] { oru::test::session_state(*h.session).voice_room.reset(); });
}

// A direct channel without the user's consent refuses the join with the consent error
// before the phone in that channel is considered; the refusal alone tells the page.
TEST(VoiceJoin, ADirectChannelWithoutConsentIsRefusedBeforeTheOtherDeviceIsAskedAbout) {
    SessionHarness h(bare_session());
    direct_channel_without_consent(h);
    h.on_strand([&] {
        h.client->with_store([](cc::Store& store) {
            m::VoiceState phone;
            phone.guild_id = Snowflake{10};
            phone.channel_id = Snowflake{21};
            phone.user_id = Snowflake{1};
            phone.device = m::VoiceDevice::mobile;
            store.guilds[Snowflake{10}].voice_states.push_back(phone);
        });
    });
    auto joined = h.run([&](cc::ClientPtr c) { return h.session->join_voice(c, Snowflake{21}, false); });
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), m::ClientError::voice(cc::direct_consent_refusal));
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::voiceNotice).empty());
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::voice).empty()) << "a refused join changes nothing";
}

// A drop because the server removed this client from the room is remembered for the
// channel, so that a path change the server announces right after is still followed.
TEST(VoiceRejoin, ARemovalFromTheRoomIsRememberedForAPathChangeThatFollows) {
    const std::pair<const char*, bool> cases[] = {
        {"RoomDeleted", true}, {"ParticipantRemoved", true}, {"SignalClose", false}, {"RoomClosed", false}};
    for (const auto& [reason, noted] : cases) {
        SessionHarness h(bare_session(), DirectCallHarness::no_rejoin);
        h.connected_in(Snowflake{10}, Snowflake{20}, 5);
        h.run([&](cc::ClientPtr c) { return h.session->rejoin_voice(c, 5, reason); });
        const auto drop =
            oru::test::on_client_strand(*h.client, [&] { return oru::test::media_state(*h.client).last_direct_drop; });
        ASSERT_EQ(drop.has_value(), noted) << reason;
        if (noted) {
            EXPECT_EQ(std::make_pair(drop->guild_id, drop->channel_id), std::make_pair(Snowflake{10}, Snowflake{20}));
        }
    }
}

// The room's statistics name a received camera by the member whose watched camera it
// feeds; what nobody watches stays a question mark.
TEST(VoiceStatsLog, TheRoomsStatisticsNameAWatchedCameraByItsMember) {
    VoiceLog log;
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::media_state(*h.client).voice.remote_cameras[Snowflake{9}] =
            std::make_shared<KeyedWatch>("TR_camera");
    });
    m::VoiceStatsSample sample;
    sample.streams_in = {stream_in("TR_camera"), stream_in("TR_other")};
    h.on_strand([&] { h.session->handle_session_event(h.client, {5, cc::room_media::Stats{sample}}); });
    EXPECT_TRUE(log.has("stream in 9 (camera): "));
    EXPECT_TRUE(log.has("stream in ?: "));
    oru::test::on_client_strand(*h.client, [&] { oru::test::media_state(*h.client).voice.remote_cameras.clear(); });
}

// The engine's word on the user's own voice is kept in the session as well as shown.
TEST(VoiceRoomEvents, TheEnginesOwnSpeakingIsKeptAndShown) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    const auto kept = [&] {
        return oru::test::on_client_strand(*h.client,
                                           [&] { return oru::test::session_state(*h.session).local_speaking; });
    };
    for (const bool speaking : {true, false}) {
        h.on_strand([&] { h.client->handle_media_event(cc::MediaSpeaking{speaking}); });
        EXPECT_EQ(kept(), speaking);
        auto shown = h.wait_for(cc::ClientEventKind::speaking, 2s);
        ASSERT_TRUE(shown);
        EXPECT_EQ(std::get<cc::UserFlag>(shown->payload).user_id, Snowflake{1});
        EXPECT_EQ(std::get<cc::UserFlag>(shown->payload).value, speaking);
    }
}

}  // namespace

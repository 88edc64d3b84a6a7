// The voice session's rules: connection health and its reports, which drops are
// joined again and which failures retried, stored audio settings, this device's
// connection ids, the room's events (old connections dropped, speaking, reconnecting)
// and a leave that a stuck room cannot hold.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>

#include "client_support.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/client_core/voice_session.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;
using oru::test::ClientHarness;
using namespace std::chrono_literals;
using Grade = cc::VoiceHealthGrade;

namespace {

using Clock = cc::StatsWindow::Clock;

TEST(VoiceHealth, ASampleIsGradedByItsWorstNumber) {
    struct Case {
        float rtt, loss;
        Grade grade;
    } cases[] = {{300, 0, Grade::fair}, {301, 0, Grade::poor}, {150, 0, Grade::good}, {151, 0, Grade::fair},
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

TEST(VoiceStatsReports, TheFirstSampleReportsThenOneEveryFourAndAHalfSeconds) {
    cc::StatsWindow w;
    const auto t0 = Clock::now();
    auto first = cc::aggregate_voice_stats(w, 7, {std::nullopt, 1, 2, 3}, t0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->rtt_ms) << "no sample had a round-trip time";
    EXPECT_EQ(cc::voice_stats_report_body(*first, std::nullopt),
              R"({"rttMs":null,"lossInPct":1.0,"lossOutPct":2.0,"jitterMs":3.0,"health":"good"})");
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(cc::aggregate_voice_stats(w, 7, {20.0F, 0, 0, 0}, t0 + std::chrono::seconds(i)));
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
    explicit SessionHarness(std::shared_ptr<cc::VoiceSession> s) : ClientHarness({}, hooks_for(s)), session(std::move(s)) {
        client->begin_session("http://127.0.0.1:1", "t", oru::test::test_user(1, "me"));
    }
    static cc::ClientHooks hooks_for(const std::shared_ptr<cc::VoiceSession>& s) {
        cc::ClientHooks hooks;
        hooks.voice_backend = s;
        return hooks;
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
    void connected_in(Snowflake guild, Snowflake channel, std::uint64_t generation) {
        session->with_state([&](cc::VoiceSessionState& s) {
            s.channel = cc::GuildChannel{guild, channel};
            s.connection_state = m::VoiceConnectionState::connected;
            s.connection_generation = generation;
        });
    }
};

std::shared_ptr<cc::VoiceSession> bare_session(cc::VoiceSessionOptions options = {}) {
    return std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}, options);
}

TEST(VoiceRoomEvents, EventsOfAnEarlierConnectionChangeNothing) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    h.session->handle_session_event(h.client, {4, cc::room_media::Reconnecting{}});
    h.session->handle_session_event(h.client, {4, cc::room_media::RemoteSpeaking{"7", true}});
    EXPECT_TRUE(h.collect(cc::ClientEventKind::voice, 150ms).empty());
    EXPECT_TRUE(h.collect(cc::ClientEventKind::speaking, 150ms).empty());
    EXPECT_EQ(h.session->with_state([](cc::VoiceSessionState& s) { return s.connection_state; }),
              m::VoiceConnectionState::connected);
}

TEST(VoiceRoomEvents, ReconnectingKeepsItsFirstMomentAndReconnectedClearsIt) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    h.session->handle_session_event(h.client, {5, cc::room_media::Reconnecting{}});
    const auto first = h.session->with_state([](cc::VoiceSessionState& s) { return s.reconnecting_since; });
    ASSERT_TRUE(first);
    h.session->handle_session_event(h.client, {5, cc::room_media::Reconnecting{}});
    EXPECT_EQ(h.session->with_state([](cc::VoiceSessionState& s) { return s.reconnecting_since; }), first);
    h.session->handle_session_event(h.client, {5, cc::room_media::Reconnected{}});
    auto voice = h.collect(cc::ClientEventKind::voice);
    ASSERT_EQ(voice.size(), 3u);
    EXPECT_EQ(std::get<m::VoiceStatus>(voice[0].payload).state, m::VoiceConnectionState::reconnecting);
    const auto& last = std::get<m::VoiceStatus>(voice[2].payload);
    EXPECT_EQ(last.state, m::VoiceConnectionState::connected);
    EXPECT_EQ(last.channel_id, Snowflake{20});
    EXPECT_FALSE(h.session->with_state([](cc::VoiceSessionState& s) { return s.reconnecting_since; }));
}

TEST(VoiceRoomEvents, SpeakingIsReportedOnChangeForOthersOnly) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    for (const auto& [identity, speaking] : std::vector<std::pair<std::string, bool>>{
             {"7", true}, {"7", true}, {"1", true}, {"7x", true}, {"8", false}, {"+7", false}})
        h.session->handle_session_event(h.client, {5, cc::room_media::RemoteSpeaking{identity, speaking}});
    auto events = h.collect(cc::ClientEventKind::speaking);
    ASSERT_EQ(events.size(), 2u);  // 7 starts, then stops ("+7" is 7); the own id and "7x" count for nothing
    EXPECT_EQ(std::get<cc::UserFlag>(events[0].payload).user_id, Snowflake{7});
    EXPECT_TRUE(std::get<cc::UserFlag>(events[0].payload).value);
    EXPECT_FALSE(std::get<cc::UserFlag>(events[1].payload).value);
}

TEST(VoiceSnapshot, AnIdleSessionShowsNoChannelAndNoServerMute) {
    SessionHarness h(bare_session());
    h.session->with_state([](cc::VoiceSessionState& s) {
        s.channel = cc::GuildChannel{Snowflake{1}, Snowflake{2}};
        s.server_mute = std::pair{true, true};
    });
    h.client->update_preferences([](cc::Preferences& p) { p.self_deaf = true; });
    auto idle = h.session->voice_snapshot(h.client);
    EXPECT_FALSE(idle.channel_id);
    EXPECT_FALSE(idle.server_mute);
    EXPECT_TRUE(idle.self_mute) << "deafened counts as muted";
    h.session->with_state([](cc::VoiceSessionState& s) { s.connection_state = m::VoiceConnectionState::connecting; });
    auto connecting = h.session->voice_snapshot(h.client);
    EXPECT_EQ(connecting.channel_id, Snowflake{2});
    EXPECT_TRUE(connecting.server_mute && connecting.server_deaf);
}

TEST(VoiceLeave, AStuckRoomNeverHoldsTheLeave) {
    cc::VoiceSessionOptions options;
    options.close_limit = 300ms;
    SessionHarness h(bare_session(options));
    auto closes = std::make_shared<std::atomic<int>>(0);
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    h.session->with_state([&](cc::VoiceSessionState& s) {
        cc::MediaVoiceRoom room;
        room.room = std::make_shared<StuckRoom>(closes);
        s.voice_room = std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(room)});
        s.speaking_users = {7};
    });
    const auto started = std::chrono::steady_clock::now();
    auto left = asio::co_spawn(h.io, h.session->leave_voice_channel(h.client), asio::use_future);
    ASSERT_EQ(left.wait_for(10s), std::future_status::ready) << "the leave waited for the stuck room";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(closes->load(), 1);
    auto speaking = h.emitted(cc::ClientEventKind::speaking);
    ASSERT_EQ(speaking.size(), 1u);
    EXPECT_FALSE(std::get<cc::UserFlag>(speaking[0].payload).value);
    auto voice = h.emitted(cc::ClientEventKind::voice);
    ASSERT_FALSE(voice.empty());
    EXPECT_EQ(std::get<m::VoiceStatus>(voice.back().payload).state, m::VoiceConnectionState::idle);
    EXPECT_FALSE(h.session->with_state([](cc::VoiceSessionState& s) { return s.voice_room != nullptr; }));
    EXPECT_FALSE(h.session->with_state([](cc::VoiceSessionState& s) { return s.channel.has_value(); }));
}

TEST(VoiceRejoin, ADropOfReplacedMediaDoesNothing) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    auto done = asio::co_spawn(h.io, h.session->rejoin_voice(h.client, 4, "SignalClose"), asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(h.session->with_state([](cc::VoiceSessionState& s) { return s.connection_state; }),
              m::VoiceConnectionState::connected);
    EXPECT_TRUE(h.collect(cc::ClientEventKind::voice, 150ms).empty());
}

TEST(VoiceRejoin, AFinalReasonEndsTheSessionAndDuplicateIdentityTellsWhy) {
    SessionHarness h(bare_session());
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    auto done = asio::co_spawn(h.io, h.session->rejoin_voice(h.client, 5, "DuplicateIdentity"), asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto state = h.session->with_state([](cc::VoiceSessionState& s) { return std::pair{s.connection_state, s.channel}; });
    EXPECT_EQ(state.first, m::VoiceConnectionState::idle);
    EXPECT_FALSE(state.second);
    auto notice = h.wait_for(cc::ClientEventKind::voiceNotice);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(std::holds_alternative<m::VoiceNoticeOtherDevice>(std::get<m::VoiceNotice>(notice->payload)));
}

TEST(VoiceRejoin, AWindowOfZeroNeverRejoins) {
    cc::VoiceSessionOptions options;
    options.rejoin_window = std::chrono::seconds(0);
    SessionHarness h(bare_session(options));
    h.connected_in(Snowflake{10}, Snowflake{20}, 5);
    auto done = asio::co_spawn(h.io, h.session->rejoin_voice(h.client, 5, "SignalClose"), asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(h.session->with_state([](cc::VoiceSessionState& s) { return s.connection_state; }),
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
    };
    for (const auto& [agent, version] : cases) {
        cc::ClientConfig config;
        config.user_agent = agent;
        config.device_form = 0;
        EXPECT_EQ(cc::gateway::client_info_for(config).version, version) << agent;
    }
}

}  // namespace

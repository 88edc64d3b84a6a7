// The own screen share and the watched streams in the voice session: the settings a
// share's arguments give, the share modes of a grant and a plan, and the rules of the
// start, change, end and watch over a media side that records what it is asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "client_support.hpp"
#include "raw_server.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/base/async_mutex.hpp"
#include "oru/base/log.hpp"
#include "oru/client_core/voice_share.hpp"
#include "media_state.hpp"
#include "voice_fakes.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;
using oru::test::ClientHarness;
using namespace std::chrono_literals;

namespace {

m::ShareSettings args(std::string source_id, std::uint32_t fps = 30) {
    m::ShareSettings a;
    a.source_id = std::move(source_id);
    a.fps = fps;
    return a;
}

TEST(ShareSettingsFromArgs, TheFrameRateFallsIntoThreeClasses) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 15},  {1, 15},  {22, 15},  {23, 30},
                                                             {45, 30}, {46, 60}, {144, 60}, {240, 60}};
    for (auto [asked, got] : cases) {
        auto s = cc::capture_settings_from_args(args("1", asked), false);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->fps, got) << asked;
    }
}

TEST(ShareSettingsFromArgs, SourceIdsAreUnsignedDecimalNumbers) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> id;
    } cases[] = {{"42", 42},  {"+42", 42}, {"18446744073709551615", 18446744073709551615ULL},
                 {"-1", {}},  {"", {}},    {"+", {}},
                 {"42a", {}}, {"abc", {}}, {"18446744073709551616", {}}};
    for (const auto& c : cases) {
        auto s = cc::capture_settings_from_args(args(c.text), false);
        if (c.id) {
            ASSERT_TRUE(s) << c.text;
            EXPECT_EQ(s->source_id, *c.id);
            continue;
        }
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().kind(), m::ClientErrorKind::Api) << c.text;
        const auto* api = s.error().api();
        ASSERT_NE(api, nullptr);
        const auto* validation = api->get_if<m::ApiError::Validation>();
        ASSERT_NE(validation, nullptr) << c.text;
        ASSERT_EQ(validation->errors.size(), 1u);
        EXPECT_EQ(validation->errors[0], (m::FieldError{"sourceId", "not a source id"}));
    }
}

TEST(ShareSettingsFromArgs, ResolutionChoicesCapTheLines) {
    using R = m::ShareResolutionCap;
    const std::pair<R, std::optional<std::uint32_t>> cases[] = {{R::auto_, 1080},  {R::r720p, 720},   {R::r1080p, 1080},
                                                                {R::r1440p, 1440}, {R::r2160p, 2160}, {R::source, {}}};
    for (auto [cap, lines] : cases) EXPECT_EQ(cc::share_max_lines(cap), lines) << static_cast<int>(cap);
}

TEST(ShareModes, TheGrantAndThePlanDecideThePaths) {
    struct Case {
        bool screen, p2p, plan;
        cc::ShareModes want;
    } cases[] = {
        {true, false, false, {false, true, false}},  {true, false, true, {false, true, false}},
        {true, true, true, {true, true, false}},     {true, true, false, {true, false, true}},
        {false, true, true, {true, false, false}},   {false, true, false, {true, false, true}},
        {false, false, true, {false, false, false}}, {false, false, false, {false, false, false}},
    };
    for (const auto& c : cases) {
        m::VoiceGrants grant;
        if (c.screen) grant.can_publish_sources = {m::PublishSource::microphone, m::PublishSource::screenShare};
        grant.can_stream_p2p = c.p2p;
        EXPECT_EQ(cc::share_modes_of(grant, c.plan), c.want) << c.screen << c.p2p << c.plan;
    }
    EXPECT_EQ(cc::share_modes_of(std::nullopt, true), cc::ShareModes{}) << "outside voice nothing is offered";
    EXPECT_EQ(cc::share_modes_json({true, false, true}), R"({"p2p":true,"server":false,"serverNeedsPlan":true})");
}

// A share that records its changes; its size follows the cap of a 1366 × 768 source.
class FakeShare final : public cc::LocalShare {
public:
    explicit FakeShare(cc::CaptureSettings s) : settings_(std::move(s)) {}
    cc::ShareResult state() const override { return size_of(settings_); }
    cc::CaptureSettings settings() const override { return settings_; }
    bool source_lost() const override { return lost; }
    asio::awaitable<std::expected<cc::ShareResult, std::string>> change(cc::CaptureSettings s) override {
        changes.push_back(s);
        if (fail_change) co_return std::unexpected(std::string("the new source produced no frames"));
        settings_ = s;
        co_return size_of(s);
    }
    asio::awaitable<void> stop() override {
        ++stops;
        if (stop_gate) {
            auto passed = co_await stop_gate->lock();
        }
    }
    void apply_ceilings() override { ++ceilings; }
    std::shared_ptr<cc::FrameSource> preview(bool on) override {
        preview_wanted = on;
        return on ? picture : nullptr;
    }
    static cc::ShareResult size_of(const cc::CaptureSettings& s) {
        if (s.max_lines && *s.max_lines < 768) return {1280, 720, s.audio != m::ShareAudioChoice::none};
        return {1366, 768, s.audio != m::ShareAudioChoice::none};
    }

    std::atomic<bool> lost{false};
    std::vector<cc::CaptureSettings> changes;
    int stops = 0;
    int ceilings = 0;
    bool fail_change = false;
    std::atomic<bool> preview_wanted{false};
    std::shared_ptr<cc::FrameSource> picture = std::make_shared<cc::FrameSource>();
    // When set, a stop waits for this lock before it ends.
    std::shared_ptr<oru::base::AsyncMutex> stop_gate;

private:
    cc::CaptureSettings settings_;
};

class FakeWatch final : public cc::FrameSource {
public:
    explicit FakeWatch(std::shared_ptr<std::atomic<int>> released) : released_(std::move(released)) {}
    ~FakeWatch() override { ++*released_; }

private:
    std::shared_ptr<std::atomic<int>> released_;
};

class FakeMedia final : public cc::ShareMedia {
public:
    asio::awaitable<std::expected<std::shared_ptr<cc::LocalShare>, std::string>> start(cc::VoiceRoomHandle,
                                                                                       cc::CaptureSettings s) override {
        if (fail_start) co_return std::unexpected(std::string("video error: the selected source produced no frames"));
        if (start_gate) {
            ++starts_at_gate;
            auto passed = co_await start_gate->lock();
        }
        auto share = std::make_shared<FakeShare>(s);
        share->stop_gate = stop_gate;
        started.push_back(share);
        co_return share;
    }
    asio::awaitable<std::expected<std::shared_ptr<cc::FrameSource>, std::string>> watch(cc::VoiceRoomHandle,
                                                                                        std::string identity) override {
        identities.push_back(identity);
        if (!streaming) co_return std::unexpected(identity + " is not streaming");
        if (during_watch) during_watch();
        if (gate) {
            auto passed = co_await gate->lock();
        }
        co_return std::make_shared<FakeWatch>(released);
    }
    std::vector<m::ShareSource> sources() override { return {}; }
    std::optional<std::string> snapshot(m::ShareSourceKind, std::string_view, std::uint32_t, std::uint32_t) override {
        return std::nullopt;
    }

    std::vector<std::shared_ptr<FakeShare>> started;
    // Starts that came to `start_gate`.
    int starts_at_gate = 0;
    std::vector<std::string> identities;
    bool fail_start = false;
    bool streaming = true;
    // What happens while a watch is being made (it awaits the room's subscription).
    std::function<void()> during_watch;
    // When set, a watch waits for this lock before its picture comes.
    std::shared_ptr<oru::base::AsyncMutex> gate;
    std::shared_ptr<oru::base::AsyncMutex> start_gate;
    // Handed to every share started from now on (see `FakeShare::stop_gate`).
    std::shared_ptr<oru::base::AsyncMutex> stop_gate;
    std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
};

struct ShareHarness : ClientHarness {
    std::shared_ptr<cc::VoiceSession> session;
    std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
    cc::VoiceShare* share = nullptr;

    ShareHarness() : ShareHarness(std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{})) {}
    explicit ShareHarness(std::shared_ptr<cc::VoiceSession> s, std::function<void(cc::ClientConfig&)> adjust = {},
                          const std::function<void(cc::ClientHooks&)>& more_hooks = {})
        : ClientHarness(std::move(adjust), hooks_for(s, more_hooks)), session(s) {
        session->set_share(std::make_shared<cc::VoiceShare>(*session, media));
        share = session->share().get();
        sign_in("http://127.0.0.1:1", "t", oru::test::test_user(1, "me"));
    }
    // The session's room here is an empty stand-in with nothing to close: a close the
    // client's last handle spawned while the runtime ends would never run.
    ~ShareHarness() {
        oru::test::on_client_strand(*client, [&] { oru::test::session_state(*session).voice_room.reset(); });
    }
    static cc::ClientHooks hooks_for(const std::shared_ptr<cc::VoiceSession>& s,
                                     const std::function<void(cc::ClientHooks&)>& more = {}) {
        cc::ClientHooks hooks;
        hooks.voice_backend = s;
        if (more) more(hooks);
        return hooks;
    }
    // The sign-out's and the shutdown's leave, as the desktop installs it.
    static void leave_on_session_end(cc::ClientHooks& hooks) {
        std::weak_ptr<cc::VoiceSession> weak = std::dynamic_pointer_cast<cc::VoiceSession>(hooks.voice_backend);
        hooks.leave_voice_channel = [weak](cc::ClientPtr client) -> asio::awaitable<void> {
            if (auto s = weak.lock()) co_await s->leave_voice_channel(std::move(client));
        };
    }
    void in_room() {
        oru::test::on_client_strand(*client, [&] {
            oru::test::session_state(*session).channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
            oru::test::session_state(*session).connection_state = m::VoiceConnectionState::connected;
            oru::test::session_state(*session).voice_room = std::make_shared<cc::VoiceRoom>();
        });
    }
    // A room event of the connection `generation`, handled on the strand as the pump would.
    void session_event(std::uint64_t generation, cc::RoomMediaEvent event) {
        oru::test::on_client_strand(*client, [&] {
            return session->handle_session_event(client, {generation, std::move(event)});
        });
    }
    std::vector<cc::ClientEvent> emitted(cc::ClientEventKind kind) {
        while (auto e = events->try_receive()) pending.push_back(*e);
        std::vector<cc::ClientEvent> out;
        for (const auto& e : pending)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    template <class A>
    auto wait(A awaitable) {
        auto f = asio::co_spawn(client->executor(), std::move(awaitable), asio::use_future);
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
    // Whether the condition, checked on the strand, comes to hold within the bound
    // (the events stay where `emitted` finds them).
    template <class F>
    bool soon(F condition, std::chrono::milliseconds bound = 10s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!on_strand(condition)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    bool announce_waits() {
        return soon([&] { return oru::test::announce_waiting(*session); });
    }
    std::vector<cc::ClientEvent> pending;
};

TEST(ScreenShareStart, OutsideVoiceItFailsAsNotInVoice) {
    ShareHarness h;
    auto started = h.wait(h.share->share_screen_in_voice(h.client, args("1"), m::StreamMode::server));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), m::ClientErrorKind::NotInVoice);
    EXPECT_TRUE(h.media->started.empty());
}

TEST(ScreenShareStart, TheGrantIsCheckedBeforeAnythingStarts) {
    ShareHarness h;
    h.in_room();
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*h.session).voice_grants = m::VoiceGrants{};
        oru::test::session_state(*h.session).voice_grants->can_stream_p2p = true;  // no "screenShare";
    });
    auto server = h.wait(h.share->share_screen_in_voice(h.client, args("1"), m::StreamMode::server));
    ASSERT_FALSE(server);
    ASSERT_NE(server.error().api(), nullptr);
    EXPECT_TRUE(server.error().api()->is<m::ApiError::PlanLimitReached>());
    oru::test::on_client_strand(*h.client,
                                [&] { oru::test::session_state(*h.session).voice_grants->can_stream_p2p = false; });
    auto direct = h.wait(h.share->share_screen_in_voice(h.client, args("1"), m::StreamMode::p2p));
    ASSERT_FALSE(direct);
    ASSERT_NE(direct.error().api(), nullptr);
    EXPECT_TRUE(direct.error().api()->is<m::ApiError::Forbidden>());
    EXPECT_TRUE(h.media->started.empty());
}

TEST(ScreenShareStart, ABadSourceIdLeavesTheRunningShareRunning) {
    ShareHarness h;
    h.in_room();
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
    auto second = h.wait(h.share->share_screen_in_voice(h.client, args("x"), m::StreamMode::server));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().api(), nullptr);
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.share->running(); }), h.media->started.at(0));
    EXPECT_EQ(h.media->started[0]->stops, 0);
}

TEST(ScreenShareStart, ASecondShareReplacesTheFirstAndEachIsAnnounced) {
    ShareHarness h;
    h.in_room();
    auto first = h.wait(h.share->share_screen_in_voice(h.client, args("7", 60), m::StreamMode::unknown));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (cc::ShareResult{1366, 768, true}));
    EXPECT_EQ(h.media->started.at(0)->settings().fps, 60u);
    EXPECT_FALSE(h.media->started[0]->settings().direct) << "an unknown mode shares through the server";
    auto second = h.wait(h.share->share_screen_in_voice(h.client, args("8"), m::StreamMode::server));
    ASSERT_TRUE(second);
    EXPECT_EQ(h.media->started[0]->stops, 1) << "the first share was not stopped";
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.share->running(); }), h.media->started.at(1));
    auto states = h.emitted(cc::ClientEventKind::shareState);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(std::get<m::ShareState>(states[1].payload).sharing);
    EXPECT_EQ(std::get<m::ShareState>(states[1].payload).width, 1366u);
}

TEST(ScreenShareStart, AFailedCaptureIsAVoiceErrorAndLeavesNoShare) {
    ShareHarness h;
    h.in_room();
    h.media->fail_start = true;
    auto started = h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), m::ClientErrorKind::Voice);
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.share->running(); }), nullptr);
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::shareState).empty());
}

// A share stopped for a new one that cannot start leaves nothing shared, and the page
// hears that: its last share state says nothing is shared.
TEST(ScreenShareStart, AReplacementThatFailsEndsTheOldShareAndTellsThePageNothingIsShared) {
    struct Case {
        const char* what;
        std::function<void(ShareHarness&)> break_it;
        m::ClientErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"the new capture fails", [](ShareHarness& h) { h.media->fail_start = true; }, m::ClientErrorKind::Voice},
        {"the room went meanwhile",
         [](ShareHarness& h) {
             oru::test::on_client_strand(*h.client, [&] { oru::test::session_state(*h.session).voice_room.reset(); });
         },
         m::ClientErrorKind::NotInVoice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShareHarness h;
        h.in_room();
        ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
        c.break_it(h);
        auto second = h.wait(h.share->share_screen_in_voice(h.client, args("8"), m::StreamMode::server));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind(), c.kind);
        EXPECT_EQ(h.media->started.at(0)->stops, 1);
        EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.share->running(); }), nullptr);
        auto states = h.emitted(cc::ClientEventKind::shareState);
        ASSERT_EQ(states.size(), 2u);
        EXPECT_TRUE(std::get<m::ShareState>(states[0].payload).sharing);
        EXPECT_FALSE(std::get<m::ShareState>(states[1].payload).sharing);
        EXPECT_FALSE(std::get<m::ShareState>(states[1].payload).source_lost);
    }
}

TEST(ScreenShareChange, WithoutAShareNothingIsSharedEvenForABadSourceId) {
    ShareHarness h;
    auto changed = h.wait(h.share->update_screen_share(h.client, args("not a number")));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), m::ClientErrorKind::Voice);
    EXPECT_EQ(m::client_error_text(changed.error()), "voice: nothing is shared");
}

TEST(ScreenShareChange, NewSettingsReachTheRunningShareAndAFailureKeepsTheOld) {
    ShareHarness h;
    h.in_room();
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
    auto fresh = args("7", 15);
    fresh.resolution = m::ShareResolutionCap::r720p;
    fresh.audio = m::ShareAudioChoice::none;
    auto changed = h.wait(h.share->update_screen_share(h.client, fresh));
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (cc::ShareResult{1280, 720, false}));
    auto& share = *h.media->started.at(0);
    ASSERT_EQ(share.changes.size(), 1u);
    EXPECT_EQ(share.changes[0].fps, 15u);
    EXPECT_EQ(share.changes[0].max_lines, 720u);

    auto bad = h.wait(h.share->update_screen_share(h.client, args("-1")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(share.changes.size(), 1u) << "a bad source id reached the share";

    share.fail_change = true;
    auto failed = h.wait(h.share->update_screen_share(h.client, args("9")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(m::client_error_text(failed.error()), "voice: video error: the new source produced no frames");
    EXPECT_EQ(share.settings().max_lines, 720u) << "the old settings stay";
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.share->running(); }), h.media->started[0]);
}

TEST(ScreenShareEnd, StoppingTellsThePageOnceAndNothingWhenNoneRuns) {
    ShareHarness h;
    h.wait(h.share->end_screen_share(h.client, "stopped by the user", false));
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::shareState).empty());
    h.in_room();
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
    h.wait(h.share->end_screen_share(h.client, "stopped by the user", false));
    h.wait(h.share->end_screen_share(h.client, "stopped by the user", false));
    EXPECT_EQ(h.media->started.at(0)->stops, 1);
    auto states = h.emitted(cc::ClientEventKind::shareState);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(std::get<m::ShareState>(states[1].payload), m::ShareState{});
}

TEST(ScreenShareEnd, ALostSourceEndsTheShareWithTheFlag) {
    ShareHarness h;
    h.in_room();
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
    h.media->started.at(0)->lost = true;
    // The share is let go of first; the page is told once its capture has stopped.
    std::vector<cc::ClientEvent> states;
    for (int i = 0; i < 100 && states.size() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        states = h.emitted(cc::ClientEventKind::shareState);
    }
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.share->running(); }), nullptr)
        << "the lost source did not end the share";
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(std::get<m::ShareState>(states[1].payload).source_lost);
}

TEST(StreamWatch, OutsideVoiceItFailsAndAMissingStreamIsAVoiceError) {
    ShareHarness h;
    auto outside = h.wait(h.share->watch_stream(h.client, Snowflake{5}));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind(), m::ClientErrorKind::NotInVoice);
    h.in_room();
    h.media->streaming = false;
    auto missing = h.wait(h.share->watch_stream(h.client, Snowflake{5}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(m::client_error_text(missing.error()), "voice: voice error: 5 is not streaming");
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::watching).empty());
}

TEST(StreamWatch, AWatchIsAnnouncedOnceAndEndsWithTheStream) {
    ShareHarness h;
    h.in_room();
    ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5})));
    ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5})));
    EXPECT_EQ(h.media->identities, std::vector<std::string>{"5"}) << "a watched stream was asked for again";
    EXPECT_NE(
        oru::test::on_client_strand(*h.client, [&] { return h.share->stream_video_view(h.client, Snowflake{5}); }),
        nullptr);
    EXPECT_EQ(
        oru::test::on_client_strand(*h.client, [&] { return h.share->stream_video_view(h.client, Snowflake{6}); }),
        nullptr);
    // The sharer stops: the watch goes, before the stream's own event.
    h.session_event(0, cc::room_media::StreamUnpublished{"5"});
    EXPECT_EQ(h.media->released->load(), 1);
    auto watching = h.emitted(cc::ClientEventKind::watching);
    ASSERT_EQ(watching.size(), 2u);
    EXPECT_TRUE(std::get<m::UserFlag>(watching[0].payload).value);
    EXPECT_FALSE(std::get<m::UserFlag>(watching[1].payload).value);
    // Stopping a watch that is gone emits nothing.
    h.on_strand([&] { h.share->stop_watching_stream(h.client, Snowflake{5}); });
    EXPECT_EQ(h.emitted(cc::ClientEventKind::watching).size(), 2u);
}

// The page hears "stream" false whenever a stream ends, and whenever a sharer whose
// stream is live leaves, announced or not (an external engine may not announce the
// end); the watch goes before either.
TEST(StreamWatch, AStreamEndsForThePageWithItsEndOrItsSharersLeave) {
    using Event = cc::RoomMediaEvent;
    const cc::RoomMediaEvent published = cc::room_media::StreamPublished{"5"};
    const cc::RoomMediaEvent unpublished = cc::room_media::StreamUnpublished{"5"};
    const cc::RoomMediaEvent left = cc::room_media::ParticipantLeft{"5"};
    const struct Case {
        const char* name;
        bool watched;
        std::vector<Event> events;
        std::vector<std::string> told;  // "watching" and "stream" events, in order
    } cases[] = {
        {"a live sharer leaves unannounced", false, {published, left}, {"stream 5 true", "stream 5 false"}},
        {"a watched sharer leaves unannounced",
         true,
         {published, left},
         {"watching 5 true", "stream 5 true", "watching 5 false", "stream 5 false"}},
        {"a sharer leaves after the end", false, {published, unpublished, left}, {"stream 5 true", "stream 5 false"}},
        {"a member who never shared leaves", false, {left}, {}},
        {"an end never seen starting", false, {unpublished}, {"stream 5 false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareHarness h;
        h.in_room();
        if (c.watched) {
            ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5})));
        }
        for (const auto& event : c.events) h.session_event(0, event);
        std::vector<std::string> told;
        (void)h.emitted(cc::ClientEventKind::stream);
        for (const auto& e : h.pending) {
            if (e.kind != cc::ClientEventKind::stream && e.kind != cc::ClientEventKind::watching) continue;
            const auto& flag = std::get<m::UserFlag>(e.payload);
            told.push_back(fmt::format("{} {} {}", e.kind == cc::ClientEventKind::stream ? "stream" : "watching",
                                       flag.user_id.value, flag.value));
        }
        EXPECT_EQ(told, c.told);
        EXPECT_TRUE(oru::test::on_client_strand(
            *h.client, [&] { return oru::test::session_state(*h.session).live_streams.empty(); }));
    }
}

// The sharer stops, or the user stops watching, while the watch is still being made:
// the watch it made is let go, nothing is left to open a viewer on, and the page hears
// of no watch.
TEST(StreamWatch, AStreamThatEndsWhileItsWatchIsMadeLeavesNoWatch) {
    struct Case {
        const char* meanwhile;
        std::string error;
    };
    for (const Case& c : {Case{"stream ends", "voice: voice error: 5 is not streaming"},
                          Case{"user stops", fmt::format("voice: {}", cc::p2p_watch_stopped_text)}}) {
        ShareHarness h;
        h.in_room();
        const bool stream_ends = std::string_view(c.meanwhile) == "stream ends";
        h.media->during_watch = [&] {
            if (stream_ends)
                h.session_event(0, cc::room_media::StreamUnpublished{"5"});
            else
                h.share->stop_watching_stream(h.client, Snowflake{5});
        };
        auto watched = h.wait(h.share->watch_stream(h.client, Snowflake{5}));
        ASSERT_FALSE(watched) << c.meanwhile;
        EXPECT_EQ(m::client_error_text(watched.error()), c.error);
        EXPECT_EQ(
            oru::test::on_client_strand(*h.client, [&] { return h.share->stream_video_view(h.client, Snowflake{5}); }),
            nullptr)
            << c.meanwhile;
        EXPECT_EQ(h.media->released->load(), 1) << c.meanwhile;
        EXPECT_TRUE(h.emitted(cc::ClientEventKind::watching).empty()) << c.meanwhile;
        // The sharer's next stream is watched as usual.
        h.media->during_watch = nullptr;
        ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5}))) << c.meanwhile;
        EXPECT_NE(
            oru::test::on_client_strand(*h.client, [&] { return h.share->stream_video_view(h.client, Snowflake{5}); }),
            nullptr)
            << c.meanwhile;
    }
}

// The sharer's stream ends while a second watch of it waits behind the first: the user
// stopped nothing, so the second looks the stream up again and watches it when it runs
// once more, or fails as not streaming when it does not.
TEST(StreamWatch, AStreamEndLeavesAQueuedWatchToLookTheStreamUpAgain) {
    for (const bool restarts : {true, false}) {
        SCOPED_TRACE(restarts ? "the stream starts again" : "the stream ends");
        ShareHarness h;
        h.in_room();
        h.media->gate = std::make_shared<oru::base::AsyncMutex>();
        auto held = h.on_strand([&] { return h.media->gate->try_lock(); });
        ASSERT_TRUE(held);
        auto first =
            asio::co_spawn(h.client->executor(), h.share->watch_stream(h.client, Snowflake{5}), asio::use_future);
        for (int i = 0; i < 250 && h.on_strand([&] { return h.media->identities.empty(); }); ++i)
            std::this_thread::sleep_for(20ms);  // bounded
        ASSERT_EQ(h.on_strand([&] { return h.media->identities.size(); }), 1u);
        auto second =
            asio::co_spawn(h.client->executor(), h.share->watch_stream(h.client, Snowflake{5}), asio::use_future);
        h.on_strand([] {});  // the second watch has begun and waits for the first
        h.session_event(0, cc::room_media::StreamUnpublished{"5"});
        if (restarts)
            h.session_event(0, cc::room_media::StreamPublished{"5"});
        else
            h.on_strand([&] { h.media->streaming = false; });
        h.on_strand([&] { held.reset(); });
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(first.get()) << "the first watch's stream ended while it was made";
        const auto watched = second.get();
        EXPECT_EQ(h.on_strand([&] { return h.media->identities.size(); }), 2u);
        const auto view =
            oru::test::on_client_strand(*h.client, [&] { return h.share->stream_video_view(h.client, Snowflake{5}); });
        if (restarts) {
            EXPECT_TRUE(watched) << (watched ? "" : m::client_error_text(watched.error()));
            EXPECT_NE(view, nullptr);
        } else {
            ASSERT_FALSE(watched);
            EXPECT_EQ(m::client_error_text(watched.error()), "voice: voice error: 5 is not streaming");
            EXPECT_EQ(view, nullptr);
        }
    }
}

TEST(StreamWatch, LeavingVoiceEndsTheShareAndEveryWatch) {
    ShareHarness h;
    h.in_room();
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
    ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5})));
    oru::test::on_client_strand(
        *h.client, [&] { oru::test::session_state(*h.session).voice_room.reset(); });  // no room to close here
    h.wait(h.session->unpublish_voice_media(h.client));
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.share->running(); }), nullptr);
    EXPECT_EQ(h.media->started.at(0)->stops, 1);
    EXPECT_EQ(h.media->released->load(), 1);
    auto watching = h.emitted(cc::ClientEventKind::watching);
    ASSERT_EQ(watching.size(), 2u);
    EXPECT_FALSE(std::get<m::UserFlag>(watching[1].payload).value);
}

// Member 5 streams peer to peer in the voice channel 20 of guild 10.
static void member_streams_directly(ShareHarness& h) {
    oru::test::on_client_strand(*h.client, [&] {
        h.client->with_store([](cc::Store& store) {
            m::GuildSnapshot g;
            g.guild.id = Snowflake{10};
            m::VoiceState sharer;
            sharer.guild_id = Snowflake{10};
            sharer.user_id = Snowflake{5};
            sharer.channel_id = Snowflake{20};
            sharer.streaming = true;
            sharer.stream = m::StreamInfo{};
            sharer.stream->mode = m::StreamMode::p2p;
            g.voice_states = {sharer};
            store.guilds[Snowflake{10}] = g;
        });
    });
}

// Between a drop and the rejoin the session keeps its channel but has neither a room
// nor a direct call: a member's peer-to-peer stream is not watched then (the watch
// would run on with nothing in voice if the rejoin gave up).
TEST(StreamWatch, APeerToPeerStreamIsNotWatchedWhileTheSessionWaitsToRejoin) {
    std::atomic<int> requests = 0;
    oru::test::RawServer server{[&](const std::string&, const std::string&) -> std::optional<std::string> {
        ++requests;
        return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    }};
    ShareHarness h;
    h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
    member_streams_directly(h);
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*h.session).channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
        oru::test::session_state(*h.session).connection_state = m::VoiceConnectionState::reconnecting;
    });
    const int before = requests.load();

    auto watched = h.wait(h.share->watch_stream(h.client, Snowflake{5}));
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error().kind(), m::ClientErrorKind::NotInVoice);
    // The watch asks the service itself and awaits the answer: one that has returned
    // asked already or never will.
    EXPECT_EQ(requests.load(), before) << "the service was asked for a watch";
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::watching).empty());
    EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] {
        return oru::test::media_state(*h.client).voice.watched_streams.empty() &&
               oru::test::media_state(*h.client).share_sessions.empty();
    }));
}

// A voice session on the direct path has no room to receive a server stream from: the
// member counts as watched all the same (the page and the service hear of it), with no
// picture to open, until it is stopped or the session ends.
TEST(StreamWatch, OnTheDirectPathAServerStreamCountsAsWatchedWithoutAPicture) {
    std::mutex mutex;
    std::vector<std::string> patches;
    oru::test::RawServer server{[&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        if (head.starts_with("PATCH /v1/guilds/10/voice-states/@me ")) {
            std::lock_guard lock(mutex);
            patches.push_back(body);
        }
        return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    }};
    ShareHarness h;
    h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
    oru::test::on_client_strand(*h.client, [&] {
        // Member 5 shares through the server; member 6 is in the channel and shares nothing.
        h.client->with_store([](cc::Store& store) {
            m::GuildSnapshot g;
            g.guild.id = Snowflake{10};
            m::VoiceState sharer, other;
            sharer.guild_id = other.guild_id = Snowflake{10};
            sharer.channel_id = other.channel_id = Snowflake{20};
            sharer.user_id = Snowflake{5};
            other.user_id = Snowflake{6};
            sharer.streaming = true;
            g.voice_states = {sharer, other};
            store.guilds[Snowflake{10}] = g;
        });
        oru::test::session_state(*h.session).channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
        oru::test::session_state(*h.session).connection_state = m::VoiceConnectionState::connected;
        oru::test::media_state(*h.client).direct_call =
            cc::DirectCall{Snowflake{10},
                           Snowflake{20},
                           {.table = cc::DirectPairTable(Snowflake{1}, Snowflake{10}, Snowflake{20}, 10)}};
    });
    auto last_patch = [&] {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(mutex);
                if (!patches.empty()) return patches.back();
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::string();
    };

    // A member whose stream this client has not heard of (the voice state that
    // names a share just started may still be on its way) is not watched: the
    // caller hears so, and may ask again once the stream is known.
    for (const auto member : {Snowflake{6}, Snowflake{7}}) {
        auto refused = h.wait(h.share->watch_stream(h.client, member));
        ASSERT_FALSE(refused) << member.value;
        EXPECT_EQ(refused.error().kind(), m::ClientErrorKind::Voice);
        EXPECT_EQ(m::client_error_text(refused.error()),
                  fmt::format("voice: voice error: {} is not streaming", member.value));
    }
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::watching).empty());

    ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5})));
    ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5}))) << "a watched member is watched already";
    EXPECT_TRUE(h.media->identities.empty()) << "no room is asked for the stream";
    EXPECT_EQ(
        oru::test::on_client_strand(*h.client, [&] { return h.share->stream_video_view(h.client, Snowflake{5}); }),
        nullptr);
    auto watching = h.emitted(cc::ClientEventKind::watching);
    ASSERT_EQ(watching.size(), 1u);
    EXPECT_EQ(std::get<m::UserFlag>(watching[0].payload).user_id, Snowflake{5});
    EXPECT_TRUE(std::get<m::UserFlag>(watching[0].payload).value);
    EXPECT_NE(last_patch().find(R"("watching":["5"])"), std::string::npos) << last_patch();

    for (int i = 0; i < 2; ++i)
        oru::test::on_client_strand(*h.client, [&] { h.share->stop_watching_stream(h.client, Snowflake{5}); });
    watching = h.emitted(cc::ClientEventKind::watching);
    ASSERT_EQ(watching.size(), 2u) << "the second stop finds nothing to stop";
    EXPECT_FALSE(std::get<m::UserFlag>(watching[1].payload).value);

    // No room tells of the share's end on the direct path: the member's voice state
    // does, and the watch goes with it (a share started again peer to peer is then
    // watched anew, not answered as watched already).
    ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5})));
    const auto sharer_streams = [&](bool streaming) {
        oru::test::on_client_strand(*h.client, [&] {
            m::VoiceState state;
            h.client->with_store([&](cc::Store& store) {
                auto& kept = store.guilds[Snowflake{10}].voice_states[0];
                kept.streaming = streaming;
                state = kept;
            });
            h.session->on_voice_state_update(h.client, state);
        });
    };
    sharer_streams(false);
    watching = h.emitted(cc::ClientEventKind::watching);
    ASSERT_EQ(watching.size(), 4u) << "the watch outlived the share";
    EXPECT_EQ(std::get<m::UserFlag>(watching[3].payload).user_id, Snowflake{5});
    EXPECT_FALSE(std::get<m::UserFlag>(watching[3].payload).value);
    sharer_streams(true);
    EXPECT_EQ(h.emitted(cc::ClientEventKind::watching).size(), 4u) << "a share that goes on changes no watch";

    // The service relays the end of a viewer session of a member counted as watched
    // here: the member is watched no more. A second end finds nothing to unmark.
    ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5})));
    for (const std::uint64_t session : {40U, 41U})
        oru::test::on_client_strand(*h.client, [&] {
            oru::test::media_state(*h.client).share_sessions[Snowflake{session}] =
                cc::ShareSession{Snowflake{session}, Snowflake{10}, Snowflake{20}, Snowflake{5}, Snowflake{1}, true};
            cc::handle_p2p_signal(
                h.client, m::P2pSignal{Snowflake{session}, Snowflake{10}, Snowflake{20}, Snowflake{5}, Snowflake{1},
                                       std::nullopt, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::unwatched});
        });
    watching = h.emitted(cc::ClientEventKind::watching);
    ASSERT_EQ(watching.size(), 6u) << "the relayed end left the member watched, or a second end told again";
    EXPECT_EQ(std::get<m::UserFlag>(watching[5].payload).user_id, Snowflake{5});
    EXPECT_FALSE(std::get<m::UserFlag>(watching[5].payload).value);
    EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] { return h.share->watched_ids(*h.client).empty(); }));

    // Watched again, it ends with the session.
    ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5})));
    sharer_streams(true);
    h.wait(h.session->unpublish_voice_media(h.client));
    watching = h.emitted(cc::ClientEventKind::watching);
    ASSERT_EQ(watching.size(), 8u);
    EXPECT_EQ(std::get<m::UserFlag>(watching[7].payload).user_id, Snowflake{5});
    EXPECT_FALSE(std::get<m::UserFlag>(watching[7].payload).value);
}

// The voice lines written while it lives.
struct VoiceLines {
    std::shared_ptr<spdlog::logger> logger = oru::base::logger("client_core::voice");
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    VoiceLines() {
        sink->set_pattern("%l %v");
        logger->sinks().push_back(sink);
    }
    ~VoiceLines() { std::erase(logger->sinks(), sink); }
    std::vector<std::string> matching(std::string_view part) const {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted()) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.find(part) != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

TEST(ScreenShareServerCheck, AConfirmedShareTheServerCallsEndedIsLoggedOncePerShareAndKeepsRunning) {
    ShareHarness h;
    h.in_room();
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*h.session).own_connection_ids.push_back(77);
        oru::test::session_state(*h.session).connection_id = Snowflake{77};
    });
    auto own_state = [](bool streaming, std::uint64_t connection = 77) {
        m::VoiceState v;
        v.guild_id = Snowflake{10};
        v.user_id = Snowflake{1};
        v.channel_id = Snowflake{20};
        v.connection_id = Snowflake{connection};
        v.streaming = streaming;
        return v;
    };
    VoiceLines lines;
    const std::string_view warning = "voice: the server says our screen share ended (";
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
    // Not yet confirmed by the service: a state without the stream says nothing.
    oru::test::on_client_strand(*h.client,
                                [&] { return h.session->on_voice_state_update(h.client, own_state(false)); });
    EXPECT_TRUE(lines.matching(warning).empty());
    // Another device's state never confirms this device's share.
    oru::test::on_client_strand(*h.client,
                                [&] { return h.session->on_voice_state_update(h.client, own_state(true, 78)); });
    oru::test::on_client_strand(*h.client,
                                [&] { return h.session->on_voice_state_update(h.client, own_state(false)); });
    EXPECT_TRUE(lines.matching(warning).empty());

    oru::test::on_client_strand(*h.client, [&] { return h.session->on_voice_state_update(h.client, own_state(true)); });
    oru::test::on_client_strand(*h.client,
                                [&] { return h.session->on_voice_state_update(h.client, own_state(false)); });
    oru::test::on_client_strand(*h.client,
                                [&] { return h.session->on_voice_state_update(h.client, own_state(false)); });
    auto logged = lines.matching(warning);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0],
              "warning voice: the server says our screen share ended (0 s after it started) while it still runs here; "
              "viewers cannot watch it");
    EXPECT_NE(oru::test::on_client_strand(*h.client, [&] { return h.share->running(); }), nullptr)
        << "the check stopped the share";
    EXPECT_EQ(h.media->started.at(0)->stops, 0);

    // A new share starts unconfirmed again.
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("8"), m::StreamMode::server)));
    oru::test::on_client_strand(*h.client,
                                [&] { return h.session->on_voice_state_update(h.client, own_state(false)); });
    EXPECT_EQ(lines.matching(warning).size(), 1u);
    oru::test::on_client_strand(*h.client, [&] { return h.session->on_voice_state_update(h.client, own_state(true)); });
    oru::test::on_client_strand(*h.client,
                                [&] { return h.session->on_voice_state_update(h.client, own_state(false)); });
    EXPECT_EQ(lines.matching(warning).size(), 2u);
}

TEST(ScreenShareEnd, LeavingVoiceSaysTheConnectionEnded) {
    ShareHarness h;
    h.in_room();
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
    oru::test::on_client_strand(*h.client, [&] { oru::test::session_state(*h.session).voice_room.reset(); });
    VoiceLines lines;
    h.wait(h.session->unpublish_voice_media(h.client));
    EXPECT_EQ(lines.matching("screen share ends").size(), 1u);
    EXPECT_EQ(lines.matching("info screen share ends: the voice connection ended").size(), 1u);
}

}  // namespace

TEST(RoomCameras, EachUsersCamerasAreCountedByIdentityAndTheirSourceFollows) {
    cc::RoomCameras cameras;
    struct Step {
        const char* identity;
        bool published;
        std::optional<m::RoomCamera> change;
    };
    const auto desktop = m::CameraSource::desktop, phone = m::CameraSource::phone;
    const Step steps[] = {
        {"5", true, m::RoomCamera{Snowflake{5}, true, desktop}},
        {"5", true, std::nullopt},  // already there
        {"5#cam", true, m::RoomCamera{Snowflake{5}, true, desktop}},
        {"5", false, m::RoomCamera{Snowflake{5}, true, phone}},  // the phone's camera is left
        {"5#cam", false, m::RoomCamera{Snowflake{5}, false, std::nullopt}},
        {"5#cam", false, std::nullopt},  // gone already
        {"#cam", true, std::nullopt},    // no user in it
        {"abc", true, std::nullopt},
        {"7#cam", true, m::RoomCamera{Snowflake{7}, true, phone}},
    };
    for (const auto& s : steps)
        EXPECT_EQ(cc::apply_room_camera(cameras, s.identity, s.published), s.change)
            << s.identity << " " << s.published;
    EXPECT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras.count(7), 1u);
}

// A paused camera stays published with its track muted; the user's record says paused
// while the camera it names (the desktop's before the phone's) is muted.
TEST(RoomCameras, AMutedCameraTrackShowsItsMemberPausedUntilItRunsAgain) {
    cc::RoomCameras cameras;
    enum class Op { publish, unpublish, mute, unmute };
    struct Step {
        Op op;
        const char* identity;
        std::optional<m::RoomCamera> change;
    };
    const auto desktop = m::CameraSource::desktop, phone = m::CameraSource::phone;
    const Snowflake five{5}, seven{7};
    const Step steps[] = {
        {Op::publish, "5", m::RoomCamera{five, true, desktop, false}},
        {Op::mute, "5", m::RoomCamera{five, true, desktop, true}},
        {Op::mute, "5", std::nullopt},  // paused already
        {Op::publish, "5#cam", m::RoomCamera{five, true, desktop, true}},
        {Op::mute, "5#cam", std::nullopt},  // the phone's camera is not the one shown
        {Op::unmute, "5", m::RoomCamera{five, true, desktop, false}},
        {Op::mute, "5", m::RoomCamera{five, true, desktop, true}},
        {Op::unpublish, "5", m::RoomCamera{five, true, phone, true}},  // the phone's, paused too
        {Op::unmute, "5#cam", m::RoomCamera{five, true, phone, false}},
        {Op::mute, "9", std::nullopt},  // a camera the room never announced
        {Op::mute, "abc", std::nullopt},
        {Op::publish, "7", m::RoomCamera{seven, true, desktop, false}},
        {Op::mute, "7", m::RoomCamera{seven, true, desktop, true}},
        // started again under a new track, which runs
        {Op::publish, "7", m::RoomCamera{seven, true, desktop, false}},
        {Op::publish, "7", std::nullopt},
        {Op::unpublish, "5#cam", m::RoomCamera{five, false, std::nullopt, false}},
        {Op::unmute, "5#cam", std::nullopt},  // gone
    };
    for (const auto& s : steps) {
        const auto change = s.op == Op::publish || s.op == Op::unpublish
                                ? cc::apply_room_camera(cameras, s.identity, s.op == Op::publish)
                                : cc::apply_room_camera_muted(cameras, s.identity, s.op == Op::mute);
        EXPECT_EQ(change, s.change) << s.identity << " step " << static_cast<int>(s.op);
    }
    EXPECT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras.count(7), 1u);
}

TEST(RoomCameras, AMembersPauseAndResumeReachThePage) {
    ShareHarness h;
    h.in_room();
    h.session_event(0, cc::room_media::CameraPublished{"5"});
    h.session_event(0, cc::room_media::CameraMuted{"5", true});
    // An earlier connection's mute changes nothing.
    h.session_event(99, cc::room_media::CameraMuted{"5", false});
    h.session_event(0, cc::room_media::CameraMuted{"5", false});
    std::vector<std::string> texts;
    for (const auto& e : h.emitted(cc::ClientEventKind::roomCamera))
        texts.push_back(std::get<m::RawJson>(e.payload).text);
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"userId":"5","live":true,"source":"desktop"})",
                                               R"({"userId":"5","live":true,"source":"desktop","paused":true})",
                                               R"({"userId":"5","live":true,"source":"desktop"})"}));
}

TEST(RoomCameras, TheRoomsCameraEventsReachThePageAndLeavingClearsThem) {
    ShareHarness h;
    h.in_room();
    auto camera_events = [&] {
        std::vector<std::string> out;
        for (const auto& e : h.emitted(cc::ClientEventKind::roomCamera))
            out.push_back(std::get<m::RawJson>(e.payload).text);
        return out;
    };
    h.session_event(0, cc::room_media::CameraPublished{"5"});
    h.session_event(0, cc::room_media::CameraPublished{"6#cam"});
    h.session_event(0, cc::room_media::CameraUnpublished{"5"});
    // An earlier connection's camera changes nothing.
    h.session_event(99, cc::room_media::CameraPublished{"8"});
    EXPECT_EQ(camera_events(), (std::vector<std::string>{R"({"userId":"5","live":true,"source":"desktop"})",
                                                         R"({"userId":"6","live":true,"source":"phone"})",
                                                         R"({"userId":"5","live":false,"source":null})"}));
    // Leaving the room takes the cameras still in it along.
    oru::test::on_client_strand(*h.client, [&] { oru::test::session_state(*h.session).voice_room.reset(); });
    h.wait(h.session->unpublish_voice_media(h.client));
    auto after = camera_events();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3], R"({"userId":"6","live":false,"source":null})");
    EXPECT_TRUE(oru::test::on_client_strand(*h.client,
                                            [&] { return oru::test::session_state(*h.session).room_cameras.empty(); }));
}

TEST(RoomCameras, AParticipantThatLeavesTakesItsCameraAlong) {
    ShareHarness h;
    h.in_room();
    h.session_event(0, cc::room_media::CameraPublished{"5"});
    h.session_event(0, cc::room_media::ParticipantLeft{"5"});
    h.session_event(0, cc::room_media::ParticipantLeft{"9"});
    auto events = h.emitted(cc::ClientEventKind::roomCamera);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<m::RawJson>(events[1].payload).text, R"({"userId":"5","live":false,"source":null})");
}

// A peer-to-peer driver that records the sessions it is told to end and the direct
// share's updates.
class RecordingP2pDriver final : public cc::PeerConnectionDriver {
public:
    void watch(const cc::ShareSession&, const std::vector<m::IceServer>&) override {}
    void offer(const cc::ShareSession&, const std::string&, const std::vector<m::IceServer>&) override {}
    void answer(Snowflake, const std::string&) override {}
    void candidate(Snowflake, const std::string&) override {}
    void end(Snowflake session_id, m::P2pEndReason reason, bool failed) override {
        std::lock_guard lock(mutex);
        ended.emplace_back(session_id.value, reason, failed);
    }
    void share_update(const std::optional<cc::DirectShareState>& share,
                      std::optional<m::P2pEndReason> reason) override {
        std::lock_guard lock(mutex);
        updates.emplace_back(share.has_value(), reason);
    }
    std::mutex mutex;
    std::vector<std::tuple<std::uint64_t, m::P2pEndReason, bool>> ended;
    std::vector<std::pair<bool, std::optional<m::P2pEndReason>>> updates;
};

// The voice media ends while this client shares directly to two viewers and watches
// one member directly: every session ends through the driver with "left"; the direct
// share ends with it and the page hears why, unless it is a companion share, which
// outlives the session untouched.
TEST(DirectShareTeardown, EverySessionEndsAsLeftAndTheShareUnlessItIsACompanion) {
    for (const bool companion : {false, true}) {
        ShareHarness h;
        auto driver = std::make_shared<RecordingP2pDriver>();
        oru::test::on_client_strand(*h.client, [&] { return h.client->install_p2p_driver(driver); });
        const cc::DirectShareState state{1280, 720, Snowflake{10}, Snowflake{20}, 8, companion, false};
        oru::test::on_client_strand(*h.client, [&] { oru::test::media_state(*h.client).local_share = state; });
        oru::test::on_client_strand(*h.client, [&] {
            for (std::uint64_t id : {31, 32})
                oru::test::media_state(*h.client).share_sessions[Snowflake{id}] = {
                    Snowflake{id}, Snowflake{10}, Snowflake{20}, Snowflake{1}, Snowflake{id + 10}, false};
            oru::test::media_state(*h.client).share_sessions[Snowflake{33}] = {
                Snowflake{33}, Snowflake{10}, Snowflake{20}, Snowflake{5}, Snowflake{1}, true};
        });
        const auto generation =
            oru::test::on_client_strand(*h.client, [&] { return oru::test::media_state(*h.client).share_generation; });
        h.wait(h.session->unpublish_voice_media(h.client));

        std::vector<std::tuple<std::uint64_t, m::P2pEndReason, bool>> ended;
        {
            std::lock_guard lock(driver->mutex);
            ended = driver->ended;
        }
        std::sort(ended.begin(), ended.end());
        const std::vector<std::tuple<std::uint64_t, m::P2pEndReason, bool>> left{
            {31, m::P2pEndReason::left, false}, {32, m::P2pEndReason::left, false}, {33, m::P2pEndReason::left, false}};
        EXPECT_EQ(ended, left) << "companion " << companion;
        EXPECT_TRUE(oru::test::on_client_strand(
            *h.client, [&] { return oru::test::media_state(*h.client).share_sessions.empty(); }));
        const auto shares = h.emitted(cc::ClientEventKind::p2pShare);
        const auto kept =
            oru::test::on_client_strand(*h.client, [&] { return oru::test::media_state(*h.client).local_share; });
        if (companion) {
            EXPECT_TRUE(shares.empty());
            EXPECT_EQ(kept, state);
            EXPECT_TRUE(driver->updates.empty());
        } else {
            ASSERT_EQ(shares.size(), 1u);
            EXPECT_EQ(std::get<cc::RawJson>(shares[0].payload).text, R"({"share":null,"ended":"left"})");
            EXPECT_FALSE(kept);
            ASSERT_EQ(driver->updates.size(), 1u);
            EXPECT_EQ(driver->updates[0], std::make_pair(false, std::optional(m::P2pEndReason::left)));
            EXPECT_GT(oru::test::on_client_strand(*h.client,
                                                  [&] { return oru::test::media_state(*h.client).share_generation; }),
                      generation)
                << "the renewal of the ended share goes on";
        }
    }
}

// A picture received over a direct session.
class DirectWatch final : public cc::FrameSource {
public:
    bool direct() const override { return true; }
};

// Leaving while this client watches a member directly: the watch's session ends once,
// as "left", like every other session; the watch itself tells neither the sharer nor
// the service (no "unwatched"), and the page hears once that the watch ended.
TEST(DirectShareTeardown, ALeaveWhileWatchingDirectlyEndsTheSessionOnceAsLeft) {
    ShareHarness h;
    h.in_room();
    auto driver = std::make_shared<RecordingP2pDriver>();
    oru::test::on_client_strand(*h.client, [&] {
        h.client->install_p2p_driver(driver);
        oru::test::media_state(*h.client).share_sessions[Snowflake{33}] = {Snowflake{33}, Snowflake{10}, Snowflake{20},
                                                                           Snowflake{5},  Snowflake{1},  true};
        oru::test::media_state(*h.client).voice.watched_streams[Snowflake{5}] = std::make_shared<DirectWatch>();
        oru::test::session_state(*h.session).voice_room.reset();
    });
    h.wait(h.session->unpublish_voice_media(h.client));

    std::vector<std::tuple<std::uint64_t, m::P2pEndReason, bool>> ended;
    {
        std::lock_guard lock(driver->mutex);
        ended = driver->ended;
    }
    const std::vector<std::tuple<std::uint64_t, m::P2pEndReason, bool>> once{{33, m::P2pEndReason::left, false}};
    EXPECT_EQ(ended, once);
    auto watching = h.emitted(cc::ClientEventKind::watching);
    ASSERT_EQ(watching.size(), 1u);
    EXPECT_EQ(std::get<m::UserFlag>(watching[0].payload).user_id, Snowflake{5});
    EXPECT_FALSE(std::get<m::UserFlag>(watching[0].payload).value);
}

// A change of a direct share keeps its source; its viewers' encoders get the new size
// before the service is asked, so a refused announcement leaves them on the new size
// too; and the changed share names the voice connection only while it is connected.
TEST(ScreenShareChange, ADirectShareKeepsItsSourceAndItsViewersFollowTheNewSizeWhateverTheService) {
    std::mutex mutex;
    std::vector<std::string> puts;
    bool refuse = false;
    m::P2pStreamResponse lease;
    lease.max_viewers = 8;
    oru::test::RawServer server{[&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        std::string reply = oru::json::to_text(lease), status = "200 OK";
        if (head.starts_with("PUT /v1/channels/20/voice/p2p ")) {
            puts.push_back(body);
            if (refuse) status = "403 Forbidden", reply = R"({"code":50013,"message":"Missing Permissions"})";
        }
        return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                           reply.size(), reply);
    }};
    ShareHarness h;
    h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
    h.in_room();
    auto driver = std::make_shared<RecordingP2pDriver>();
    oru::test::on_client_strand(*h.client, [&] {
        h.client->install_p2p_driver(driver);
        oru::test::session_state(*h.session).record_connection_id(Snowflake{77});
        oru::test::session_state(*h.session).connection_id = Snowflake{77};
    });
    auto started = h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p));
    ASSERT_TRUE(started) << m::client_error_text(started.error());
    const auto updates = [&] {
        std::lock_guard lock(driver->mutex);
        return driver->updates;
    };
    ASSERT_EQ(updates().size(), 1u);

    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*h.session).connection_state = m::VoiceConnectionState::reconnecting;
    });
    {
        std::lock_guard lock(mutex);
        refuse = true;
    }
    auto fresh = args("9");
    fresh.kind = m::ShareSourceKind::window;
    fresh.cursor = true;
    fresh.resolution = m::ShareResolutionCap::r720p;
    auto changed = h.wait(h.share->update_screen_share(h.client, fresh));
    ASSERT_TRUE(changed) << "the change applies although the service refused it";
    EXPECT_EQ(*changed, (cc::ShareResult{1280, 720, true}));
    auto& share = *h.media->started.at(0);
    ASSERT_EQ(share.changes.size(), 1u);
    EXPECT_EQ(share.changes[0].source_id, 7u);
    EXPECT_EQ(share.changes[0].kind, m::ShareSourceKind::screen);
    EXPECT_FALSE(share.changes[0].cursor);
    EXPECT_EQ(share.changes[0].max_lines, 720u);
    ASSERT_EQ(updates().size(), 2u) << "the viewers kept the old size's ceilings";
    EXPECT_EQ(updates()[1], std::make_pair(true, std::optional<m::P2pEndReason>{}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_NE(puts[0].find(R"("connectionId":"77")"), std::string::npos) << puts[0];
    EXPECT_EQ(puts[1].find("connectionId"), std::string::npos) << puts[1];
    EXPECT_NE(puts[1].find(R"("width":1280)"), std::string::npos) << puts[1];
}

// A service that clears the user's earlier share as it takes up the new one tells of
// that clearing (a state without a stream) after its answer to the announce: the new
// share runs on, and only an end after a state that carried it ends it.
TEST(ScreenShareStart, AStateClearingAnEarlierShareAfterTheAnnounceLeavesTheNewOneRunning) {
    const auto own_state = [](std::optional<std::uint64_t> since) {
        m::VoiceState v;
        v.guild_id = Snowflake{10};
        v.channel_id = Snowflake{20};
        v.user_id = Snowflake{1};
        v.device = m::VoiceDevice::desktop;
        if (since) {
            m::StreamInfo stream;
            stream.mode = m::StreamMode::p2p;
            stream.since = since;
            v.stream = stream;
            v.streaming = true;
        }
        return v;
    };
    m::P2pStreamResponse lease;
    lease.max_viewers = 8;
    lease.state = own_state(1000);
    oru::test::RawServer server{[&](const std::string&, const std::string&) -> std::optional<std::string> {
        const std::string reply = oru::json::to_text(lease);
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           reply.size(), reply);
    }};
    ShareHarness h;
    h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
    h.in_room();
    auto driver = std::make_shared<RecordingP2pDriver>();
    oru::test::on_client_strand(*h.client, [&] { h.client->install_p2p_driver(driver); });
    const auto before = std::chrono::steady_clock::now();
    auto started = h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p));
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(started) << m::client_error_text(started.error());
    // The wait for the share's state gives up 10 s after the announce's answer: a share
    // whose carrying state was missed is not kept for much longer than that.
    const auto until = oru::test::on_client_strand(*h.client, [&] {
        const auto& waiting = oru::test::media_state(*h.client).share_not_yet_carried;
        return waiting ? std::optional(waiting->until) : std::nullopt;
    });
    ASSERT_TRUE(until) << "the announce armed no wait for the share's state";
    EXPECT_GE(*until, before + 10s);
    EXPECT_LE(*until, after + 10s);
    const auto tell = [&](m::VoiceState state) {
        return oru::test::on_client_strand(*h.client, [&] {
            cc::gateway::apply_dispatch(*h.client, h.client->generation_counter(),
                                        m::make_event<m::EventKind::voiceStateUpdate>(std::move(state)));
            return oru::test::media_state(*h.client).local_share.has_value();
        });
    };
    EXPECT_TRUE(tell(own_state(std::nullopt))) << "the clearing of an earlier share ended the new one";
    EXPECT_TRUE(tell(own_state(1000)));
    EXPECT_FALSE(tell(own_state(std::nullopt))) << "the service's end of the share it carried was missed";
}

// The service's answer to a direct share's announce or renewal in channel 20 of guild
// 10: the share, held for 60 s.
std::string revived_share_answer() {
    m::P2pStreamResponse lease;
    lease.state.guild_id = Snowflake{10};
    lease.state.channel_id = Snowflake{20};
    lease.state.user_id = Snowflake{1};
    lease.state.stream = m::StreamInfo{m::StreamMode::p2p, false, false, 1280, 720, 1000};
    lease.lease_secs = 60;
    const std::string reply = oru::json::to_text(lease);
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       reply.size(), reply);
}

// The renewal loop of the share current now, waking every 20 ms, on the client's strand.
std::future<void> renewal_of_current_share(ShareHarness& h) {
    const auto generation =
        oru::test::on_client_strand(*h.client, [&] { return oru::test::media_state(*h.client).share_generation; });
    return asio::co_spawn(h.client->executor(),
                          cc::renew_p2p_share(h.client, generation, Snowflake{20}, m::P2pShareRequest{}, 20ms),
                          asio::use_future);
}

// What a stop of the share while its renewal is out leaves: no share, a new generation.
void stop_share_meanwhile(cc::Client& client) {
    oru::test::on_client_strand(client, [&] {
        auto& media = oru::test::media_state(client);
        media.local_share.reset();
        ++media.share_generation;
    });
}

// A renewal of a stopped share that the service answers with the share rebuilt waits
// for a share start that is announcing: a share that then runs keeps the service's
// share, and a later revival is withdrawn again; an announce that fails leaves the
// revival to be withdrawn.
TEST(DirectShareAnnounce, ARevivalDuringAnAnnounceIsWithdrawnOnlyIfNoShareCameOfIt) {
    struct Case {
        const char* name;
        std::string announce_answer;
        long withdrawn_after_the_announce;
    };
    const std::string refusal = R"({"code":50013,"message":"not allowed"})";
    const std::vector<Case> cases = {
        {"the announce is taken", revived_share_answer(), 0},
        {"the announce is refused",
         fmt::format("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     refusal.size(), refusal),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable changed;
        bool announce_arrived = false;
        bool announce_released = false;
        int puts = 0;
        std::vector<std::string> lines;
        std::atomic<cc::Client*> stopping = nullptr;
        oru::test::RawServer server{[&](const std::string& head, const std::string&) -> std::optional<std::string> {
            const auto line = head.substr(0, head.find("\r\n"));
            std::unique_lock lock(mutex);
            lines.push_back(line);
            if (line.starts_with("DELETE ")) return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
            if (++puts == 1) {
                // The announce: held until the renewal below has been answered.
                announce_arrived = true;
                changed.notify_all();
                changed.wait_for(lock, 10s, [&] { return announce_released; });
                return c.announce_answer;
            }
            // A renewal: the user stops the share while its request is out.
            lock.unlock();
            stop_share_meanwhile(*stopping.load());
            return revived_share_answer();
        }};
        ShareHarness h;
        h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
        h.in_room();
        auto driver = std::make_shared<RecordingP2pDriver>();
        oru::test::on_client_strand(*h.client, [&] { h.client->install_p2p_driver(driver); });
        stopping = h.client.get();
        const auto deletes = [&] {
            std::lock_guard lock(mutex);
            return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("DELETE "); });
        };

        auto started =
            asio::co_spawn(h.client->executor(),
                           h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p), asio::use_future);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return announce_arrived; }));
        }
        // The renewal's answer lands while the announce waits for its own.
        auto first = renewal_of_current_share(h);
        EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout) << "the withdrawal did not wait for the start";
        EXPECT_EQ(deletes(), 0) << "the share being announced was withdrawn";
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(puts, 2) << "the renewal was not sent";
            announce_released = true;
            changed.notify_all();
        }
        ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
        const auto result = started.get();
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(deletes(), c.withdrawn_after_the_announce);
        if (!result) continue;

        auto second = renewal_of_current_share(h);
        ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(deletes(), 1) << "a share revived after the announce was done was kept";
    }
}

// A service that holds a withdrawal (DELETE) until the test lets it go; the first PUT,
// a renewal, finds the share stopped meanwhile and answers it rebuilt.
struct HeldWithdrawal {
    std::mutex mutex;
    std::condition_variable changed;
    bool delete_arrived = false;
    bool delete_released = false;
    int puts = 0;
    std::vector<std::string> lines;
    std::atomic<cc::Client*> stopping = nullptr;
    oru::test::RawServer server{[this](const std::string& head, const std::string&) -> std::optional<std::string> {
        const auto line = head.substr(0, head.find("\r\n"));
        std::unique_lock lock(mutex);
        lines.push_back(line);
        if (line.starts_with("DELETE ")) {
            delete_arrived = true;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return delete_released; });
            lines.push_back("answered " + line);
            return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        }
        ++puts;
        changed.notify_all();
        if (puts == 1) {
            lock.unlock();
            stop_share_meanwhile(*stopping.load());
        }
        return revived_share_answer();
    }};

    // Signs in, joins a room, and renews the share the user then stops: the renewal's
    // withdrawal is held at the service when this returns.
    std::future<void> renewal_held_at_its_withdrawal(ShareHarness& h) {
        h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
        h.in_room();
        auto driver = std::make_shared<RecordingP2pDriver>();
        oru::test::on_client_strand(*h.client, [&] { h.client->install_p2p_driver(driver); });
        stopping = h.client.get();
        auto renewal = renewal_of_current_share(h);
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return delete_arrived; })) << "no withdrawal came";
        return renewal;
    }
    void release() {
        std::lock_guard lock(mutex);
        delete_released = true;
        changed.notify_all();
    }
};

// A share started while a revival's withdrawal is out is announced only once the
// withdrawal is answered, so the withdrawal cannot end it.
TEST(DirectShareAnnounce, AShareStartedWhileARevivalIsWithdrawnIsAnnouncedAfterTheWithdrawal) {
    HeldWithdrawal service;
    ShareHarness h;
    auto renewal = service.renewal_held_at_its_withdrawal(h);
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    ASSERT_TRUE(h.announce_waits()) << "the start did not wait for the withdrawal";
    {
        std::lock_guard lock(service.mutex);
        EXPECT_EQ(service.puts, 1) << "the new share was announced while the withdrawal was out";
    }
    service.release();
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    const auto result = started.get();
    ASSERT_TRUE(result) << m::client_error_text(result.error());
    ASSERT_EQ(renewal.wait_for(5s), std::future_status::ready);
    std::lock_guard lock(service.mutex);
    const std::vector<std::string> want{
        "PUT /v1/channels/20/voice/p2p HTTP/1.1", "DELETE /v1/channels/20/voice/p2p HTTP/1.1",
        "answered DELETE /v1/channels/20/voice/p2p HTTP/1.1", "PUT /v1/channels/20/voice/p2p HTTP/1.1"};
    EXPECT_EQ(service.lines, want);
    EXPECT_TRUE(oru::test::on_client_strand(*h.client,
                                            [&] { return oru::test::media_state(*h.client).local_share.has_value(); }));
}

// A share start that waited for a withdrawal through a sign-out announces nothing in
// the ended session's name.
TEST(DirectShareAnnounce, AStartThatWaitedThroughASignOutAnnouncesNothing) {
    HeldWithdrawal service;
    ShareHarness h;
    auto renewal = service.renewal_held_at_its_withdrawal(h);
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    ASSERT_TRUE(h.announce_waits()) << "the start did not wait for the withdrawal";
    auto signed_out =
        asio::co_spawn(h.client->executor(), h.client->sign_out(std::nullopt, false, false), asio::use_future);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (h.on_strand([&] { return h.client->session_rest_handle().has_value(); }) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(h.on_strand([&] { return h.client->session_rest_handle().has_value(); }))
        << "the sign-out never ended the session";
    service.release();
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(started.get()) << "the share started after the sign-out";
    EXPECT_EQ(signed_out.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(renewal.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.puts, 1) << "an announce went out after the sign-out";
}

// Only announces wait for a withdrawal that is out: a leave (the one at exit above all,
// which has seconds only) goes ahead at once.
TEST(DirectShareAnnounce, ALeaveDoesNotWaitForARevivalsWithdrawal) {
    HeldWithdrawal service;
    ShareHarness h;
    auto renewal = service.renewal_held_at_its_withdrawal(h);
    auto left = asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
    EXPECT_EQ(left.wait_for(2s), std::future_status::ready) << "the leave waited for the withdrawal";
    service.release();
    EXPECT_EQ(left.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(renewal.wait_for(10s), std::future_status::ready);
}

// A share start waiting its announce turn behind a withdrawal holds the operation lock:
// a leave asked for meanwhile still goes ahead at once, and the start gives up without
// announcing anything, then or once the withdrawal is answered.
TEST(DirectShareAnnounce, ALeaveGoesAheadOfAShareStartWaitingForAWithdrawal) {
    HeldWithdrawal service;
    ShareHarness h;
    auto renewal = service.renewal_held_at_its_withdrawal(h);
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    ASSERT_TRUE(h.announce_waits()) << "the start did not wait for the withdrawal";
    ASSERT_EQ(started.wait_for(0s), std::future_status::timeout) << "the start did not wait for the withdrawal";
    auto left = asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
    EXPECT_EQ(left.wait_for(2s), std::future_status::ready) << "the leave waited behind the share start";
    ASSERT_EQ(started.wait_for(2s), std::future_status::ready) << "the start still waits";
    const auto result = started.get();
    ASSERT_FALSE(result) << "the share started although the user left";
    EXPECT_EQ(result.error().kind(), m::ClientErrorKind::NotInVoice);
    service.release();
    EXPECT_EQ(left.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(renewal.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(h.on_strand([&] { return oru::test::media_state(*h.client).local_share.has_value(); }));
    h.on_strand([&] {
        for (const auto& capture : h.media->started) EXPECT_EQ(capture->stops, 1) << "a capture was left running";
    });
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.puts, 1) << "the share was announced after the leave";
}

// A leave that comes while the start still starts its capture, before it reaches the
// announce, does not wait behind the withdrawal either: the start finds it waiting.
TEST(DirectShareAnnounce, ALeaveThatCameBeforeTheAnnounceGoesAhead) {
    HeldWithdrawal service;
    ShareHarness h;
    auto renewal = service.renewal_held_at_its_withdrawal(h);
    h.media->start_gate = std::make_shared<oru::base::AsyncMutex>();
    auto held = h.on_strand([&] { return h.media->start_gate->try_lock(); });
    ASSERT_TRUE(held);
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    ASSERT_TRUE(h.soon([&] { return h.media->starts_at_gate == 1; })) << "the start never began its capture";
    auto left = asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
    ASSERT_TRUE(h.soon([&] { return oru::test::preempting_waiting(*h.session) == 1; })) << "the leave never asked";
    h.on_strand([&] { held.reset(); });
    EXPECT_EQ(left.wait_for(2s), std::future_status::ready) << "the leave waited behind the share start";
    ASSERT_EQ(started.wait_for(2s), std::future_status::ready) << "the start still waits";
    EXPECT_FALSE(started.get());
    service.release();
    EXPECT_EQ(left.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(renewal.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.puts, 1) << "the share was announced after the leave";
}

// The account taking voice over on another device leaves at once while a share start
// waits its announce turn, and the share is not announced over the other device's.
TEST(DirectShareAnnounce, AnotherDevicesTakeoverLeavesAtOnceWhileAShareStartWaitsItsAnnounce) {
    HeldWithdrawal service;
    ShareHarness h;
    auto renewal = service.renewal_held_at_its_withdrawal(h);
    h.on_strand([&] {
        auto& s = oru::test::session_state(*h.session);
        s.connection_id = Snowflake{100};
    });
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    ASSERT_TRUE(h.announce_waits()) << "the start did not wait for the withdrawal";
    ASSERT_EQ(started.wait_for(0s), std::future_status::timeout);
    m::VoiceState other;
    other.guild_id = Snowflake{10};
    other.user_id = Snowflake{1};
    other.channel_id = Snowflake{21};
    other.connection_id = Snowflake{200};
    other.device = m::VoiceDevice::desktop;
    h.on_strand([&] { h.session->on_voice_state_update(h.client, other); });
    const bool left = h.soon([&] { return !oru::test::session_state(*h.session).channel.has_value(); }, 2s);
    EXPECT_TRUE(left) << "the takeover's leave waited behind the share start";
    service.release();
    EXPECT_EQ(started.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(renewal.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(h.on_strand([&] { return oru::test::session_state(*h.session).channel.has_value(); }))
        << "the takeover never left";
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.puts, 1) << "announced after the other device took over";
}

// A service that takes every direct share's announce and counts them.
struct AnnounceCounter {
    std::atomic<int> puts = 0;
    oru::test::RawServer server{[this](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.starts_with("PUT ")) {
            ++puts;
            return revived_share_answer();
        }
        return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    }};
};

// Signs in to that service, puts connection 100 in channel 20 and installs a direct
// driver.
void in_room_with_direct_driver(ShareHarness& h, AnnounceCounter& service) {
    h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
    h.in_room();
    h.on_strand([&] {
        oru::test::session_state(*h.session).connection_id = Snowflake{100};
        h.client->install_p2p_driver(std::make_shared<RecordingP2pDriver>());
    });
}

// Takes the announce lock as a withdrawal that the service holds does.
std::optional<oru::base::AsyncMutex::Guard> hold_announces(ShareHarness& h) {
    return h.on_strand([&] { return h.session->share_announce_lock()->try_lock(); });
}

// Holds every capture's stop from now on: a share that gives way stays in its stop,
// still holding the operation lock, until the guard goes.
std::optional<oru::base::AsyncMutex::Guard> hold_stops(ShareHarness& h) {
    h.media->stop_gate = std::make_shared<oru::base::AsyncMutex>();
    return h.on_strand([&] { return h.media->stop_gate->try_lock(); });
}

// What ends the voice session in channel 20 while a share waits its announce turn (with
// the task's future where the test starts one). Each must go ahead of that share at once.
struct SessionEnd {
    const char* name;
    std::function<std::future<void>(ShareHarness&)> begin;
};

// A moderator moves this desktop's connection to channel 21.
std::future<void> moved_to_21(ShareHarness& h) {
    m::VoiceState moved;
    moved.guild_id = Snowflake{10};
    moved.user_id = Snowflake{1};
    moved.channel_id = Snowflake{21};
    moved.connection_id = Snowflake{100};
    moved.device = m::VoiceDevice::desktop;
    moved.moved_by = Snowflake{2};
    h.on_strand([&] {
        oru::test::session_state(*h.session).record_connection_id(Snowflake{100});
        h.session->on_voice_state_update(h.client, moved);
    });
    return std::future<void>{};
}

const std::vector<SessionEnd>& session_ends() {
    static const std::vector<SessionEnd> ends = {
        {"a leave",
         [](ShareHarness& h) {
             return asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
         }},
        {"a join into another channel",
         [](ShareHarness& h) {
             return asio::co_spawn(
                 h.client->executor(),
                 [&h]() -> asio::awaitable<void> {
                     auto joining = h.session->join_voice(h.client, Snowflake{21}, false);
                     (void)co_await std::move(joining);
                 },
                 asio::use_future);
         }},
        {"a moderator's move", moved_to_21},
        {"a join into the channel the session is reconnecting in",
         [](ShareHarness& h) {
             // The rejoin loop lets the operation lock go between its attempts; a join
             // into that channel then builds the session anew.
             h.on_strand([&] {
                 oru::test::session_state(*h.session).connection_state = m::VoiceConnectionState::reconnecting;
             });
             return asio::co_spawn(
                 h.client->executor(),
                 [&h]() -> asio::awaitable<void> {
                     auto joining = h.session->join_voice(h.client, Snowflake{20}, false);
                     (void)co_await std::move(joining);
                 },
                 asio::use_future);
         }},
        {"a rejoin after the room dropped",
         [](ShareHarness& h) {
             // Its attempts go on past the case (the stand-in service has no voice): the
             // reconnecting state is what counts here.
             const auto generation =
                 h.on_strand([&] { return oru::test::session_state(*h.session).connection_generation; });
             asio::co_spawn(h.client->executor(), h.session->rejoin_voice(h.client, generation, "SignalClose"),
                            asio::detached);
             return std::future<void>{};
         }},
        {"another device's takeover",
         [](ShareHarness& h) {
             m::VoiceState other;
             other.guild_id = Snowflake{10};
             other.user_id = Snowflake{1};
             other.channel_id = Snowflake{21};
             other.connection_id = Snowflake{200};
             other.device = m::VoiceDevice::desktop;
             h.on_strand([&] { h.session->on_voice_state_update(h.client, other); });
             return std::future<void>{};
         }},
    };
    return ends;
}

bool left_channel_20(ShareHarness& h) {
    const auto& s = oru::test::session_state(*h.session);
    return !s.channel || s.channel->second != Snowflake{20} || s.connection_state != m::VoiceConnectionState::connected;
}

// A direct share start waiting its announce turn behind a withdrawal holds the operation
// lock: whatever ends the session in its channel goes ahead at once, and the start
// gives up without announcing anything, then or once the withdrawal is answered.
TEST(DirectShareAnnounce, WhatEndsTheSessionGoesAheadOfAShareStartWaitingItsTurn) {
    // One case at a time: a failed assertion ends its case only.
    const auto run = [](const SessionEnd& end) {
        AnnounceCounter service;
        ShareHarness h;
        in_room_with_direct_driver(h, service);
        auto held = hold_announces(h);
        ASSERT_TRUE(held);
        auto started =
            asio::co_spawn(h.client->executor(),
                           h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p), asio::use_future);
        ASSERT_TRUE(h.announce_waits()) << "the start did not wait its turn";
        auto ending = end.begin(h);
        EXPECT_TRUE(h.soon([&] { return left_channel_20(h); }, 2s)) << "it waited behind the share start";
        if (ending.valid()) {
            EXPECT_EQ(ending.wait_for(2s), std::future_status::ready);
        }
        ASSERT_EQ(started.wait_for(2s), std::future_status::ready) << "the start still waits";
        const auto result = started.get();
        ASSERT_FALSE(result) << "the share started although the session ended";
        EXPECT_EQ(result.error().kind(), m::ClientErrorKind::NotInVoice);
        h.on_strand([&] { held.reset(); });
        EXPECT_EQ(h.on_strand([&] { return h.share->running(); }), nullptr);
        h.on_strand([&] {
            EXPECT_FALSE(oru::test::media_state(*h.client).local_share.has_value());
            for (const auto& capture : h.media->started) EXPECT_EQ(capture->stops, 1) << "a capture was left running";
        });
        EXPECT_EQ(service.puts.load(), 0) << "the share was announced after the session ended";
    };
    for (const auto& end : session_ends()) {
        SCOPED_TRACE(end.name);
        run(end);
    }
}

// A join into the channel the session is connected to changes nothing: it answers
// joined while a share start waits its announce turn there behind a withdrawal, and the
// start goes on and is announced once the withdrawal is answered.
TEST(DirectShareAnnounce, AJoinIntoTheSameChannelAnswersAtOnceAndLeavesAShareStartWaitingItsTurnAlone) {
    AnnounceCounter service;
    ShareHarness h;
    in_room_with_direct_driver(h, service);
    auto held = hold_announces(h);
    ASSERT_TRUE(held);
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    ASSERT_TRUE(h.announce_waits()) << "the start did not wait its turn";
    auto joined =
        asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{20}, false), asio::use_future);
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready) << "the join waited behind the share start";
    const auto outcome = joined.get();
    ASSERT_TRUE(outcome) << m::client_error_text(outcome.error());
    EXPECT_FALSE(outcome->other_device);
    EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << "the start gave up for the join";
    h.on_strand([&] { held.reset(); });
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    const auto result = started.get();
    ASSERT_TRUE(result) << m::client_error_text(result.error());
    EXPECT_EQ(service.puts.load(), 1);
    EXPECT_NE(h.on_strand([&] { return h.share->running(); }), nullptr);
    EXPECT_TRUE(h.on_strand([&] { return oru::test::media_state(*h.client).local_share.has_value(); }));
}

// A change of a running direct share waits its announce turn as a start does, holding
// the operation lock: whatever ends the session in its channel goes ahead at once, and
// the changed size never reaches the service in the ended session's name.
TEST(DirectShareAnnounce, WhatEndsTheSessionGoesAheadOfAShareChangeWaitingItsTurn) {
    // One case at a time: a failed assertion ends its case only.
    const auto run = [](const SessionEnd& end) {
        AnnounceCounter service;
        ShareHarness h;
        in_room_with_direct_driver(h, service);
        ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p)));
        ASSERT_EQ(service.puts.load(), 1);
        auto held = hold_announces(h);
        ASSERT_TRUE(held);
        auto changed = asio::co_spawn(h.client->executor(), h.share->update_screen_share(h.client, args("7", 60)),
                                      asio::use_future);
        ASSERT_TRUE(h.announce_waits()) << "the change did not wait its turn";
        auto ending = end.begin(h);
        EXPECT_TRUE(h.soon([&] { return left_channel_20(h); }, 2s)) << "it waited behind the share change";
        if (ending.valid()) {
            EXPECT_EQ(ending.wait_for(2s), std::future_status::ready);
        }
        EXPECT_EQ(changed.wait_for(2s), std::future_status::ready) << "the change still waits";
        // The share ends with the session, the announce lock still held.
        const auto share_ended = [&] {
            return h.share->running() == nullptr && !oru::test::media_state(*h.client).local_share &&
                   h.media->started.size() == 1 && h.media->started[0]->stops == 1;
        };
        EXPECT_TRUE(h.soon(share_ended, 2s)) << "the share outlived the session";
        h.on_strand([&] { held.reset(); });
        EXPECT_TRUE(h.on_strand(share_ended));
        EXPECT_EQ(service.puts.load(), 1) << "the change was announced after the session ended";
    };
    for (const auto& end : session_ends()) {
        SCOPED_TRACE(end.name);
        run(end);
    }
}

// A direct-voice driver that does nothing: installed, it makes direct channels need
// the user's consent.
class IdleDirectDriver final : public cc::DirectVoiceDriver {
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

// The account's phone in channel 21 of guild 10.
void phone_in_channel_21(ShareHarness& h) {
    h.on_strand([&] {
        h.client->with_store([](cc::Store& store) {
            m::VoiceState phone;
            phone.guild_id = Snowflake{10};
            phone.channel_id = Snowflake{21};
            phone.user_id = Snowflake{1};
            phone.device = m::VoiceDevice::mobile;
            store.guilds[Snowflake{10}].voice_states.push_back(phone);
            store.channel_guilds[Snowflake{21}] = Snowflake{10};
        });
    });
}

// Channel 21 of guild 10 on the direct path, a direct-voice driver installed and no
// consent given.
void direct_channel_21_without_consent(ShareHarness& h) {
    h.on_strand([&] {
        oru::test::media_state(*h.client).direct_driver = std::make_shared<IdleDirectDriver>();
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

std::future<void> join_21_refused(ShareHarness& h, bool by_phone) {
    return asio::co_spawn(
        h.client->executor(),
        [&h, by_phone]() -> asio::awaitable<void> {
            auto joining = h.session->join_voice(h.client, Snowflake{21}, false);
            const auto outcome = co_await std::move(joining);
            if (by_phone) {
                EXPECT_TRUE(outcome && outcome->other_device == m::VoiceDevice::mobile) << "the join was not refused";
            } else {
                EXPECT_FALSE(outcome) << "the join was not refused";
                if (!outcome) {
                    EXPECT_EQ(outcome.error(), m::ClientError::voice(cc::direct_consent_refusal));
                }
            }
        },
        asio::use_future);
}

// The phone's record in channel 21 leaves the store, as the gateway would bring it.
void phone_leaves_channel_21(ShareHarness& h) {
    m::VoiceState gone;
    gone.guild_id = Snowflake{10};
    gone.user_id = Snowflake{1};
    gone.device = m::VoiceDevice::mobile;
    h.on_strand([&] {
        h.client->with_store([](cc::Store& store) {
            std::erase_if(store.guilds[Snowflake{10}].voice_states,
                          [](const m::VoiceState& v) { return v.device == m::VoiceDevice::mobile; });
        });
        h.session->on_voice_state_update(h.client, gone);
    });
}

void consent_given(ShareHarness& h) {
    h.on_strand([&] { (void)cc::swap_direct_voice_consent(*h.client, true); });
}

// A join, switch or move refused before it tears anything down leaves the session in
// channel 20 as it was; `lift` then takes the refusal's ground away.
struct RefusedJoin {
    const char* name;
    std::function<void(ShareHarness&)> arrange;
    std::function<std::future<void>(ShareHarness&)> begin;
    std::function<void(ShareHarness&)> lift;
};
const std::vector<RefusedJoin>& refused_joins() {
    static const std::vector<RefusedJoin> joins = {
        {"a join into the channel the phone is in", phone_in_channel_21,
         [](ShareHarness& h) { return join_21_refused(h, true); }, phone_leaves_channel_21},
        {"a join into a direct channel without consent", direct_channel_21_without_consent,
         [](ShareHarness& h) { return join_21_refused(h, false); }, consent_given},
        {"a moderator's move into the channel the phone is in", phone_in_channel_21, moved_to_21,
         phone_leaves_channel_21},
    };
    return joins;
}

// Whether the refused join has answered (a move answers in its log line); on the strand.
bool refusal_answered(std::future<void>& joining, const VoiceLines& lines) {
    if (joining.valid()) return joining.wait_for(0s) == std::future_status::ready;
    return !lines.matching("voice: a move into our other device's room").empty();
}

bool still_in_channel_20(ShareHarness& h) {
    const auto& s = oru::test::session_state(*h.session);
    return s.connection_state == m::VoiceConnectionState::connected && s.channel && s.channel->second == Snowflake{20};
}

// A refused join changes nothing: it answers while a share start waits its announce
// turn behind a withdrawal (not once the withdrawal is answered), and the start goes
// on and is announced, the session staying where it was, also when the refusal's
// ground goes away before the withdrawal is answered.
TEST(DirectShareAnnounce, ARefusedJoinAnswersAtOnceAndLeavesAShareStartWaitingItsTurnAlone) {
    const auto run = [](const RefusedJoin& join) {
        AnnounceCounter service;
        VoiceLines lines;
        ShareHarness h;
        in_room_with_direct_driver(h, service);
        join.arrange(h);
        auto held = hold_announces(h);
        ASSERT_TRUE(held);
        auto started =
            asio::co_spawn(h.client->executor(),
                           h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p), asio::use_future);
        ASSERT_TRUE(h.announce_waits()) << "the start did not wait its turn";
        auto joining = join.begin(h);
        EXPECT_TRUE(h.soon([&] { return refusal_answered(joining, lines); }, 5s))
            << "the join waited behind the share start";
        join.lift(h);
        EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << "the start gave up for the join";
        EXPECT_TRUE(h.on_strand([&] { return oru::test::announce_waiting(*h.session); }));
        h.on_strand([&] { held.reset(); });
        ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
        const auto result = started.get();
        ASSERT_TRUE(result) << m::client_error_text(result.error());
        if (joining.valid()) {
            EXPECT_EQ(joining.wait_for(10s), std::future_status::ready);
        }
        EXPECT_EQ(service.puts.load(), 1) << "the share was not announced";
        EXPECT_TRUE(h.on_strand([&] { return still_in_channel_20(h); }));
        EXPECT_NE(h.on_strand([&] { return h.share->running(); }), nullptr);
        EXPECT_TRUE(h.on_strand([&] { return oru::test::media_state(*h.client).local_share.has_value(); }));
    };
    for (const auto& join : refused_joins()) {
        SCOPED_TRACE(join.name);
        run(join);
    }
}

// As for a start, a change of a running direct share waiting its announce turn goes on
// past a refused join, which answers meanwhile, and the service hears the new size.
TEST(DirectShareAnnounce, ARefusedJoinAnswersAtOnceAndLeavesAShareChangeWaitingItsTurnAlone) {
    const auto run = [](const RefusedJoin& join) {
        AnnounceCounter service;
        VoiceLines lines;
        ShareHarness h;
        in_room_with_direct_driver(h, service);
        join.arrange(h);
        ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p)));
        ASSERT_EQ(service.puts.load(), 1);
        auto held = hold_announces(h);
        ASSERT_TRUE(held);
        auto changed = asio::co_spawn(h.client->executor(), h.share->update_screen_share(h.client, args("7", 60)),
                                      asio::use_future);
        ASSERT_TRUE(h.announce_waits()) << "the change did not wait its turn";
        auto joining = join.begin(h);
        EXPECT_TRUE(h.soon([&] { return refusal_answered(joining, lines); }, 5s))
            << "the join waited behind the share change";
        join.lift(h);
        EXPECT_EQ(changed.wait_for(0s), std::future_status::timeout) << "the change gave up for the join";
        h.on_strand([&] { held.reset(); });
        ASSERT_EQ(changed.wait_for(10s), std::future_status::ready);
        const auto result = changed.get();
        ASSERT_TRUE(result) << m::client_error_text(result.error());
        EXPECT_TRUE(h.soon([&] { return service.puts.load() == 2; }, 2s)) << "the changed size was not announced";
        EXPECT_TRUE(h.on_strand([&] { return still_in_channel_20(h); }));
        EXPECT_NE(h.on_strand([&] { return h.share->running(); }), nullptr);
    };
    for (const auto& join : refused_joins()) {
        SCOPED_TRACE(join.name);
        run(join);
    }
}

// A join that a share start waiting its announce turn gave way to goes ahead as it was
// found then: the account's phone coming into that channel before the join's turn does
// not leave the user in the old channel with the share given up for nothing (the
// service still has the last word on the phone).
TEST(DirectShareAnnounce, AJoinAShareStartGaveWayToGoesAheadThoughThePhoneCameBeforeItsTurn) {
    AnnounceCounter service;
    ShareHarness h;
    in_room_with_direct_driver(h, service);
    auto stopping = hold_stops(h);
    ASSERT_TRUE(stopping);
    auto held = hold_announces(h);
    ASSERT_TRUE(held);
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    ASSERT_TRUE(h.announce_waits()) << "the start did not wait its turn";
    auto joining =
        asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{21}, false), asio::use_future);
    // The start gives way and stops its capture, still holding the operation lock.
    ASSERT_TRUE(h.soon([&] { return h.media->started.size() == 1 && h.media->started[0]->stops == 1; }, 5s))
        << "the start did not give way to the join";
    phone_in_channel_21(h);
    h.on_strand([&] { stopping.reset(); });
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(started.get());
    ASSERT_EQ(joining.wait_for(10s), std::future_status::ready);
    const auto outcome = joining.get();
    EXPECT_FALSE(outcome && outcome->other_device) << "refused after the share gave way to it";
    EXPECT_FALSE(h.on_strand([&] { return still_in_channel_20(h); })) << "the join did not go ahead";
    h.on_strand([&] { held.reset(); });
    EXPECT_EQ(service.puts.load(), 0);
}

// A share start queued between two joins into one channel: the second join answers
// joined on this device while the start waits its announce turn, and the start is
// announced once the withdrawal it waits behind is let go.
template <class Started, class Joined>
void expect_start_announced_beside_second_join(ShareHarness& h, std::optional<oru::base::AsyncMutex::Guard>& held,
                                               Started& started, Joined& second, int puts_before,
                                               const std::atomic<int>& puts) {
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready) << "the second join waited behind the share start";
    const auto outcome = second.get();
    ASSERT_TRUE(outcome) << m::client_error_text(outcome.error());
    EXPECT_FALSE(outcome->other_device);
    EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << "the start gave up for the second join";
    h.on_strand([&] { held.reset(); });
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    const auto result = started.get();
    ASSERT_TRUE(result) << m::client_error_text(result.error());
    EXPECT_EQ(puts.load(), puts_before + 1);
}

// Two joins into one channel: the second, arriving while the first still connects,
// ends up where the first does and changes nothing, so a share start that came between
// them goes on and is announced.
TEST(DirectShareAnnounce, ASecondJoinIntoTheChannelTheFirstIsJoiningLeavesAShareStartAlone) {
    AnnounceCounter service;
    ShareHarness h;
    in_room_with_direct_driver(h, service);
    // The first join into channel 20, still connecting: it holds the operation lock.
    auto first = h.on_strand([&] {
        oru::test::session_state(*h.session).connection_state = m::VoiceConnectionState::connecting;
        return h.session->operation_lock().try_lock();
    });
    ASSERT_TRUE(first);
    auto held = hold_announces(h);
    ASSERT_TRUE(held);
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    auto second =
        asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{20}, false), asio::use_future);
    // The first join connects; the start then waits its announce turn.
    h.on_strand([&] {
        oru::test::session_state(*h.session).connection_state = m::VoiceConnectionState::connected;
        first.reset();
    });
    expect_start_announced_beside_second_join(h, held, started, second, 0, service.puts);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(h.on_strand([&] { return still_in_channel_20(h); }));
    EXPECT_NE(h.on_strand([&] { return h.share->running(); }), nullptr);
}

// A host's voice engine that connects every room at once.
class ConnectingEngine final : public cc::ExternalVoiceEngine {
public:
    std::optional<cc::MediaEventSender> events;
    void connect(std::uint64_t room_id, cc::ExternalConnectParams) override {
        if (events) {
            EXPECT_TRUE(events->send(cc::MediaExternalEvent{room_id, cc::external_voice::Connected{}}));
        }
    }
    void set_muted(std::uint64_t, bool) override {}
    void set_deafened(std::uint64_t, bool) override {}
    void set_user_volume(std::uint64_t, const std::string&, float) override {}
    void close(std::uint64_t) override {}
};

// The service of a join into channel 21 of guild 10 and of direct share announces.
struct JoinAndAnnounceService {
    std::atomic<int> puts = 0;
    oru::test::RawServer server{[this](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.starts_with("POST /v1/channels/21/voice/join ")) {
            const std::string grant =
                R"({"url":"wss://media.test","token":"tok","room":"v_10_21","identity":"1","expiresAt":9,)"
                R"("iceServers":[],"grants":{"canSubscribe":true,"canPublishSources":["microphone"],)"
                R"("maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false,"canStreamP2p":true},)"
                R"("connectionId":"101"})";
            return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                               grant.size(), grant);
        }
        if (head.starts_with("PUT ")) {
            ++puts;
            return revived_share_answer();
        }
        return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    }};
};

// Two joins into one channel, the second arriving while the first still tears down the
// session in channel 20 (which still reads connected there): the second ends up where
// the first does, so a share start that came between them is announced in that channel.
TEST(DirectShareAnnounce, ASecondJoinWhileTheFirstStillTearsDownLeavesAShareStartAlone) {
    JoinAndAnnounceService service;
    auto engine = std::make_shared<ConnectingEngine>();
    ShareHarness h(std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}), [engine](cc::ClientConfig& c) {
        c.audio_backend.kind = cc::AudioBackend::Kind::External;
        c.audio_backend.external = engine;
    });
    // The engine's copy of the event sender goes on the strand, before the client.
    struct LetGo {
        ShareHarness& h;
        ConnectingEngine& engine;
        ~LetGo() {
            h.on_strand([&] { engine.events.reset(); });
        }
    } let_go{h, *engine};
    engine->events = h.client->media_event_sender();
    h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
    h.in_room();
    h.on_strand([&] {
        oru::test::session_state(*h.session).connection_id = Snowflake{100};
        h.client->install_p2p_driver(std::make_shared<RecordingP2pDriver>());
    });
    // A share runs in channel 20; its capture's stop holds the first join's teardown.
    auto stopping = hold_stops(h);
    ASSERT_TRUE(stopping);
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p)));
    ASSERT_EQ(service.puts.load(), 1);
    auto first =
        asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{21}, false), asio::use_future);
    ASSERT_TRUE(h.soon([&] { return h.media->started.size() == 1 && h.media->started[0]->stops == 1; }, 5s))
        << "the first join did not begin its teardown";
    auto held = hold_announces(h);
    ASSERT_TRUE(held);
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    auto second =
        asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{21}, false), asio::use_future);
    EXPECT_EQ(h.on_strand([&] { return oru::test::preempting_waiting(*h.session); }), 1)
        << "the second join, weighed against the old channel, counts as ending it";
    h.on_strand([&] { stopping.reset(); });
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    const auto joined = first.get();
    ASSERT_TRUE(joined && !joined->other_device) << "the first join did not land";
    ASSERT_TRUE(h.announce_waits()) << "the start did not wait its turn";
    expect_start_announced_beside_second_join(h, held, started, second, 1, service.puts);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(h.on_strand([&] {
        const auto& s = oru::test::session_state(*h.session);
        return s.connection_state == m::VoiceConnectionState::connected && s.channel &&
               s.channel->second == Snowflake{21};
    }));
    EXPECT_NE(h.on_strand([&] { return h.share->running(); }), nullptr);
}

// A rejoin of a connection that a join replaced while the rejoin waited does nothing: a
// share start waiting its announce turn in the new connection goes on and is announced.
TEST(DirectShareAnnounce, ARejoinOfAConnectionReplacedWhileItWaitedLeavesAShareStartAlone) {
    AnnounceCounter service;
    ShareHarness h;
    in_room_with_direct_driver(h, service);
    // A join under way holds the operation lock.
    auto joining = h.on_strand([&] { return h.session->operation_lock().try_lock(); });
    ASSERT_TRUE(joining);
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    const auto generation = h.on_strand([&] { return oru::test::session_state(*h.session).connection_generation; });
    auto rejoined = asio::co_spawn(h.client->executor(), h.session->rejoin_voice(h.client, generation, "SignalClose"),
                                   asio::use_future);
    ASSERT_TRUE(h.soon([&] { return oru::test::preempting_waiting(*h.session) == 1; })) << "the rejoin never asked";
    auto held = hold_announces(h);
    ASSERT_TRUE(held);
    // The join replaces the connection, lands in channel 21 and lets the lock go.
    h.on_strand([&] {
        auto& s = oru::test::session_state(*h.session);
        ++s.connection_generation;
        s.channel = cc::GuildChannel{Snowflake{10}, Snowflake{21}};
        s.target_channel = s.channel;
        joining.reset();
    });
    ASSERT_TRUE(h.announce_waits()) << "the start gave up for the rejoin of the replaced connection";
    EXPECT_EQ(started.wait_for(0s), std::future_status::timeout);
    h.on_strand([&] { held.reset(); });
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    const auto result = started.get();
    ASSERT_TRUE(result) << m::client_error_text(result.error());
    ASSERT_EQ(rejoined.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(service.puts.load(), 1);
    EXPECT_TRUE(h.on_strand([&] {
        const auto& s = oru::test::session_state(*h.session);
        return s.connection_state == m::VoiceConnectionState::connected && s.channel &&
               s.channel->second == Snowflake{21};
    })) << "the rejoin of the replaced connection changed the session";
}

// Until the entitlements arrive, the signed-in user's own tier decides whether the plan
// streams through the server.
TEST(ShareModes, BeforeTheEntitlementsArriveTheUsersTierDecides) {
    struct Case {
        m::TierId tier;
        cc::ShareModes want;
    };
    const Case cases[] = {
        {m::TierId::free, {true, false, true}},
        {m::TierId::velmora, {true, true, false}},
        {m::TierId::quorin, {true, true, false}},
    };
    for (const auto& c : cases) {
        ShareHarness h;
        auto user = oru::test::test_user(1, "me");
        user.tier = c.tier;
        h.sign_in("http://127.0.0.1:1", "t", user);
        oru::test::on_client_strand(*h.client, [&] {
            oru::test::session_state(*h.session).voice_grants = m::VoiceGrants{};
            oru::test::session_state(*h.session).voice_grants->can_publish_sources = {m::PublishSource::microphone,
                                                                                      m::PublishSource::screenShare};
            oru::test::session_state(*h.session).voice_grants->can_stream_p2p = true;
        });
        ASSERT_FALSE(h.client->entitlements());
        const auto modes = h.on_strand([&] { return h.share->compute_share_modes(h.client); });
        EXPECT_EQ(modes, c.want) << static_cast<int>(c.tier);
    }
}

// A room that comes back after a reconnect gets the running share's encoder ceilings
// again; a reconnect without a share, or of an earlier connection, touches nothing.
TEST(ScreenShareCeilings, AReconnectedRoomGetsTheShareCeilingsAgain) {
    ShareHarness h;
    h.in_room();
    h.session_event(0, cc::room_media::Reconnected{});  // nothing shared yet
    ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
    auto share = h.media->started.at(0);
    const auto generation = oru::test::on_client_strand(
        *h.client, [&] { return oru::test::session_state(*h.session).connection_generation; });
    h.session_event(generation + 1, cc::room_media::Reconnected{});
    EXPECT_EQ(share->ceilings, 0) << "an event of another connection";
    h.session_event(generation, cc::room_media::Reconnecting{});
    EXPECT_EQ(share->ceilings, 0);
    h.session_event(generation, cc::room_media::Reconnected{});
    EXPECT_EQ(share->ceilings, 1);
}

// The own share's picture for its viewer window is the voice owner's like the rest: an
// ask from another thread ends the program also once the picture is held, when the
// answer needs no other record.
TEST(OwnSharePictureDeathTest, AnAskOffTheStrandEndsTheProgramAlsoWhileThePictureIsHeld) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ShareHarness h;
            h.in_room();
            if (!h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server))) std::abort();
            auto held =
                oru::test::on_client_strand(*h.client, [&] { return h.share->hold_own_picture_for_viewer(h.client); });
            if (!held) std::abort();
            (void)h.share->hold_own_picture_for_viewer(h.client);
        },
        "voice state reached off the client's strand at [^ ]*share.cpp");
}

// The own share's picture has two consumers, the inline tile and a viewer window: it
// is filled while either holds it. The front end's fallback when inline drawing fails
// opens the viewer and then hides the own tile; the viewer keeps its pictures, and
// the last consumer to go (the viewer window closed by the user, or the share
// ending) stops the filling.
TEST(OwnSharePicture, ItIsFilledWhileTheTileOrTheViewerHoldsItAndStopsWithTheLast) {
    enum class Last { viewer_closed, share_ended };
    for (const auto last : {Last::viewer_closed, Last::share_ended}) {
        ShareHarness h;
        h.in_room();
        ASSERT_TRUE(h.wait(h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::server)));
        auto& share = *h.media->started.at(0);
        const Snowflake me{1};
        EXPECT_FALSE(share.preview_wanted) << "a picture nobody asked for";
        auto tile = oru::test::on_client_strand(*h.client, [&] { return h.share->stream_video_view(h.client, me); });
        ASSERT_NE(tile, nullptr);
        EXPECT_TRUE(share.preview_wanted);
        std::weak_ptr<cc::FrameSource> viewer =
            oru::test::on_client_strand(*h.client, [&] { return h.share->hold_own_picture_for_viewer(h.client); });
        ASSERT_FALSE(viewer.expired()) << "the viewer window's picture is not kept for it";
        EXPECT_EQ(viewer.lock().get(), share.picture.get());

        tile.reset();  // the own tile hidden, on the window's thread
        oru::test::on_client_strand(*h.client, [] {});
        EXPECT_TRUE(share.preview_wanted) << "hiding the own tile took the open viewer's pictures";
        ASSERT_FALSE(viewer.expired());

        if (last == Last::viewer_closed)
            oru::test::on_client_strand(*h.client, [&] { h.share->stop_watching_stream(h.client, me); });
        else
            h.wait(h.share->end_screen_share(h.client, "stopped by the user", false));
        oru::test::on_client_strand(*h.client, [] {});
        EXPECT_TRUE(viewer.expired()) << "the viewer window's picture outlived its window";
        if (last == Last::viewer_closed) {
            EXPECT_FALSE(share.preview_wanted) << "the picture is still filled with no consumer left";
            auto again =
                oru::test::on_client_strand(*h.client, [&] { return h.share->stream_video_view(h.client, me); });
            EXPECT_TRUE(share.preview_wanted) << "asked for again, it is not filled again";
        }
    }
}

namespace {

// A peer-to-peer driver that hands out a direct picture for each watch and records
// whether the watch asked for the stream's sound.
class WatchingP2pDriver final : public cc::PeerConnectionDriver {
public:
    void watch(const cc::ShareSession&, const std::vector<m::IceServer>&) override {}
    void offer(const cc::ShareSession&, const std::string&, const std::vector<m::IceServer>&) override {}
    void answer(Snowflake, const std::string&) override {}
    void candidate(Snowflake, const std::string&) override {}
    void end(Snowflake, m::P2pEndReason, bool) override {}
    void share_update(const std::optional<cc::DirectShareState>&, std::optional<m::P2pEndReason>) override {}
    std::shared_ptr<cc::FrameSource> register_watch(Snowflake, bool with_sound) override {
        sound.push_back(with_sound);
        return std::make_shared<DirectWatch>();
    }
    std::vector<bool> sound;  // on the client's strand only
};

// The service: a watch request of member 5 is answered with session 31 once it is let
// go (within a bound), or refused when the first is to fail; a later one made after
// that refusal gets session 32. Every other request gets no content at once.
struct HeldWatchService {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    bool first_fails = false;
    int watch_requests = 0;
    std::vector<std::string> lines;  // request line's method and path, then the body
    oru::test::RawServer server{[this](const std::string& head, const std::string& body) -> std::optional<std::string> {
        const auto line = head.substr(0, head.find(" HTTP/1.1"));
        std::unique_lock lock(mutex);
        lines.push_back(line + " " + body);
        changed.notify_all();
        if (!line.starts_with("POST /v1/channels/20/voice/p2p/watch"))
            return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        const bool refused = ++watch_requests == 1 && first_fails;
        changed.wait_for(lock, 10s, [&] { return !held; });
        const std::string reply = refused       ? R"({"code":50013,"message":"Missing Permissions"})"
                                  : first_fails ? R"({"sessionId":"32","sharerId":"5","iceServers":[]})"
                                                : R"({"sessionId":"31","sharerId":"5","iceServers":[]})";
        return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           refused ? "403 Forbidden" : "200 OK", reply.size(), reply);
    }};
    ~HeldWatchService() { let_go(); }
    void let_go() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    // Whether a request of that line and body arrived within a bound.
    bool saw(const std::string& wanted) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return std::ranges::find(lines, wanted) != lines.end(); });
    }
    int watch_count() {
        std::lock_guard lock(mutex);
        return watch_requests;
    }
    // Whether an update of the own voice state naming that watched list arrived within a bound.
    bool saw_watched_list(const std::string& list) {
        const auto wanted = fmt::format(R"("watching":{})", list);
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] {
            return std::ranges::any_of(lines, [&](const auto& l) {
                return l.starts_with("PATCH /v1/guilds/10/voice-states/@me") && l.find(wanted) != std::string::npos;
            });
        });
    }
    bool saw_watch_request() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] {
            return std::ranges::any_of(lines, [](const auto& l) { return l.starts_with("POST /v1/channels/20/"); });
        });
    }
};

// The user in the room of the service, where member 5 streams directly, with a driver
// that records the watch.
std::shared_ptr<WatchingP2pDriver> in_room_where_member_streams_directly(ShareHarness& h, HeldWatchService& service) {
    h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
    h.in_room();
    member_streams_directly(h);
    auto driver = std::make_shared<WatchingP2pDriver>();
    oru::test::on_client_strand(*h.client, [&] { return h.client->install_p2p_driver(driver); });
    return driver;
}

}  // namespace

// The watch of a direct stream waits for the service's answer without holding the
// voice lock: the user stopping the watch, the stream's end or a leave of the voice
// session (the one at exit too, which has little time) goes ahead meanwhile, and the
// watch it undid is neither announced nor kept when the answer comes: the session the
// service made for it is ended there.
TEST(StreamWatch, WhatEndsADirectWatchWhileTheServiceIsAskedGoesAheadAndTheWatchIsUndone) {
    enum class Meanwhile { stop, stream_end, leave };
    for (const auto meanwhile : {Meanwhile::stop, Meanwhile::stream_end, Meanwhile::leave}) {
        const auto what = static_cast<int>(meanwhile);
        HeldWatchService service;
        ShareHarness h;
        auto driver = in_room_where_member_streams_directly(h, service);

        auto watch =
            asio::co_spawn(h.client->executor(), h.share->watch_stream(h.client, Snowflake{5}), asio::use_future);
        ASSERT_TRUE(service.saw_watch_request()) << what;
        switch (meanwhile) {
            case Meanwhile::stop: h.on_strand([&] { h.share->stop_watching_stream(h.client, Snowflake{5}); }); break;
            case Meanwhile::stream_end: h.on_strand([&] { h.share->stream_ended(h.client, Snowflake{5}); }); break;
            case Meanwhile::leave: {
                oru::test::on_client_strand(*h.client,
                                            [&] { oru::test::session_state(*h.session).voice_room.reset(); });
                auto left =
                    asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
                EXPECT_EQ(left.wait_for(2s), std::future_status::ready) << "the leave waited for the watch request";
                break;
            }
        }
        service.let_go();
        ASSERT_EQ(watch.wait_for(10s), std::future_status::ready) << what;
        auto watched = watch.get();
        ASSERT_FALSE(watched) << what;
        EXPECT_EQ(m::client_error_text(watched.error()), fmt::format("voice: {}", cc::p2p_watch_stopped_text)) << what;
        for (const auto& e : h.emitted(cc::ClientEventKind::watching))
            EXPECT_FALSE(std::get<m::UserFlag>(e.payload).value) << what << ": the undone watch was announced";
        EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] {
            return oru::test::media_state(*h.client).share_sessions.empty() &&
                   oru::test::media_state(*h.client).voice.watched_streams.empty();
        })) << what;
        EXPECT_TRUE(service.saw(R"(POST /v1/voice/p2p/31 {"kind":"end","reason":"unwatched"})")) << what;
    }
}

// A second watch of the member while the first's direct request is out waits for its
// outcome rather than count the prepared entry as watched: it shares the watch the
// first made, or, when the first was refused, asks for its own, so a viewer opened on
// its success always has a watch behind it. A stop given while it waits is the user's
// last word: that watch fails and nothing is watched (its viewer would reopen).
TEST(StreamWatch, ASecondWatchWaitsForTheDirectWatchBeingAskedFor) {
    enum class First { answered, refused, stopped_then_second_stopped };
    for (const auto first_outcome : {First::answered, First::refused, First::stopped_then_second_stopped}) {
        const auto what = static_cast<int>(first_outcome);
        const bool first_fails = first_outcome == First::refused;
        const bool stopped = first_outcome == First::stopped_then_second_stopped;
        HeldWatchService service;
        service.first_fails = first_fails;
        ShareHarness h;
        auto driver = in_room_where_member_streams_directly(h, service);

        auto first =
            asio::co_spawn(h.client->executor(), h.share->watch_stream(h.client, Snowflake{5}), asio::use_future);
        ASSERT_TRUE(service.saw_watch_request()) << what;
        if (stopped) h.on_strand([&] { h.share->stop_watching_stream(h.client, Snowflake{5}); });
        auto second =
            asio::co_spawn(h.client->executor(), h.share->watch_stream(h.client, Snowflake{5}), asio::use_future);
        EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout)
            << what << ": the second watch did not wait for the first's outcome";
        if (stopped) h.on_strand([&] { h.share->stop_watching_stream(h.client, Snowflake{5}); });
        service.let_go();
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << what;
        EXPECT_EQ(first.get().has_value(), first_outcome == First::answered) << what;
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << what;
        const auto watched = second.get();
        const auto watching = h.emitted(cc::ClientEventKind::watching);
        if (stopped) {
            ASSERT_FALSE(watched) << what << ": the watch queued before the last stop came up after it";
            EXPECT_EQ(m::client_error_text(watched.error()), fmt::format("voice: {}", cc::p2p_watch_stopped_text));
            EXPECT_EQ(service.watch_count(), 1);
            EXPECT_TRUE(h.on_strand([&] {
                const auto& media = oru::test::media_state(*h.client);
                return media.voice.watched_streams.empty() && h.share->watched_ids(*h.client).empty();
            })) << what;
            for (const auto& e : watching) EXPECT_FALSE(std::get<m::UserFlag>(e.payload).value) << what;
            continue;
        }
        EXPECT_TRUE(watched) << what << ": " << (watched ? "" : m::client_error_text(watched.error()));

        EXPECT_EQ(service.watch_count(), first_fails ? 2 : 1);
        const auto session = first_fails ? Snowflake{32} : Snowflake{31};
        EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] {
            const auto& media = oru::test::media_state(*h.client);
            return media.voice.watched_streams.contains(Snowflake{5}) && media.share_sessions.contains(session) &&
                   media.share_sessions.size() == 1;
        })) << what;
        ASSERT_EQ(watching.size(), 1u) << what;
        EXPECT_TRUE(std::get<m::UserFlag>(watching[0].payload).value);
    }
}

// A second watch waiting for the outcome of a direct watch still being asked for
// belongs to the session: a sign-out ends it at once, while the service still holds
// the first request.
TEST(StreamWatch, ASignOutEndsAWatchWaitingForTheDirectWatchBeingAskedFor) {
    HeldWatchService service;
    ShareHarness h;
    auto driver = in_room_where_member_streams_directly(h, service);
    auto first = asio::co_spawn(h.client->executor(), h.share->watch_stream(h.client, Snowflake{5}), asio::use_future);
    ASSERT_TRUE(service.saw_watch_request());
    auto second = asio::co_spawn(h.client->executor(), h.share->watch_stream(h.client, Snowflake{5}), asio::use_future);
    ASSERT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the second watch did not wait for the first";
    auto ending =
        asio::co_spawn(h.client->executor(), h.client->sign_out(std::nullopt, false, false), asio::use_future);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready) << "the second watch outlived the session's end";
    const auto watched = second.get();
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error().kind(), m::ClientErrorKind::Cancelled);
    service.let_go();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
}

// The prepared picture of a direct watch being asked for counts as watched, so a
// watched list sent meanwhile names the member. When the service then refuses the
// watch, it hears the list again without the member.
TEST(StreamWatch, ARefusedDirectWatchSendsTheWatchedListAgainWhenOneNamedTheMember) {
    HeldWatchService service;
    service.first_fails = true;
    ShareHarness h;
    auto driver = in_room_where_member_streams_directly(h, service);

    auto watch = asio::co_spawn(h.client->executor(), h.share->watch_stream(h.client, Snowflake{5}), asio::use_future);
    ASSERT_TRUE(service.saw_watch_request());
    h.on_strand([&] { h.share->mark_stream_watched(h.client, Snowflake{6}, true); });
    ASSERT_TRUE(service.saw_watched_list(R"(["5","6"])"));
    service.let_go();
    ASSERT_EQ(watch.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(watch.get());
    EXPECT_TRUE(service.saw_watched_list(R"(["6"])")) << "the service still counts the refused watch";
}

// The page may take the picture of a direct watch (for an inline tile) before it hears
// of the watch. When the watch then fails or is stopped, the page hears once that it
// is not watched, which takes the tile away; a failure that handed nothing out stays
// silent, as every failed watch does.
TEST(StreamWatch, APictureTakenWhileTheDirectWatchIsAskedForEndsWithTheWatch) {
    enum class Outcome { refused, refused_untaken, stopped };
    for (const auto outcome : {Outcome::refused, Outcome::refused_untaken, Outcome::stopped}) {
        const auto what = static_cast<int>(outcome);
        HeldWatchService service;
        service.first_fails = outcome != Outcome::stopped;
        ShareHarness h;
        auto driver = in_room_where_member_streams_directly(h, service);

        auto watch =
            asio::co_spawn(h.client->executor(), h.share->watch_stream(h.client, Snowflake{5}), asio::use_future);
        ASSERT_TRUE(service.saw_watch_request()) << what;
        std::shared_ptr<cc::FrameSource> tile;
        if (outcome != Outcome::refused_untaken) {
            tile = h.on_strand([&] { return h.share->stream_video_view(h.client, Snowflake{5}); });
            ASSERT_TRUE(tile) << what;
        }
        if (outcome == Outcome::stopped) h.on_strand([&] { h.share->stop_watching_stream(h.client, Snowflake{5}); });
        service.let_go();
        ASSERT_EQ(watch.wait_for(10s), std::future_status::ready) << what;
        EXPECT_FALSE(watch.get()) << what;

        const auto watching = h.emitted(cc::ClientEventKind::watching);
        const std::size_t told = outcome == Outcome::refused_untaken ? 0 : 1;
        ASSERT_EQ(watching.size(), told) << what;
        for (const auto& e : watching) {
            EXPECT_EQ(std::get<m::UserFlag>(e.payload).user_id, Snowflake{5}) << what;
            EXPECT_FALSE(std::get<m::UserFlag>(e.payload).value) << what;
        }
        EXPECT_EQ(h.on_strand([&] { return h.share->stream_video_view(h.client, Snowflake{5}); }), nullptr) << what;
    }
}

// A direct room joined outside a voice session has no media server: a stream that is
// not peer to peer cannot be watched there, and nothing is announced.
TEST(StreamWatch, ADirectRoomWithoutAMediaServerRefusesAServerStream) {
    ShareHarness h;
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::media_state(*h.client).direct_call =
            cc::DirectCall{Snowflake{10},
                           Snowflake{20},
                           {.table = cc::DirectPairTable(Snowflake{1}, Snowflake{10}, Snowflake{20}, 10)}};
    });
    auto watched = h.wait(h.share->watch_stream(h.client, Snowflake{5}));
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error().kind(), m::ClientErrorKind::Api);
    EXPECT_EQ(m::client_error_text(watched.error()), "DirectRoomNoSfu (code 40930)");
    EXPECT_TRUE(h.emitted(cc::ClientEventKind::watching).empty());
    EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] {
        return oru::test::media_state(*h.client).voice.watched_streams.empty() &&
               h.share->watched_ids(*h.client).empty();
    }));
}

// A voice room plays a direct stream's sound itself; in a direct call the watch asks
// the driver for the sound.
TEST(StreamWatch, ADirectStreamsSoundIsAskedOfTheDriverOnlyInADirectCall) {
    for (const bool direct_call : {false, true}) {
        HeldWatchService service;
        service.let_go();
        ShareHarness h;
        h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
        member_streams_directly(h);
        if (direct_call) {
            oru::test::on_client_strand(*h.client, [&] {
                oru::test::session_state(*h.session).channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
                oru::test::session_state(*h.session).connection_state = m::VoiceConnectionState::connected;
                oru::test::media_state(*h.client).direct_call =
                    cc::DirectCall{Snowflake{10},
                                   Snowflake{20},
                                   {.table = cc::DirectPairTable(Snowflake{1}, Snowflake{10}, Snowflake{20}, 10)}};
            });
        } else {
            h.in_room();
        }
        auto driver = std::make_shared<WatchingP2pDriver>();
        oru::test::on_client_strand(*h.client, [&] { return h.client->install_p2p_driver(driver); });
        ASSERT_TRUE(h.wait(h.share->watch_stream(h.client, Snowflake{5}))) << direct_call;
        EXPECT_EQ(h.on_strand([&] { return driver->sound; }), std::vector<bool>{direct_call});
        const auto watching = h.emitted(cc::ClientEventKind::watching);
        ASSERT_EQ(watching.size(), 1u) << direct_call;
        EXPECT_TRUE(std::get<m::UserFlag>(watching[0].payload).value);
    }
}

// A join or switch that a share start gave way to keeps ending the session though the
// phone came into its channel since: a second share start, queued before it, gives way
// too, at once and without being announced, rather than wait out the withdrawal (with
// the join answering again and again meanwhile) and then be announced and ended.
TEST(DirectShareAnnounce, ASecondShareStartGivesWayToAJoinTheFirstGaveWayToThoughThePhoneCameSince) {
    using Joining = std::future<std::expected<m::VoiceJoinOutcome, m::ClientError>>;
    const struct {
        const char* name;
        bool switching;
    } cases[] = {{"join", false}, {"switch", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnounceCounter service;
        ShareHarness h;
        in_room_with_direct_driver(h, service);
        auto stopping = hold_stops(h);
        ASSERT_TRUE(stopping);
        auto held = hold_announces(h);
        ASSERT_TRUE(held);
        auto first =
            asio::co_spawn(h.client->executor(),
                           h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p), asio::use_future);
        ASSERT_TRUE(h.announce_waits()) << "the first start did not wait its turn";
        auto second =
            asio::co_spawn(h.client->executor(),
                           h.share->share_screen_in_voice(h.client, args("8"), m::StreamMode::p2p), asio::use_future);
        // The second start queues for the operation lock before the join comes: its
        // first step, which runs before this turn of the strand, asks for the lock.
        h.on_strand([] {});
        Joining joining =
            c.switching
                ? asio::co_spawn(h.client->executor(), h.session->switch_voice_channel(h.client, Snowflake{21}, false),
                                 asio::use_future)
                : asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{21}, false),
                                 asio::use_future);
        ASSERT_TRUE(h.soon([&] { return h.media->started.size() == 1 && h.media->started[0]->stops == 1; }, 5s))
            << "the first start did not give way";
        phone_in_channel_21(h);
        h.on_strand([&] { stopping.reset(); });
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(first.get());
        // The withdrawal is still held: the second start ends without waiting for it.
        ASSERT_EQ(second.wait_for(5s), std::future_status::ready) << "the second start waited its announce turn";
        EXPECT_FALSE(second.get());
        h.on_strand([&] { held.reset(); });
        ASSERT_EQ(joining.wait_for(10s), std::future_status::ready);
        (void)joining.get();
        EXPECT_EQ(service.puts.load(), 0) << "a share was announced for a session the join then ended";
        EXPECT_FALSE(h.on_strand([&] { return h.share->running() != nullptr; }));
    }
}

namespace {

// The channels the session was put into, in order, from its "connecting" voice events.
std::vector<std::uint64_t> connecting_order(ShareHarness& h) {
    std::vector<std::uint64_t> out;
    for (const auto& e : h.emitted(cc::ClientEventKind::voice)) {
        const auto& st = std::get<m::VoiceStatus>(e.payload);
        if (st.state == m::VoiceConnectionState::connecting && st.channel_id) out.push_back(st.channel_id->value);
    }
    return out;
}

// Runs `last` on the strand after `n` more turns of it.
void after_posts(const asio::any_io_executor& ex, int n, std::function<void()> last) {
    if (n == 0) {
        last();
        return;
    }
    asio::post(ex, [ex, n, last = std::move(last)]() mutable { after_posts(ex, n - 1, std::move(last)); });
}

}  // namespace

// A join refused by the phone while a share start waits its announce is told to answer
// at once; should the phone leave before it resumes, it goes ahead in the place it came
// in: a join that came after it (into 22) runs after it, so the session ends in 22.
// Each depth lets the phone leave a few strand turns later.
TEST(DirectShareAnnounce, AJoinWhoseRefusalWentAwayBeforeItAnsweredKeepsItsPlaceInLine) {
    int went_on = 0;
    for (int depth = 0; depth < 8; ++depth) {
        SCOPED_TRACE(depth);
        AnnounceCounter service;
        ShareHarness h;
        in_room_with_direct_driver(h, service);
        phone_in_channel_21(h);
        auto held = hold_announces(h);
        ASSERT_TRUE(held);
        auto started =
            asio::co_spawn(h.client->executor(),
                           h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p), asio::use_future);
        ASSERT_TRUE(h.announce_waits());
        (void)h.emitted(cc::ClientEventKind::voice);
        std::future<std::expected<m::VoiceJoinOutcome, m::ClientError>> first, second;
        h.on_strand([&] {
            first = asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{21}, false),
                                   asio::use_future);
            after_posts(h.client->executor(), depth, [&] {
                h.client->with_store([](cc::Store& store) {
                    std::erase_if(store.guilds[Snowflake{10}].voice_states,
                                  [](const m::VoiceState& v) { return v.device == m::VoiceDevice::mobile; });
                });
                second = asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{22}, false),
                                        asio::use_future);
            });
        });
        ASSERT_TRUE(h.soon([&] { return h.on_strand([&] { return second.valid(); }); }, 2s));
        std::this_thread::sleep_for(100ms);
        h.on_strand([&] { held.reset(); });
        ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
        // The stand-in service grants no room: a join that went ahead fails at the grant.
        const auto answered = first.get();
        const auto order = connecting_order(h);
        if (answered && answered->other_device) {
            EXPECT_EQ(order, std::vector<std::uint64_t>{22});
        } else {
            ++went_on;
            EXPECT_EQ(order, (std::vector<std::uint64_t>{21, 22})) << "the later join went first";
        }
    }
    // The phone left before the first join resumed at some depth.
    EXPECT_GT(went_on, 0);
}

// The session ends (sign-out, or the client shutting down) while voice operations wait
// their turn: behind a holder of the operation lock (a join, a switch, a leave, a
// rejoin and a share start), or as a share start waiting its announce behind a held
// withdrawal. Each ends unrun (the joins and the shares as cancelled or not announced),
// and once the holder lets go nothing keeps the client or its voice session alive past
// the runtime.
TEST(VoiceWaits, TheSessionsEndEndsTheOperationsWaitingTheirTurnAndTheClientGoes) {
    using JoinFuture = std::future<std::expected<m::VoiceJoinOutcome, m::ClientError>>;
    using ShareFuture = std::future<std::expected<cc::ShareResult, m::ClientError>>;
    for (const bool announce : {false, true}) {
        for (const bool shutdown : {false, true}) {
            SCOPED_TRACE(fmt::format("{} behind {}", shutdown ? "shutdown" : "sign-out",
                                     announce ? "the announce" : "the lock"));
            std::weak_ptr<cc::Client> weak_client;
            std::weak_ptr<cc::VoiceSession> weak_session;
            {
                AnnounceCounter service;
                ShareHarness h;
                in_room_with_direct_driver(h, service);
                weak_client = h.client;
                weak_session = h.session;
                const auto ex = h.client->executor();
                std::optional<oru::base::AsyncMutex::Guard> held;
                std::vector<JoinFuture> joins;
                std::vector<ShareFuture> shares;
                std::vector<std::future<void>> others;  // leave, rejoin
                if (announce) {
                    held = hold_announces(h);
                    shares.push_back(asio::co_spawn(
                        ex, h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p), asio::use_future));
                    ASSERT_TRUE(h.announce_waits());
                } else {
                    held = h.on_strand([&] { return h.session->operation_lock().try_lock(); });
                    ASSERT_TRUE(held);
                    const auto generation =
                        h.on_strand([&] { return oru::test::session_state(*h.session).connection_generation; });
                    h.on_strand([&] {
                        joins.push_back(asio::co_spawn(ex, h.session->join_voice(h.client, Snowflake{21}, false),
                                                       asio::use_future));
                        joins.push_back(asio::co_spawn(
                            ex, h.session->switch_voice_channel(h.client, Snowflake{22}, false), asio::use_future));
                        others.push_back(
                            asio::co_spawn(ex, h.session->leave_voice_channel(h.client), asio::use_future));
                        others.push_back(asio::co_spawn(
                            ex, h.session->rejoin_voice(h.client, generation, "SignalClose"), asio::use_future));
                        shares.push_back(asio::co_spawn(
                            ex, h.share->share_screen_in_voice(h.client, args("8"), m::StreamMode::server),
                            asio::use_future));
                    });
                    ASSERT_TRUE(h.soon([&] { return oru::test::preempting_waiting(*h.session) == 4; }));
                }
                auto ending =
                    shutdown ? asio::co_spawn(ex, h.client->shutdown(), asio::use_future)
                             : asio::co_spawn(ex, h.client->sign_out(std::nullopt, false, false), asio::use_future);
                for (auto& join : joins) {
                    ASSERT_EQ(join.wait_for(5s), std::future_status::ready) << "a join still waits its turn";
                    auto joined = join.get();
                    ASSERT_FALSE(joined);
                    EXPECT_EQ(joined.error().kind(), m::ClientErrorKind::Cancelled);
                }
                for (auto& share : shares) {
                    ASSERT_EQ(share.wait_for(5s), std::future_status::ready) << "a share start still waits";
                    EXPECT_FALSE(share.get());
                }
                for (auto& other : others)
                    ASSERT_EQ(other.wait_for(5s), std::future_status::ready) << "a leave or rejoin still waits";
                ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
                EXPECT_EQ(service.puts.load(), 0) << "a share was announced after the session ended";
                EXPECT_TRUE(connecting_order(h).empty()) << "a join ran after the session ended";
                EXPECT_EQ(h.media->started.size(), announce ? 1u : 0u) << "a share start waiting its turn ran";
                EXPECT_EQ(h.on_strand([&] { return oru::test::preempting_waiting(*h.session); }), 0);
                held.reset();
            }
            EXPECT_TRUE(weak_client.expired()) << "the client outlived its runtime";
            EXPECT_TRUE(weak_session.expired()) << "the voice session outlived its runtime";
        }
    }
}

// The voice operations asked as the session ends, once its waits were ended (the
// sign-out's leave may hold the lock by then), end at once, cancelled, rather than
// wait behind the leave and fail with nobody signed in; the leave still takes its turn,
// and the next session's operations wait theirs again.
TEST(VoiceWaits, OperationsAskedOnceTheWaitsEndedEndAtOnceUntilTheNextSession) {
    AnnounceCounter service;
    ShareHarness h;
    in_room_with_direct_driver(h, service);
    const auto ex = h.client->executor();
    auto held = h.on_strand([&] { return h.session->operation_lock().try_lock(); });
    ASSERT_TRUE(held);
    h.on_strand([&] { h.session->end_voice_waits(); });
    auto join = asio::co_spawn(ex, h.session->join_voice(h.client, Snowflake{21}, false), asio::use_future);
    auto share = asio::co_spawn(ex, h.share->share_screen_in_voice(h.client, args("8"), m::StreamMode::server),
                                asio::use_future);
    auto leave = asio::co_spawn(ex, h.session->leave_voice_channel(h.client), asio::use_future);
    ASSERT_EQ(join.wait_for(5s), std::future_status::ready) << "the join waits behind the holder";
    const auto joined = join.get();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), m::ClientErrorKind::Cancelled);
    ASSERT_EQ(share.wait_for(5s), std::future_status::ready) << "the share start waits behind the holder";
    const auto shared = share.get();
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().kind(), m::ClientErrorKind::Cancelled);
    EXPECT_EQ(leave.wait_for(300ms), std::future_status::timeout) << "the leave did not wait its turn";
    h.on_strand([&] { held.reset(); });
    ASSERT_EQ(leave.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(h.on_strand([&] { return h.session->holds_voice(); })) << "the leave did not run";
    EXPECT_TRUE(connecting_order(h).empty()) << "the join ran";
    EXPECT_TRUE(h.media->started.empty()) << "the share start ran";

    // A new session: a join waits its turn behind a holder again.
    h.on_strand([&] { return h.client->begin_session("http://127.0.0.1:1", "t", oru::test::test_user(1, "me")); });
    held = h.on_strand([&] { return h.session->operation_lock().try_lock(); });
    ASSERT_TRUE(held);
    auto next = asio::co_spawn(ex, h.session->join_voice(h.client, Snowflake{21}, false), asio::use_future);
    EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout) << "the next session's join did not wait its turn";
    h.on_strand([&] { held.reset(); });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    const auto second = next.get();
    EXPECT_TRUE(second || second.error().kind() != m::ClientErrorKind::Cancelled);
}

// A service whose direct share announce (PUT) is held: never answered, or answered once
// the test lets it go. Every request line is kept.
struct HeldAnnounce {
    std::mutex mutex;
    std::condition_variable changed;
    bool answer = false;  // the held PUT may be answered
    bool silent = true;   // a held PUT is never answered
    std::vector<std::string> lines;
    oru::test::RawServer server{[this](const std::string& head, const std::string&) -> std::optional<std::string> {
        const auto line = head.substr(0, head.find(" HTTP"));
        std::unique_lock lock(mutex);
        lines.push_back(line);
        changed.notify_all();
        if (!line.starts_with("PUT ")) return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        if (silent) return std::nullopt;
        changed.wait_for(lock, 10s, [&] { return answer; });
        return revived_share_answer();
    }};
    bool saw(const std::string& line, std::chrono::milliseconds bound = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return std::ranges::find(lines, line) != lines.end(); });
    }
    void release() {
        std::lock_guard lock(mutex);
        answer = true;
        changed.notify_all();
    }
};

bool shown_a_direct_share(ShareHarness& h) {
    return std::ranges::any_of(h.emitted(cc::ClientEventKind::p2pShare), [](const cc::ClientEvent& e) {
        return !std::get<m::RawJson>(e.payload).text.starts_with(R"({"share":null)");
    });
}

// The user signs out, or the program shuts down, while a direct share's announce waits
// for a service that does not answer: the start ends at once (cancelled), so the leave
// runs well within the shutdown's seconds, and the share the service may hold is
// withdrawn.
TEST(DirectShareAnnounce, ASessionsEndCutsASilentAnnounceShortAndWithdrawsTheShare) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "sign-out");
        HeldAnnounce service;
        ShareHarness h(std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}), {},
                       ShareHarness::leave_on_session_end);
        h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
        h.in_room();
        h.on_strand([&] { h.client->install_p2p_driver(std::make_shared<RecordingP2pDriver>()); });
        auto started =
            asio::co_spawn(h.client->executor(),
                           h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p), asio::use_future);
        ASSERT_TRUE(service.saw("PUT /v1/channels/20/voice/p2p"));
        auto ending = shutdown ? asio::co_spawn(h.client->executor(), h.client->shutdown(), asio::use_future)
                               : asio::co_spawn(h.client->executor(), h.client->sign_out(std::nullopt, false, false),
                                                asio::use_future);
        ASSERT_EQ(ending.wait_for(3s), std::future_status::ready) << "the leave waited for the announce";
        ASSERT_EQ(started.wait_for(1s), std::future_status::ready);
        const auto result = started.get();
        ASSERT_FALSE(result) << "the share started in an ended session";
        EXPECT_EQ(result.error().kind(), m::ClientErrorKind::Cancelled);
        EXPECT_TRUE(service.saw("DELETE /v1/channels/20/voice/p2p")) << "the announced share was not withdrawn";
        h.on_strand([&] {
            EXPECT_FALSE(oru::test::session_state(*h.session).channel.has_value()) << "the channel was not left";
            EXPECT_FALSE(oru::test::media_state(*h.client).local_share.has_value());
            ASSERT_EQ(h.media->started.size(), 1u);
            EXPECT_EQ(h.media->started[0]->stops, 1) << "the capture was left running";
        });
        EXPECT_FALSE(shown_a_direct_share(h));
    }
}

// The service answers the announce only after the sign-out has taken the session (the
// gateway takes its time to stop): the answer is not taken, the page never hears of
// the share, and the share is withdrawn.
TEST(DirectShareAnnounce, AnAnnounceAnsweredAfterTheSignOutIsNotTakenAndIsWithdrawn) {
    HeldAnnounce service;
    service.silent = false;
    auto slow_gateway = std::make_shared<std::atomic<bool>>(false);
    ShareHarness h(
        std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}), {}, [slow_gateway](cc::ClientHooks& hooks) {
            hooks.start_gateway = [slow_gateway](cc::ClientPtr client, std::uint64_t, std::string, std::string,
                                                 oru::base::ChannelReceiver<cc::GatewayCommand>) {
                const auto delay = *slow_gateway ? 800ms : 0ms;
                auto stopping = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
                    asio::steady_timer timer(co_await asio::this_coro::executor, d);
                    co_await timer.async_wait(asio::use_awaitable);
                };
                return oru::base::spawn(client->executor(), stopping(delay));
            };
        });
    *slow_gateway = true;
    h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
    h.in_room();
    h.on_strand([&] { h.client->install_p2p_driver(std::make_shared<RecordingP2pDriver>()); });
    auto started =
        asio::co_spawn(h.client->executor(), h.share->share_screen_in_voice(h.client, args("7"), m::StreamMode::p2p),
                       asio::use_future);
    ASSERT_TRUE(service.saw("PUT /v1/channels/20/voice/p2p"));
    auto signed_out =
        asio::co_spawn(h.client->executor(), h.client->sign_out(std::nullopt, false, false), asio::use_future);
    ASSERT_TRUE(h.soon([&] { return !h.client->session_rest_handle().has_value(); }, 5s));
    service.release();
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    const auto result = started.get();
    ASSERT_FALSE(result) << "the share started in an ended session";
    EXPECT_EQ(result.error().kind(), m::ClientErrorKind::Cancelled);
    ASSERT_EQ(signed_out.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(service.saw("DELETE /v1/channels/20/voice/p2p")) << "the announced share was not withdrawn";
    EXPECT_FALSE(h.on_strand([&] { return oru::test::media_state(*h.client).local_share.has_value(); }));
    EXPECT_FALSE(shown_a_direct_share(h));
}

// The user stops watching a member with three stored viewer sessions, and the service
// refuses the end of two of them, or refuses one and leaves another unanswered: every
// end still goes out at once, each answered session is forgotten here, and the failure
// is logged once.
TEST(StreamWatch, EndingADirectWatchGoesOnPastAFailedEnd) {
    struct Case {
        const char* what;
        bool first_silent;  // the end of session 40 is never answered
    };
    for (const auto& c : {Case{"two refused", false}, Case{"one refused, one unanswered", true}}) {
        SCOPED_TRACE(c.what);
        std::mutex mutex;
        std::vector<std::string> ends;
        std::condition_variable seen;
        oru::test::RawServer service([&](const std::string& head, const std::string&) -> std::optional<std::string> {
            const auto line = head.substr(0, head.find("\r\n"));
            const bool first = line.starts_with("POST /v1/voice/p2p/40 ");
            const bool refused = first || line.starts_with("POST /v1/voice/p2p/41 ");
            {
                std::lock_guard lock(mutex);
                if (line.starts_with("POST /v1/voice/p2p/")) ends.push_back(line.substr(0, line.find(" HTTP")));
            }
            seen.notify_all();
            if (first && c.first_silent) return std::nullopt;
            if (refused)
                return std::string(
                    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: "
                    "30\r\n\r\n"
                    R"({"code":50000,"message":"no"})"
                    " ");
            return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        });
        ShareHarness h;
        h.sign_in(service.url(""), "t", oru::test::test_user(1, "me"));
        h.in_room();
        VoiceLines lines;
        const auto level = lines.logger->level();
        lines.logger->set_level(spdlog::level::debug);
        h.on_strand([&] {
            auto& media = oru::test::media_state(*h.client);
            media.voice.watched_streams[Snowflake{5}] = std::make_shared<DirectWatch>();
            for (const std::uint64_t id : {40U, 41U, 42U})
                media.share_sessions[Snowflake{id}] =
                    cc::ShareSession{Snowflake{id}, Snowflake{10}, Snowflake{20}, Snowflake{5}, Snowflake{1}, true};
            h.share->stop_watching_stream(h.client, Snowflake{5});
        });
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(seen.wait_for(lock, 5s, [&] { return ends.size() >= 3; })) << "an end was held back";
            std::ranges::sort(ends);
            EXPECT_EQ(ends, (std::vector<std::string>{"POST /v1/voice/p2p/40", "POST /v1/voice/p2p/41",
                                                      "POST /v1/voice/p2p/42"}));
        }
        const std::set<Snowflake> left_stored =
            c.first_silent ? std::set<Snowflake>{Snowflake{40}} : std::set<Snowflake>{};
        EXPECT_TRUE(h.soon([&] {
            std::set<Snowflake> stored;
            for (const auto& [id, session] : oru::test::media_state(*h.client).share_sessions) stored.insert(id);
            return stored == left_stored;
        })) << "an answered session of the sharer stayed stored";
        lines.logger->set_level(level);
        EXPECT_EQ(lines.matching("p2p: ending our watch of 5 failed").size(), 1u);
    }
}

namespace {

// The user signs out, or the program shuts down, while a join waits for a service that
// does not answer: the join ends at once (cancelled), so the leave behind it does not
// wait out the request's time limit, and the session is idle.
TEST(VoiceWaits, ASessionsEndCutsAJoinWaitingForItsGrantShort) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "sign-out");
        std::atomic<bool> asked = false;
        oru::test::RawServer server{[&](const std::string& head, const std::string&) -> std::optional<std::string> {
            if (!head.starts_with("POST /v1/channels/21/voice/join "))
                return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            asked = true;
            return std::nullopt;
        }};
        auto engine = std::make_shared<ConnectingEngine>();
        ShareHarness h(
            std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}),
            [engine](cc::ClientConfig& c) {
                c.audio_backend.kind = cc::AudioBackend::Kind::External;
                c.audio_backend.external = engine;
            },
            ShareHarness::leave_on_session_end);
        h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
        auto joined = asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{21}, false),
                                     asio::use_future);
        ASSERT_TRUE(h.soon([&] { return asked.load(); }, 5s)) << "the join was never asked for";
        auto ending = shutdown ? asio::co_spawn(h.client->executor(), h.client->shutdown(), asio::use_future)
                               : asio::co_spawn(h.client->executor(), h.client->sign_out(std::nullopt, false, false),
                                                asio::use_future);
        ASSERT_EQ(ending.wait_for(3s), std::future_status::ready) << "the leave waited for the join's request";
        ASSERT_EQ(joined.wait_for(1s), std::future_status::ready);
        const auto result = joined.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), m::ClientErrorKind::Cancelled);
        h.on_strand([&] {
            const auto& s = oru::test::session_state(*h.session);
            EXPECT_EQ(s.connection_state, m::VoiceConnectionState::idle);
            EXPECT_FALSE(s.channel.has_value());
            EXPECT_FALSE(s.join_pending);
        });
    }
}

}  // namespace

namespace {

// A host's voice engine that never answers a connect, and records the rooms it closes.
class SilentConnectEngine final : public cc::ExternalVoiceEngine {
public:
    void connect(std::uint64_t, cc::ExternalConnectParams) override { ++connects; }
    void set_muted(std::uint64_t, bool) override {}
    void set_deafened(std::uint64_t, bool) override {}
    void set_user_volume(std::uint64_t, const std::string&, float) override {}
    void close(std::uint64_t room_id) override {
        std::lock_guard lock(mutex);
        closed.push_back(room_id);
    }
    std::vector<std::uint64_t> closed_rooms() {
        std::lock_guard lock(mutex);
        return closed;
    }
    std::atomic<int> connects = 0;
    std::mutex mutex;
    std::vector<std::uint64_t> closed;
};

// A room of the own connector that records its close.
class ClosingRoom final : public cc::RoomConnection {
public:
    explicit ClosingRoom(std::shared_ptr<std::atomic<int>> closes) : closes_(std::move(closes)) {}
    asio::awaitable<std::expected<void, std::string>> close() override {
        ++*closes_;
        co_return std::expected<void, std::string>{};
    }

private:
    std::shared_ptr<std::atomic<int>> closes_;
};

// The user signs out, or the program shuts down, while the room of a granted join is
// still connecting: the join ends cancelled at once rather than at the connect's limit,
// and the room is closed, which is how the service learns the connection ended.
TEST(VoiceWaits, ASessionsEndCutsTheRoomConnectAfterTheGrantShort) {
    for (const bool external : {true, false}) {
        for (const bool shutdown : {false, true}) {
            SCOPED_TRACE(fmt::format("{} room, {}", external ? "external" : "own", shutdown ? "shutdown" : "sign-out"));
            JoinAndAnnounceService service;
            auto engine = std::make_shared<SilentConnectEngine>();
            auto connects = std::make_shared<std::atomic<int>>(0);
            auto closes = std::make_shared<std::atomic<int>>(0);
            // The own room comes well after the session ended, past the leave.
            cc::VoiceRoomConnector connector =
                [connects,
                 closes](cc::VoiceRoomParams) -> asio::awaitable<std::expected<cc::VoiceRoomHandle, std::string>> {
                ++*connects;
                asio::steady_timer late(co_await asio::this_coro::executor, 1500ms);
                (void)co_await late.async_wait(asio::as_tuple(asio::use_awaitable));
                cc::MediaVoiceRoom media;
                media.room = std::make_shared<ClosingRoom>(closes);
                co_return std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(media)});
            };
            cc::VoiceSessionOptions options;
            options.external_connect_limit = 30s;
            ShareHarness h(
                std::make_shared<cc::VoiceSession>(connector, options),
                [&](cc::ClientConfig& c) {
                    if (!external) return;
                    c.audio_backend.kind = cc::AudioBackend::Kind::External;
                    c.audio_backend.external = engine;
                },
                [](cc::ClientHooks& hooks) {
                    ShareHarness::leave_on_session_end(hooks);
                    hooks.start_audio_engine = [](const cc::ClientPtr&, cc::MediaEventSender,
                                                  bool) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
                        return std::make_shared<oru::test::SilentAudioEngine>();
                    };
                });
            h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
            auto joined = asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{21}, false),
                                         asio::use_future);
            ASSERT_TRUE(h.soon([&] { return (external ? engine->connects.load() : connects->load()) == 1; }, 5s))
                << "the room was never connected";
            const auto start = std::chrono::steady_clock::now();
            auto ending = shutdown ? asio::co_spawn(h.client->executor(), h.client->shutdown(), asio::use_future)
                                   : asio::co_spawn(h.client->executor(),
                                                    h.client->sign_out(std::nullopt, false, false), asio::use_future);
            ASSERT_EQ(ending.wait_for(3s), std::future_status::ready) << "the leave waited for the room's connect";
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
            ASSERT_EQ(joined.wait_for(1s), std::future_status::ready);
            const auto result = joined.get();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), m::ClientErrorKind::Cancelled);
            if (external) {
                EXPECT_EQ(engine->closed_rooms().size(), 1u) << "the engine's room was not closed";
            } else if (!shutdown) {
                // The runtime still runs after a sign-out: the room that came late is closed.
                EXPECT_TRUE(h.soon([&] { return closes->load() == 1; }, 5s)) << "the late room was not closed";
            }
            h.on_strand([&] {
                const auto& s = oru::test::session_state(*h.session);
                EXPECT_EQ(s.connection_state, m::VoiceConnectionState::idle);
                EXPECT_FALSE(s.channel.has_value());
                EXPECT_EQ(s.voice_room, nullptr);
                EXPECT_FALSE(s.voice_grants.has_value());
            });
        }
    }
}

// The own room comes in the very turn the session ends, while the join has not yet let
// go of its wait for it: that room is closed too, so the media server sees the user
// leave rather than keep them listed until its departure timeout.
TEST(VoiceWaits, AnOwnRoomArrivingJustAsTheSessionEndsIsClosed) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "sign-out");
        JoinAndAnnounceService service;
        auto connects = std::make_shared<std::atomic<int>>(0);
        auto closes = std::make_shared<std::atomic<int>>(0);
        auto client_of = std::make_shared<std::weak_ptr<cc::Client>>();
        // Yields turn by turn while the session lasts, and answers in the turn it is gone.
        cc::VoiceRoomConnector connector =
            [connects, closes,
             client_of](cc::VoiceRoomParams) -> asio::awaitable<std::expected<cc::VoiceRoomHandle, std::string>> {
            ++*connects;
            for (int turn = 0; turn < 2'000'000; ++turn) {  // bounded
                auto client = client_of->lock();
                if (!client || !client->session_rest_handle()) break;
                client.reset();
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            cc::MediaVoiceRoom media;
            media.room = std::make_shared<ClosingRoom>(closes);
            co_return std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(media)});
        };
        ShareHarness h(std::make_shared<cc::VoiceSession>(connector), {}, [](cc::ClientHooks& hooks) {
            ShareHarness::leave_on_session_end(hooks);
            hooks.start_audio_engine = [](const cc::ClientPtr&, cc::MediaEventSender,
                                          bool) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
                return std::make_shared<oru::test::SilentAudioEngine>();
            };
        });
        *client_of = h.client;
        h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
        auto joined = asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{21}, false),
                                     asio::use_future);
        ASSERT_TRUE(h.soon([&] { return connects->load() == 1; }, 5s)) << "the room was never connected";
        auto ending = shutdown ? asio::co_spawn(h.client->executor(), h.client->shutdown(), asio::use_future)
                               : asio::co_spawn(h.client->executor(), h.client->sign_out(std::nullopt, false, false),
                                                asio::use_future);
        ASSERT_EQ(ending.wait_for(3s), std::future_status::ready);
        ASSERT_EQ(joined.wait_for(1s), std::future_status::ready);
        EXPECT_TRUE(h.soon([&] { return closes->load() == 1; }, 5s)) << "the room that came was not closed";
        h.on_strand([&] { EXPECT_EQ(oru::test::session_state(*h.session).voice_room, nullptr); });
        EXPECT_EQ(closes->load(), 1);
    }
}

// A session begun while the sign-out still stops the gateway (nothing in the program
// does that, but nothing forbids it): its join, waiting behind the operation lock, is
// the new session's and keeps its turn, though the old session's end ends the waits.
TEST(VoiceWaits, ASessionBegunWhileTheSignOutStopsTheGatewayKeepsItsWaitingJoin) {
    auto slow_gateway = std::make_shared<std::atomic<bool>>(false);
    ShareHarness h(
        std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}), {}, [slow_gateway](cc::ClientHooks& hooks) {
            ShareHarness::leave_on_session_end(hooks);
            hooks.start_gateway = [slow_gateway](cc::ClientPtr client, std::uint64_t, std::string, std::string,
                                                 oru::base::ChannelReceiver<cc::GatewayCommand>) {
                const auto delay = slow_gateway->exchange(false) ? 800ms : 0ms;
                auto stopping = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
                    asio::steady_timer timer(co_await asio::this_coro::executor, d);
                    co_await timer.async_wait(asio::use_awaitable);
                };
                return oru::base::spawn(client->executor(), stopping(delay));
            };
        });
    *slow_gateway = true;
    h.sign_in("http://127.0.0.1:1", "t", oru::test::test_user(1, "me"));
    auto held =
        asio::co_spawn(
            h.client->executor(),
            [&]() -> asio::awaitable<std::optional<oru::base::AsyncMutex::Guard>> {
                co_return std::optional<oru::base::AsyncMutex::Guard>(co_await h.session->operation_lock().lock());
            },
            asio::use_future)
            .get();
    auto signed_out =
        asio::co_spawn(h.client->executor(), h.client->sign_out(std::nullopt, false, false), asio::use_future);
    ASSERT_TRUE(h.soon([&] { return !h.client->session_rest_handle().has_value(); }, 5s));
    h.on_strand([&] { h.client->begin_session("http://127.0.0.1:1", "t2", oru::test::test_user(2, "other")); });
    auto joined =
        asio::co_spawn(h.client->executor(), h.session->join_voice(h.client, Snowflake{21}, false), asio::use_future);
    // Past the gateway's stop: the old session's waits have ended by now.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout) << "the new session's join ended before its turn";
    h.on_strand([&] { held.reset(); });
    ASSERT_EQ(signed_out.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
    const auto result = joined.get();
    if (!result) {
        EXPECT_NE(result.error().kind(), m::ClientErrorKind::Cancelled);
    }
}

}  // namespace

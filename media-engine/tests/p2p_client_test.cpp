// Two clients in one voice channel of the stand-in chat service, each with its own
// peer-to-peer driver and engine on the real WebRTC library: A announces a direct
// share, B watches it, the service relays the session's watch, offer, answer and
// candidates between them, A's frames reach B's view; B's unwatch ends the session on
// both sides; when A stops, B's watch ends
// with "stopped" and no session is left on either side. The rooms are the test's
// own (nothing connects to a media server).

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "client_support.hpp"
#include "fixture.hpp"
#include "voice_fakes.hpp"
#include "oru/base/log.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/p2p/driver.hpp"
#include "oru/media_engine/p2p/p2p.hpp"
#include "oru/media_engine/video/watched_video.hpp"
#include "media_state.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace ct = oru::chat::testing;
namespace mv = oru::media_engine::video;
namespace mp = oru::media_engine::p2p;
namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using m::Snowflake;
using namespace std::chrono_literals;

namespace {

cc::VoiceRoomConnector connector() {
    return [](cc::VoiceRoomParams params) -> asio::awaitable<std::expected<cc::VoiceRoomHandle, std::string>> {
        cc::MediaVoiceRoom media;
        media.room = std::make_shared<oru::test::ClosedRoom>();
        media.engine = params.engine;
        co_return std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(media)});
    };
}

// A direct share without a capture: the test pushes its frames into the fan-out.
class PushedShare final : public cc::LocalShare, public mv::ScreenShareHolder {
public:
    explicit PushedShare(cc::CaptureSettings settings)
        : share_(std::make_shared<mv::ScreenShare>()), settings_(std::move(settings)) {
        share_->options = std::make_shared<mv::SharedCaptureOptions>();
        share_->options->options.fps = 15;
        share_->fanout = std::make_shared<mv::ShareFanout>();
        share_->sent_size = {320, 240};
    }
    cc::ShareResult state() const override { return {320, 240, false}; }
    cc::CaptureSettings settings() const override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    bool source_lost() const override { return false; }
    asio::awaitable<std::expected<cc::ShareResult, std::string>> change(cc::CaptureSettings fresh) override {
        {
            std::lock_guard lock(mutex_);
            settings_ = fresh;
            changes_.push_back(std::move(fresh));
        }
        co_return state();
    }
    asio::awaitable<void> stop() override {
        stopped = true;
        co_return;
    }
    std::shared_ptr<mv::ScreenShare> screen_share() const override { return share_; }

    std::vector<cc::CaptureSettings> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    std::atomic<bool> stopped{false};

private:
    std::shared_ptr<mv::ScreenShare> share_;
    mutable std::mutex mutex_;
    cc::CaptureSettings settings_;
    std::vector<cc::CaptureSettings> changes_;
};

class PushedMedia final : public cc::ShareMedia {
public:
    asio::awaitable<std::expected<std::shared_ptr<cc::LocalShare>, std::string>> start(
        cc::VoiceRoomHandle, cc::CaptureSettings settings) override {
        share = std::make_shared<PushedShare>(std::move(settings));
        co_return share;
    }
    asio::awaitable<std::expected<std::shared_ptr<cc::FrameSource>, std::string>> watch(cc::VoiceRoomHandle,
                                                                                        std::string identity) override {
        co_return std::unexpected(identity + " is not in this room");
    }
    std::vector<m::ShareSource> sources() override { return {}; }
    std::optional<std::string> snapshot(m::ShareSourceKind, std::string_view, std::uint32_t, std::uint32_t) override {
        return std::nullopt;
    }
    std::shared_ptr<PushedShare> share;
};

struct KeyFile {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("oru-p2p-key-" + std::to_string(::getpid()));
    KeyFile() { std::ofstream(path) << std::string(48, 'k'); }
    ~KeyFile() { std::filesystem::remove(path); }
};

// One user: a client with its own voice session, share media and peer-to-peer driver.
struct User {
    std::shared_ptr<cc::VoiceSession> session = std::make_shared<cc::VoiceSession>(connector());
    std::shared_ptr<PushedMedia> media = std::make_shared<PushedMedia>();
    oru::test::ClientHarness h{{}, hooks()};
    std::vector<cc::ClientEvent> seen;
    Snowflake id;

    User(const ct::ServerProcess& server, const ct::Account& account) : id{std::stoull(account.id)} {
        session->set_share(std::make_shared<cc::VoiceShare>(*session, media));
        h.sign_in("http://" + server.host() + ":" + std::to_string(server.port()), account.token,
                  oru::test::test_user(id.value, account.username));
    }
    cc::ClientHooks hooks() {
        cc::ClientHooks hooks;
        hooks.start_audio_engine = [](const cc::ClientPtr&, cc::MediaEventSender,
                                      bool) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
            return std::make_shared<oru::test::SilentAudioEngine>();
        };
        hooks.start_gateway = oru::client_core::gateway::start_gateway;
        hooks.voice_backend = session;
        hooks.make_p2p_driver = &mp::make_p2p_media;
        return hooks;
    }
    template <class A>
    auto wait(A awaitable) {
        auto f = asio::co_spawn(h.client->executor(), std::move(awaitable), asio::use_future);
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
        return f.get();
    }
    // Waits (bounded) for an event of that kind whose JSON payload holds `text`.
    bool wait_event(cc::ClientEventKind kind, const std::string& text, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            while (auto e = h.events->try_receive()) seen.push_back(*e);
            for (const auto& e : seen) {
                if (e.kind != kind) continue;
                const auto* raw = std::get_if<m::RawJson>(&e.payload);
                if (text.empty() || (raw && raw->text.find(text) != std::string::npos)) return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);  // polling the event queue, bounded
        }
    }
    std::map<Snowflake, cc::ShareSession> sessions() {
        return oru::test::on_client_strand(*h.client, [&] { return oru::test::media_state(*h.client).share_sessions; });
    }
};

bool eventually(const std::function<bool()>& check, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!check()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);  // polling shared state, bounded
    }
    return true;
}

std::shared_ptr<wb::I420Buffer> grey(std::uint8_t y) {
    auto buffer = wb::I420Buffer::create(320, 240);
    std::memset(buffer->data(0), y, static_cast<std::size_t>(buffer->stride(0)) * buffer->rows(0));
    std::memset(buffer->data(1), 128, static_cast<std::size_t>(buffer->stride(1)) * buffer->rows(1));
    std::memset(buffer->data(2), 128, static_cast<std::size_t>(buffer->stride(2)) * buffer->rows(2));
    return buffer;
}

// Two users in one voice channel; A shares directly and B sees the direct stream.
struct P2pShareWorld : ::testing::Test {
    KeyFile key;
    std::unique_ptr<ct::ServerProcess> server;
    std::unique_ptr<User> a, b;
    std::string guild, voice;

    void SetUp() override {
        oru::media_bridge::install_webrtc_runtime();
        server = std::make_unique<ct::ServerProcess>(
            std::vector<std::string>{"--media-url", "http://127.0.0.1:1", "--media-key-file", key.path.string()});
        ct::HttpClient http{*server};
        auto anna = ct::sign_up(http, "anna");
        auto berk = ct::sign_up(http, "berk");
        auto made = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", anna.token).json();
        guild = ct::str(ct::at(made, "guild"), "id");
        for (const auto& c : ct::at(made, "channels").as_array())
            if (ct::str(c, "kind") == "voice" && voice.empty()) voice = ct::str(c, "id");
        auto code = ct::str(http.request("POST", "/v1/guilds/" + guild + "/invites", "{}", anna.token).json(), "code");
        http.request("POST", "/v1/invites/" + code, {}, berk.token);
        a = std::make_unique<User>(*server, anna);
        b = std::make_unique<User>(*server, berk);
        for (auto* u : {a.get(), b.get()}) {
            auto joined = u->wait(u->session->join_voice(u->h.client, Snowflake{std::stoull(voice)}, false));
            ASSERT_TRUE(joined) << m::client_error_text(joined.error());
        }
        // A shares directly: announced, and B sees the stream as a direct one.
        m::ShareSettings settings;
        settings.source_id = "1";
        auto started = a->wait(a->session->share()->share_screen_in_voice(a->h.client, settings, m::StreamMode::p2p));
        ASSERT_TRUE(started) << m::client_error_text(started.error());
        EXPECT_EQ(started->width, 320u);
        EXPECT_TRUE(a->wait_event(cc::ClientEventKind::p2pShare, R"("share":{)", 5s));
        ASSERT_TRUE(eventually(
            [&] {
                // The store is the client's strand's: read it there.
                auto info = b->h.on_strand([&] { return cc::find_stream_info(b->h.client, *b->session, a->id); });
                return info && info->mode == m::StreamMode::p2p;
            },
            10s))
            << "B never saw A's direct stream";
    }
    void TearDown() override {
        b.reset();
        a.reset();
    }
};

TEST_F(P2pShareWorld, BWatchesAsP2pShareUntilAStops) {
    auto& a = *this->a;
    auto& b = *this->b;
    // B watches: the session is registered on both sides, and A's frames arrive.
    auto watched = b.wait(b.session->share()->watch_stream(b.h.client, a.id));
    ASSERT_TRUE(watched) << m::client_error_text(watched.error());
    ASSERT_EQ(b.sessions().size(), 1u);
    const auto session = b.sessions().begin()->second;
    EXPECT_TRUE(session.as_viewer);
    EXPECT_EQ(session.sharer_id, a.id);
    ASSERT_TRUE(eventually([&] { return a.sessions().contains(session.session_id); }, 10s))
        << "A never got the watch request";
    EXPECT_FALSE(a.sessions().at(session.session_id).as_viewer);

    auto source = std::dynamic_pointer_cast<mv::WatchedVideo>(oru::test::on_client_strand(
        *b.h.client, [&] { return b.session->share()->stream_video_view(b.h.client, a.id); }));
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->direct());
    auto fanout = a.media->share->screen_share()->fanout;
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        std::int64_t t = 0;
        while (!stop) {
            fanout->push(mv::VideoFrame{grey(180), t, 0});
            t += 66666;
            std::this_thread::sleep_for(66ms);  // the capture's own pace
        }
    });
    std::vector<mv::ViewFrame> frames;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (frames.empty() && std::chrono::steady_clock::now() < until) frames = source->view()->take(200ms);
    stop = true;
    pusher.join();
    ASSERT_FALSE(frames.empty()) << "no frame of A's share reached B";
    EXPECT_EQ(frames.back().picture->width(), 320);
    EXPECT_EQ(frames.back().picture->height(), 240);
    // The statistics name a received stream by its track; the watch gives that name, or
    // the share's numbers are told as nobody's.
    EXPECT_FALSE(source->stream_key().empty());
    source.reset();

    // B stops watching: the session ends on both sides, A's share goes on.
    oru::test::on_client_strand(*b.h.client,
                                [&] { return b.session->share()->stop_watching_stream(b.h.client, a.id); });
    EXPECT_TRUE(eventually([&] { return b.sessions().empty() && a.sessions().empty(); }, 10s))
        << "the unwatched session stayed";
    EXPECT_TRUE(eventually([&] { return fanout->size() == 0; }, 10s)) << "A still feeds the old viewer";
    ASSERT_TRUE(b.wait(b.session->share()->watch_stream(b.h.client, a.id)));
    ASSERT_TRUE(eventually([&] { return a.sessions().size() == 1; }, 10s));

    // A stops: B's watch ends with "stopped", and neither side keeps the session.
    a.wait(a.session->share()->end_screen_share(a.h.client, "stopped by the user", false));
    EXPECT_TRUE(a.media->share->stopped);
    EXPECT_TRUE(a.wait_event(cc::ClientEventKind::p2pShare, R"("share":null)", 5s));
    EXPECT_TRUE(b.wait_event(cc::ClientEventKind::p2pWatchEnded, R"("reason":"stopped")", 10s));
    EXPECT_TRUE(eventually([&] { return b.sessions().empty(); }, 10s));
    EXPECT_TRUE(a.sessions().empty());
    EXPECT_FALSE(oru::test::on_client_strand(*b.h.client,
                                             [&] { return b.session->share()->stream_video_view(b.h.client, a.id); }));
}

}  // namespace

// The service no longer carries A's direct share (A's own state names no direct
// stream): A stops it in order, its capture too, and keeps no viewer session (the
// service, which ended the share, tells the viewers itself; nothing is sent to it).
TEST_F(P2pShareWorld, AShareTheServiceEndedStopsInOrder) {
    auto& a = *this->a;
    auto& b = *this->b;
    ASSERT_TRUE(b.wait(b.session->share()->watch_stream(b.h.client, a.id)));
    ASSERT_TRUE(eventually([&] { return a.sessions().size() == 1; }, 10s));
    m::VoiceState own;
    own.guild_id = Snowflake{std::stoull(guild)};
    own.user_id = a.id;
    own.channel_id = Snowflake{std::stoull(voice)};
    auto event = m::make_event<m::EventKind::voiceStateUpdate>(own);
    asio::post(a.h.client->executor(),
               asio::use_future([&] { cc::gateway::run_media_dispatch_steps(*a.h.client, event); }))
        .get();
    EXPECT_TRUE(a.wait_event(cc::ClientEventKind::p2pShare, R"("ended":"replaced")", 5s));
    EXPECT_TRUE(eventually([&] { return a.media->share->stopped.load(); }, 10s)) << "the capture kept running";
    EXPECT_FALSE(oru::test::on_client_strand(*a.h.client, [&] { return a.session->share()->running(); }));
    EXPECT_TRUE(eventually([&] { return a.sessions().empty(); }, 10s));
    const auto count = [&](cc::ClientEventKind kind, std::optional<bool> sharing = std::nullopt) {
        (void)a.wait_event(kind, "-", 0s);  // takes what arrived so far
        return std::count_if(a.seen.begin(), a.seen.end(), [&](const cc::ClientEvent& e) {
            if (e.kind != kind) return false;
            return !sharing || std::get<m::ShareState>(e.payload).sharing == *sharing;
        });
    };
    EXPECT_TRUE(eventually([&] { return count(cc::ClientEventKind::shareState, false) == 1; }, 10s));
    // A second report finds nothing to stop.
    const auto shares = count(cc::ClientEventKind::p2pShare);
    asio::post(a.h.client->executor(),
               asio::use_future([&] { cc::gateway::run_media_dispatch_steps(*a.h.client, event); }))
        .get();
    EXPECT_EQ(count(cc::ClientEventKind::p2pShare), shares);
    EXPECT_EQ(count(cc::ClientEventKind::shareState, false), 1);
}

// Takes the voice lock and lets it go again, on the session's strand.
static asio::awaitable<void> pass_through_voice_lock(cc::VoiceSession& session) {
    auto guard = co_await session.operation_lock().lock();
}

// The service's end of A's direct share arrives while A's own share operation holds
// the voice lock and replaces the direct share, with one through the room or with a
// new direct one: the report was about the old share, so the new one runs on.
TEST_F(P2pShareWorld, TheServicesEndOfTheDirectShareSparesTheShareThatReplacedIt) {
    auto& a = *this->a;
    for (const auto mode : {m::StreamMode::p2p, m::StreamMode::server}) {
        SCOPED_TRACE(mode == m::StreamMode::p2p ? "by a direct share" : "by a room share");
        auto replaced = a.media->share;
        auto held = a.h.on_strand([&] { return a.session->operation_lock().try_lock(); });
        ASSERT_TRUE(held.has_value());
        m::ShareSettings settings;
        settings.source_id = "1";
        auto started =
            asio::co_spawn(a.h.client->executor(),
                           a.session->share()->share_screen_in_voice(a.h.client, settings, mode), asio::use_future);
        // Once this has run on the strand, the share operation waits for the lock.
        a.h.on_strand([] { return true; });
        m::VoiceState own;
        own.guild_id = Snowflake{std::stoull(guild)};
        own.user_id = a.id;
        own.channel_id = Snowflake{std::stoull(voice)};
        auto event = m::make_event<m::EventKind::voiceStateUpdate>(own);
        a.h.on_strand([&] {
            cc::gateway::run_media_dispatch_steps(*a.h.client, event);
            held.reset();
            return true;
        });
        ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
        auto result = started.get();
        ASSERT_TRUE(result) << m::client_error_text(result.error());
        EXPECT_TRUE(replaced->stopped);
        // The lock goes to waiters in arrival order: once it is ours, the task the
        // report started has had its turn.
        a.wait(pass_through_voice_lock(*a.session));
        const auto new_share_runs = a.h.on_strand([&] {
            auto running = a.session->share()->running();
            return running && running->settings().direct == (mode == m::StreamMode::p2p);
        });
        EXPECT_TRUE(new_share_runs) << "the report about the old share ended the new one";
        EXPECT_FALSE(a.media->share->stopped);
    }
}

// A changed direct share is announced again; when the service cannot be told (here the
// session has lost its voice channel) the change still applies, the page still hears
// of it, the warning names it as a change, and no new direct-share state goes out.
TEST_F(P2pShareWorld, AChangedP2pShareIsAnnouncedAgainOrSaysWhyNot) {
    auto& a = *this->a;
    auto logger = oru::base::logger("client_core::voice");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    struct Unhook {
        std::shared_ptr<spdlog::logger> logger;
        std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
        ~Unhook() { std::erase(logger->sinks(), sink); }
    } unhook{logger, sink};
    const std::string warning = "p2p: the changed share's size did not reach the server: ";
    const auto warnings = [&] {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted())
            if (line.find(warning) != std::string::npos) out.push_back(line.substr(0, line.find_last_not_of('\n') + 1));
        return out;
    };
    m::ShareSettings settings;
    settings.source_id = "1";

    a.seen.clear();
    auto changed = a.wait(a.session->share()->update_screen_share(a.h.client, settings));
    ASSERT_TRUE(changed) << m::client_error_text(changed.error());
    EXPECT_TRUE(a.wait_event(cc::ClientEventKind::p2pShare, R"("share":{)", 5s)) << "the change was not announced";
    EXPECT_TRUE(warnings().empty());

    const auto channel = oru::test::on_client_strand(
        *a.h.client, [&] { return std::exchange(oru::test::session_state(*a.session).channel, {}); });
    a.seen.clear();
    changed = a.wait(a.session->share()->update_screen_share(a.h.client, settings));
    oru::test::on_client_strand(*a.h.client, [&] { oru::test::session_state(*a.session).channel = channel; });
    ASSERT_TRUE(changed) << "the change applies although the service was not told";
    EXPECT_TRUE(a.wait_event(cc::ClientEventKind::shareState, "", 5s));
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "warning " + warning + m::client_error_text(m::ClientError::not_in_voice()));
    EXPECT_FALSE(a.wait_event(cc::ClientEventKind::p2pShare, "", 1s))
        << "a share the service does not know was published";
}

// A replaces its direct share with a share through the room: the direct share ends
// whole. B's watch ends ("stopped"), A keeps no viewer session, A's page hears that no
// direct share runs (without a reason), and the service no longer offers A's stream
// as a direct one.
TEST_F(P2pShareWorld, ARoomShareThatReplacesTheP2pShareEndsItsViewers) {
    auto& a = *this->a;
    auto& b = *this->b;
    ASSERT_TRUE(b.wait(b.session->share()->watch_stream(b.h.client, a.id)));
    ASSERT_TRUE(eventually([&] { return a.sessions().size() == 1; }, 10s)) << "A never got the watch request";
    auto direct = a.media->share;
    a.seen.clear();
    m::ShareSettings settings;
    settings.source_id = "1";
    auto started = a.wait(a.session->share()->share_screen_in_voice(a.h.client, settings, m::StreamMode::server));
    ASSERT_TRUE(started) << m::client_error_text(started.error());
    EXPECT_TRUE(direct->stopped);
    EXPECT_FALSE(
        oru::test::on_client_strand(*a.h.client, [&] { return a.session->share()->running()->settings().direct; }));
    EXPECT_TRUE(a.sessions().empty()) << "A still holds the old viewer's session";
    EXPECT_TRUE(a.wait_event(cc::ClientEventKind::p2pShare, R"({"share":null})", 5s));
    EXPECT_FALSE(oru::test::on_client_strand(
        *a.h.client, [&] { return oru::test::media_state(*a.h.client).local_share.has_value(); }));

    EXPECT_TRUE(b.wait_event(cc::ClientEventKind::p2pWatchEnded, R"("reason":"stopped")", 10s))
        << "B's viewer of the old share never ended";
    EXPECT_TRUE(eventually([&] { return b.sessions().empty(); }, 10s));
    EXPECT_FALSE(oru::test::on_client_strand(*b.h.client,
                                             [&] { return b.session->share()->stream_video_view(b.h.client, a.id); }));
    EXPECT_TRUE(eventually(
        [&] {
            auto info = b.h.on_strand([&] { return cc::find_stream_info(b.h.client, *b.session, a.id); });
            return !info || info->mode != m::StreamMode::p2p;
        },
        10s))
        << "the service still offers A's direct stream";
}

// A running direct share keeps its source (screen 1, no cursor) whatever source the
// change names; the rest of the change applies.
TEST_F(P2pShareWorld, AP2pShareKeepsItsSourceThroughAChange) {
    auto& a = *this->a;
    m::ShareSettings settings;
    settings.source_id = "42";
    settings.kind = m::ShareSourceKind::window;
    settings.cursor = true;
    settings.fps = 60;
    auto changed = a.wait(a.session->share()->update_screen_share(a.h.client, settings));
    ASSERT_TRUE(changed) << m::client_error_text(changed.error());
    const auto changes = a.media->share->changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].source_id, 1u);
    EXPECT_EQ(changes[0].kind, m::ShareSourceKind::screen);
    EXPECT_FALSE(changes[0].cursor);
    EXPECT_EQ(changes[0].fps, 60u);
    EXPECT_TRUE(changes[0].direct);
}

// The service refuses the lease (here B's session names a channel B is not in): the
// start fails with the service's own error, and nothing of the new share is left.
TEST_F(P2pShareWorld, ARefusedLeaseFailsTheStartWithTheServicesError) {
    auto& b = *this->b;
    oru::test::on_client_strand(*b.h.client, [&] {
        auto& channel = oru::test::session_state(*b.session).channel->second;
        channel = Snowflake{channel.value + 1};
    });
    b.seen.clear();
    m::ShareSettings settings;
    settings.source_id = "1";
    auto started = b.wait(b.session->share()->share_screen_in_voice(b.h.client, settings, m::StreamMode::p2p));
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().api(), nullptr) << m::client_error_text(started.error());
    ASSERT_TRUE(b.media->share);
    EXPECT_TRUE(b.media->share->stopped);
    EXPECT_FALSE(oru::test::on_client_strand(*b.h.client, [&] { return b.session->share()->running(); }));
    EXPECT_FALSE(b.wait_event(cc::ClientEventKind::shareState, "", 1s)) << "a share that never ran was announced";
    EXPECT_FALSE(oru::test::on_client_strand(
        *b.h.client, [&] { return oru::test::media_state(*b.h.client).local_share.has_value(); }));
}

namespace {

// Outside a voice room, a watch that asks for the stream's sound makes the direct
// call's engine (once it exists) play it; one that does not leaves that engine's
// output alone.
TEST(P2pWatchSound, OnlyAWatchWithSoundGivesTheDirectCallsEngineTheStreamsSound) {
    oru::media_bridge::install_webrtc_runtime();
    for (const bool with_sound : {false, true}) {
        cc::ClientHooks hooks;
        hooks.make_p2p_driver = &mp::make_p2p_media;
        hooks.make_direct_voice_driver = &oru::media_engine::direct::make_direct_voice_driver;
        oru::test::ClientHarness h{{}, std::move(hooks)};
        const auto played = h.on_strand([&] {
            auto call_driver = cc::direct_voice_driver(*h.client);
            if (!call_driver) return std::optional<bool>{};
            call_driver->set_peer_volume(Snowflake{5}, 1.0);  // the call's engine is made by its first use
            auto call_engine = oru::media_engine::direct::existing_direct_voice_engine(*call_driver);
            auto share_driver = oru::test::media_state(*h.client).p2p_driver;
            if (!call_engine || !share_driver) return std::optional<bool>{};
            auto watch = share_driver->register_watch(Snowflake{5}, with_sound);
            if (!watch) return std::optional<bool>{};
            return std::optional<bool>{oru::media_engine::direct::direct_stream_engine(*call_engine) != nullptr};
        });
        ASSERT_TRUE(played.has_value()) << with_sound << ": no engines to watch with";
        EXPECT_EQ(*played, with_sound);
    }
}

// A watch whose session failed here is over for the driver too: when the service then
// relays the end of that old session (the sharer saw the failure as well), a newer
// watch of the same member goes on untouched and the page hears nothing.
TEST(P2pWatchEnd, TheLateEndOfAFailedSessionSparesTheNewerWatchOfTheMember) {
    oru::media_bridge::install_webrtc_runtime();
    cc::ClientHooks hooks;
    hooks.make_p2p_driver = &mp::make_p2p_media;
    oru::test::ClientHarness h{{}, std::move(hooks)};
    const auto driver = h.on_strand([&] { return oru::test::media_state(*h.client).p2p_driver; });
    ASSERT_TRUE(driver);
    const auto watch = [&](std::uint64_t session) {
        h.on_strand([&] {
            auto& media = oru::test::media_state(*h.client);
            media.share_sessions[Snowflake{session}] =
                cc::ShareSession{Snowflake{session}, Snowflake{10}, Snowflake{20}, Snowflake{5}, Snowflake{1}, true};
            media.voice.watched_streams[Snowflake{5}] = driver->register_watch(Snowflake{5}, false);
            driver->watching(Snowflake{session}, Snowflake{5});
        });
    };
    const auto watched = [&] {
        return h.on_strand(
            [&] { return oru::test::media_state(*h.client).voice.watched_streams.contains(Snowflake{5}); });
    };
    watch(31);
    h.on_strand([&] { cc::report_p2p_failure(h.client, Snowflake{31}); });
    for (int i = 0; i < 250 && watched(); ++i) std::this_thread::sleep_for(10ms);  // bounded
    ASSERT_FALSE(watched()) << "the failure did not end the watch";
    watch(32);
    (void)h.drain();

    h.on_strand([&] { driver->end(Snowflake{31}, m::P2pEndReason::unreachable, true); });
    EXPECT_TRUE(watched()) << "the old session's end ended the newer watch";
    EXPECT_TRUE(h.drain().empty());
    // The newer session's own end still ends its watch.
    h.on_strand([&] { driver->end(Snowflake{32}, m::P2pEndReason::stopped, false); });
    EXPECT_FALSE(watched());
}

// The sharer offers before the service has answered the watch request, and the
// request then fails or the watch is stopped meanwhile: that session was handed to
// the driver, so it ends there with the request. Its later failure, relayed by the
// service, then spares a newer watch of the same member.
TEST(P2pWatchEnd, ASessionOfferedWhileItsWatchWasAskedForSparesTheNextWatchOnceTheRequestFails) {
    oru::media_bridge::install_webrtc_runtime();
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    const auto signal = [](std::uint64_t session, m::P2pSignalKind kind, std::optional<std::string> data,
                           std::optional<m::P2pEndReason> reason) {
        return m::P2pSignal{Snowflake{session}, Snowflake{10}, Snowflake{20},   Snowflake{5}, Snowflake{1},
                            std::nullopt,       kind,          std::move(data), reason};
    };
    const auto http_json = [](const std::string& status, const std::string& body) {
        return "HTTP/1.1 " + status +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    struct Case {
        const char* name;
        std::string first_reply;
        bool stopped;
    };
    for (const auto& c :
         {Case{"refused", http_json("404 Not Found", R"({"code":40401,"message":"nothing shared"})"), false},
          Case{"stopped", http_json("200 OK", R"({"sessionId":"31","sharerId":"5","iceServers":[]})"), true}}) {
        SCOPED_TRACE(c.name);
        cc::ClientHooks hooks;
        hooks.make_p2p_driver = &mp::make_p2p_media;
        oru::test::ClientHarness h{{}, std::move(hooks)};
        std::mutex mutex;
        std::string reply = c.first_reply;
        std::function<void()> while_answering;
        oru::test::RawServer server{[&](const std::string& head, const std::string&) -> std::optional<std::string> {
            std::function<void()> hook;
            std::string out;
            {
                std::lock_guard lock(mutex);
                if (!head.starts_with("POST /v1/channels/20/voice/p2p/watch "))
                    return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
                hook = std::exchange(while_answering, nullptr);
                out = reply;
            }
            if (hook) hook();
            return out;
        }};
        h.sign_in(server.url(""), "t", oru::test::test_user(1, "me"));
        const auto watched = [&] {
            return h.on_strand(
                [&] { return oru::test::media_state(*h.client).voice.watched_streams.contains(Snowflake{5}); });
        };
        const auto watch = [&] {
            return asio::co_spawn(h.client->executor(), cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false),
                                  asio::use_future)
                .get();
        };
        {
            std::lock_guard lock(mutex);
            while_answering = [&] {
                h.on_strand([&] {
                    cc::handle_p2p_signal(h.client, signal(31, m::P2pSignalKind::offer, "v=0", std::nullopt));
                    if (c.stopped) oru::test::media_state(*h.client).voice.watched_streams.erase(Snowflake{5});
                });
            };
        }
        ASSERT_FALSE(watch());
        ASSERT_FALSE(watched());
        {
            std::lock_guard lock(mutex);
            reply = http_json("200 OK", R"({"sessionId":"32","sharerId":"5","iceServers":[]})");
        }
        ASSERT_TRUE(watch());
        ASSERT_TRUE(watched());
        (void)h.drain();

        h.on_strand([&] {
            cc::handle_p2p_signal(h.client,
                                  signal(31, m::P2pSignalKind::failed, std::nullopt, m::P2pEndReason::unreachable));
        });
        EXPECT_TRUE(watched()) << "the old session's failure ended the newer watch";
        for (const auto& e : h.drain()) EXPECT_NE(e.kind, cc::ClientEventKind::p2pWatchEnded);
        // The newer session's own failure still ends its watch.
        h.on_strand([&] {
            cc::handle_p2p_signal(h.client,
                                  signal(32, m::P2pSignalKind::failed, std::nullopt, m::P2pEndReason::unreachable));
        });
        EXPECT_FALSE(watched());
    }
}

}  // namespace

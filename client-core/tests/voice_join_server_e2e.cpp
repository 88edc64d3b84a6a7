// Joining voice against the stand-in chat service, with the media room made by a
// connector of the test's own: what the grant hands the room, the state and events a
// join leaves, a second join closing the first room before it connects the next, a
// failed connect, an unusable media address, and the leave.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include "../../base/tests/log_capture.hpp"
#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/client_core/camera.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/json/writer.hpp"
#include "oru/media_token/token.hpp"
#include "voice_fakes.hpp"
#include "media_state.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace ct = oru::chat::testing;
namespace asio = boost::asio;
using m::Snowflake;
using namespace std::chrono_literals;

namespace {

struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<cc::VoiceRoomParams> params;
    std::optional<std::string> fail_with;
    void add(std::string c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // A copy: a later connect grows the list and moves what a reference would point at.
    std::vector<cc::VoiceRoomParams> connects() {
        std::lock_guard lock(mutex);
        return params;
    }
};

class Room final : public cc::RoomConnection {
public:
    Room(std::shared_ptr<Log> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
    asio::awaitable<std::expected<void, std::string>> close() override {
        log_->add("close " + name_);
        co_return std::expected<void, std::string>{};
    }

private:
    std::shared_ptr<Log> log_;
    std::string name_;
};

cc::VoiceRoomConnector connector(std::shared_ptr<Log> log) {
    return [log](cc::VoiceRoomParams params) -> asio::awaitable<std::expected<cc::VoiceRoomHandle, std::string>> {
        std::string name;
        {
            std::lock_guard lock(log->mutex);
            name = "room" + std::to_string(log->params.size() + 1);
            // Kept without the room's event sender: the log outlives the client's runtime,
            // and a sender dropped after it would wake a receiver on a strand already gone.
            auto seen = params;
            seen.events.reset();
            log->params.push_back(std::move(seen));
        }
        log->add("connect " + name);
        if (log->fail_with) co_return std::unexpected(*log->fail_with);
        cc::MediaVoiceRoom media;
        media.room = std::make_shared<Room>(log, name);
        media.engine = params.engine;
        co_return std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(media)});
    };
}

// A relay in front of the service's port that one client's gateway goes through. Held,
// it drops every connection it is offered, as a service not back yet would: the test,
// not the client's reconnect timer, decides when the client is back.
class GatewayGate {
public:
    GatewayGate(const std::string& host, unsigned short port) : upstream_(asio::ip::make_address(host), port) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~GatewayGate() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    GatewayGate(const GatewayGate&) = delete;
    GatewayGate& operator=(const GatewayGate&) = delete;
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    void hold(bool held) { held_ = held; }
    // The connections dropped while held.
    int refused() const { return refused_; }

private:
    using tcp = asio::ip::tcp;
    using Socket = std::shared_ptr<tcp::socket>;
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            if (held_) {
                ++refused_;
                socket.close(ec);
            } else {
                relay(std::make_shared<tcp::socket>(std::move(socket)));
            }
            accept();
        });
    }
    void relay(Socket down) {
        auto up = std::make_shared<tcp::socket>(io_);
        up->async_connect(upstream_, [this, down, up](boost::system::error_code ec) {
            if (ec) return close(down, up);
            pipe(down, up);
            pipe(up, down);
        });
    }
    void pipe(Socket from, Socket to) {
        auto buffer = std::make_shared<std::array<char, 16384>>();
        from->async_read_some(asio::buffer(*buffer),
                              [this, from, to, buffer](boost::system::error_code ec, std::size_t n) {
                                  if (ec) return close(from, to);
                                  asio::async_write(*to, asio::buffer(*buffer, n),
                                                    [this, from, to](boost::system::error_code ec, std::size_t) {
                                                        if (ec) return close(from, to);
                                                        pipe(from, to);
                                                    });
                              });
    }
    static void close(const Socket& a, const Socket& b) {
        boost::system::error_code ignored;
        a->close(ignored);
        b->close(ignored);
    }
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    tcp::endpoint upstream_;
    tcp::acceptor acceptor_{io_};
    std::atomic<bool> held_ = false;
    std::atomic<int> refused_ = 0;
    std::thread thread_;
};

struct KeyFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("oru-voice-key-" + std::to_string(::getpid()));
    KeyFile() { std::ofstream(path) << std::string(48, 'k'); }
    ~KeyFile() { std::filesystem::remove(path); }
};

struct VoiceWorld {
    bool gateway = false;  // the client follows the service's gateway
    KeyFile key;
    ct::ServerProcess server;
    ct::HttpClient http{server};
    ct::Account alice = ct::sign_up(http, "alice");
    std::string guild;
    std::vector<std::string> voice;  // the guild's voice channels
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<cc::VoiceSession> session = std::make_shared<cc::VoiceSession>(connector(log));
    // Set, the audio engine does not start and says this.
    std::shared_ptr<std::optional<std::string>> engine_failure = std::make_shared<std::optional<std::string>>();
    // Her gateway goes through it (the service's other requests do not).
    GatewayGate gate{server.host(), server.port()};
    // Her client tries again soon after a lost gateway: the gate says when it gets through.
    oru::test::ClientHarness h{[this](cc::ClientConfig& config) {
                                   if (!gateway) return;
                                   config.gateway_reconnect_base = 200ms;
                                   config.gateway_reconnect_max = 200ms;
                               },
                               hooks()};

    explicit VoiceWorld(const std::string& media_url = "http://127.0.0.1:7880", bool with_gateway = false)
        : gateway(with_gateway), server({"--media-url", media_url, "--media-key-file", key.path.string()}) {
        auto made = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", alice.token).json();
        guild = ct::str(ct::at(made, "guild"), "id");
        for (const auto& c : ct::at(made, "channels").as_array())
            if (ct::str(c, "kind") == "voice") voice.push_back(ct::str(c, "id"));
        auto second = http.request("POST", "/v1/guilds/" + guild + "/channels", R"({"name":"Lounge","kind":"voice"})",
                                   alice.token);
        voice.push_back(ct::str(second.json(), "id"));
        h.sign_in("http://" + server.host() + ":" + std::to_string(server.port()), alice.token,
                  oru::test::test_user(std::stoull(alice.id), alice.username));
    }
    cc::ClientHooks hooks() {
        cc::ClientHooks hooks;
        hooks.start_audio_engine = [failure = engine_failure](
                                       const cc::ClientPtr&, cc::MediaEventSender,
                                       bool) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
            if (*failure) return std::unexpected(m::ClientError::audio(**failure));
            return std::make_shared<oru::test::SilentAudioEngine>();
        };
        hooks.voice_backend = session;
        if (gateway)
            hooks.start_gateway = [this](cc::ClientPtr client, std::uint64_t generation, std::string url,
                                         std::string token, oru::base::ChannelReceiver<cc::GatewayCommand> commands) {
                const auto service = ":" + std::to_string(server.port()) + "/";
                const auto at = url.find(service);
                EXPECT_NE(at, std::string::npos) << url;
                if (at != std::string::npos) url.replace(at, service.size(), ":" + std::to_string(gate.port()) + "/");
                return cc::gateway::start_gateway(std::move(client), generation, std::move(url), std::move(token),
                                                  std::move(commands));
            };
        return hooks;
    }
    [[nodiscard]] std::expected<m::VoiceJoinOutcome, m::ClientError> join(const std::string& channel) {
        return asio::co_spawn(h.client->executor(),
                              session->join_voice(h.client, Snowflake{std::stoull(channel)}, false), asio::use_future)
            .get();
    }
    void leave() {
        asio::co_spawn(h.client->executor(), session->leave_voice_channel(h.client), asio::use_future).get();
    }
    cc::VoiceSessionState state() {
        return h.on_strand([&] { return oru::test::session_state(*session); });
    }
};

TEST(VoiceJoinService, AJoinConnectsTheGrantsRoomAndShowsItConnected) {
    VoiceWorld w;
    ASSERT_GE(w.voice.size(), 2u);
    auto joined = w.join(w.voice[0]);
    ASSERT_TRUE(joined) << m::client_error_text(joined.error());
    EXPECT_FALSE(joined->other_device);
    auto connects = w.log->connects();
    ASSERT_EQ(connects.size(), 1u);
    const auto p = connects[0];
    EXPECT_EQ(p.url, "http://127.0.0.1:7880");
    EXPECT_FALSE(p.token.empty());
    EXPECT_TRUE(p.can_publish_microphone);
    EXPECT_TRUE(p.engine);
    auto s = w.state();
    EXPECT_EQ(s.connection_state, m::VoiceConnectionState::connected);
    ASSERT_TRUE(s.channel);
    EXPECT_EQ(s.channel->first.value, std::stoull(w.guild)) << "the guild comes from the room's name";
    EXPECT_EQ(s.connection_generation, p.generation);
    ASSERT_TRUE(s.connection_id);
    EXPECT_TRUE(s.is_own_connection(s.connection_id->value));
    EXPECT_TRUE(w.h.on_strand([&] { return w.h.client->audio_engine(); })) << "voice keeps the engine";

    // Joining the same channel again changes nothing.
    ASSERT_TRUE(w.join(w.voice[0]));
    EXPECT_EQ(w.log->connects().size(), 1u);

    // Another channel: the first room is closed before the next one connects.
    ASSERT_TRUE(w.join(w.voice[1]));
    EXPECT_EQ(w.log->all(), (std::vector<std::string>{"connect room1", "close room1", "connect room2"}));
    EXPECT_GT(w.state().connection_generation, p.generation);

    w.leave();
    EXPECT_EQ(w.log->all().back(), "close room2");
    s = w.state();
    EXPECT_EQ(s.connection_state, m::VoiceConnectionState::idle);
    EXPECT_FALSE(s.channel);
    EXPECT_FALSE(s.connection_id) << "a leave keeps the connection it left";
    EXPECT_FALSE(s.voice_grants);
    EXPECT_FALSE(w.h.on_strand([&] { return w.h.client->audio_engine(); }))
        << "nothing needs the engine after the leave";
}

TEST(VoiceJoinService, AFailedConnectLeavesTheSessionIdleWithTheRoomsText) {
    VoiceWorld w;
    w.log->fail_with = "voice connection failed: engine: no route";
    auto joined = w.join(w.voice[0]);
    ASSERT_FALSE(joined);
    EXPECT_EQ(m::client_error_text(joined.error()), "voice: voice connection failed: engine: no route");
    auto s = w.state();
    EXPECT_EQ(s.connection_state, m::VoiceConnectionState::idle);
    EXPECT_FALSE(s.channel);
    EXPECT_FALSE(s.voice_room);
    // Nothing of the refused connection's grant: the share commands would offer its
    // modes and limits to a user in no voice channel.
    EXPECT_FALSE(s.voice_grants);
    EXPECT_FALSE(s.connection_id);
    EXPECT_FALSE(w.h.on_strand([&] { return w.h.client->audio_engine(); }));
}

// A join that fails writes why to the log: the front end only toasts it, and the user's
// place in the channel outlives the failure on the service for a while.
TEST(VoiceJoinService, AFailedJoinLogsTheErrorsText) {
    struct Case {
        const char* what;
        std::optional<std::string> engine_failure;
        std::optional<std::string> connect_failure;
        const char* line;
    };
    const Case cases[] = {
        {"no sound device", "audio device error: Connection refused", std::nullopt,
         "warning voice: join failed: audio: audio device error: Connection refused"},
        {"no route to the media server", std::nullopt, "voice connection failed: engine: no route",
         "warning voice: join failed: voice: voice connection failed: engine: no route"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceWorld w;
        *w.engine_failure = c.engine_failure;
        w.log->fail_with = c.connect_failure;
        oru::test::LogCapture lines("client_core::voice");
        ASSERT_FALSE(w.join(w.voice[0]));
        EXPECT_EQ(lines.count(c.line), 1u) << lines.text();
        EXPECT_EQ(lines.count("voice: joined"), 0u) << lines.text();
    }
    // A join that succeeds writes no failure.
    VoiceWorld w;
    oru::test::LogCapture lines("client_core::voice");
    ASSERT_TRUE(w.join(w.voice[0]));
    EXPECT_EQ(lines.count("join failed"), 0u) << lines.text();
}

// The service's refusal of a join holds its own text: the line that tells why the join
// failed keeps it on that one line, drives no terminal, and does not hold the token
// the service echoes.
TEST(VoiceJoinService, ARefusedJoinsServerTextIsLoggedOnOneLineWithoutTheToken) {
    VoiceWorld w;
    const std::string refusal =
        R"({"code":49999,"message":"not now\nFORGED \u001b[2J \u202e )" + w.alice.token + R"("})";
    std::string rule =
        R"({"method":"POST","pathPrefix":"/v1/channels/)" + w.voice[0] + R"(/voice/join","status":403,"body":)";
    oru::json::append_escaped(rule, refusal);
    rule += "}";
    ASSERT_EQ(w.http.request("POST", "/__control/faults", rule).status, 204u);
    oru::test::LogCapture lines("client_core::voice", std::nullopt, oru::test::LogCapture::Form::message);
    const auto joined = w.join(w.voice[0]);
    ASSERT_FALSE(joined);
    const auto text = lines.text();
    EXPECT_EQ(lines.count("voice: join failed: not now\\nFORGED \\x1b[2J \\u{202e} <redacted> (code 49999)\n"), 1u)
        << text;
    EXPECT_EQ(text.find(w.alice.token), std::string::npos) << text;
    EXPECT_EQ(text.find("\nFORGED"), std::string::npos) << text;
}

// A join of another channel or a switch (a moderator's move follows one) whose connect
// fails leaves the user in no channel with nothing of either connection; a rejoin
// attempt that fails keeps nothing of its grant while it retries.
TEST(VoiceJoinService, AFailedSwitchOrRejoinAttemptKeepsNoGrant) {
    VoiceWorld w;
    const auto switch_to = [&](const std::string& channel) {
        return asio::co_spawn(w.h.client->executor(),
                              w.session->switch_voice_channel(w.h.client, Snowflake{std::stoull(channel)}, false),
                              asio::use_future)
            .get();
    };
    for (const bool by_switch : {false, true}) {
        SCOPED_TRACE(by_switch ? "a switch" : "a join of another channel");
        w.log->fail_with.reset();
        ASSERT_TRUE(w.join(w.voice[0]));
        ASSERT_TRUE(w.state().voice_grants);
        w.log->fail_with = "voice connection failed: engine: no route";
        ASSERT_FALSE(by_switch ? switch_to(w.voice[1]).has_value() : w.join(w.voice[1]).has_value());
        const auto s = w.state();
        EXPECT_EQ(s.connection_state, m::VoiceConnectionState::idle);
        EXPECT_FALSE(s.channel);
        EXPECT_FALSE(s.voice_grants);
        EXPECT_FALSE(s.connection_id);
    }
    auto s = w.state();

    w.log->fail_with.reset();
    ASSERT_TRUE(w.join(w.voice[0]));
    w.log->fail_with = "voice connection failed: engine: no route";
    const auto connects = w.log->connects().size();
    const auto generation = w.state().connection_generation;
    auto rejoin = asio::co_spawn(w.h.client->executor(), w.session->rejoin_voice(w.h.client, generation, "SignalClose"),
                                 asio::use_future);
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto attempted = [&] {
        s = w.state();
        return w.log->connects().size() > connects && !s.join_pending;
    };
    while (!attempted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GT(w.log->connects().size(), connects) << "the rejoin never tried";
    // The attempt's answer is read on the strand right after its connect failed.
    while (w.state().voice_grants && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    s = w.state();
    EXPECT_EQ(s.connection_state, m::VoiceConnectionState::reconnecting);
    EXPECT_FALSE(s.voice_grants) << "the failed attempt's grant outlived it";
    w.leave();
    w.session->wake_rejoin();
    EXPECT_EQ(rejoin.wait_for(10s), std::future_status::ready);
}

TEST(VoiceJoinService, AMediaAddressOfAnotherKindIsRefused) {
    VoiceWorld w("ftp://127.0.0.1:7880");
    auto joined = w.join(w.voice[0]);
    ASSERT_FALSE(joined);
    EXPECT_EQ(m::client_error_text(joined.error()),
              "unexpected server response: voice: the server sent an unusable media address");
    EXPECT_TRUE(w.log->connects().empty());
    EXPECT_FALSE(w.state().join_pending);
}

TEST(VoiceJoinService, TheOwnVoiceStateUpdateChangesOnlyWhatThePatchSets) {
    VoiceWorld w;
    ASSERT_TRUE(w.join(w.voice[0]));
    auto handle = w.h.on_strand([&] { return w.h.client->session_rest_handle(); });
    ASSERT_TRUE(handle);
    const Snowflake guild{std::stoull(w.guild)};
    auto patch = [&](m::VoiceStatePatch p) {
        return asio::co_spawn(w.h.client->executor(), cc::update_own_voice_state(*handle, guild, std::move(p)),
                              asio::use_future)
            .get();
    };
    auto deaf = patch({.self_mute = true, .self_deaf = true, .connection_id = w.state().connection_id});
    ASSERT_TRUE(deaf) << m::client_error_text(deaf.error());
    EXPECT_TRUE(deaf->self_mute);
    EXPECT_TRUE(deaf->self_deaf);
    // Only "selfDeaf": the server keeps the mute it had.
    auto undeaf = patch({.self_deaf = false});
    ASSERT_TRUE(undeaf) << m::client_error_text(undeaf.error());
    EXPECT_TRUE(undeaf->self_mute);
    EXPECT_FALSE(undeaf->self_deaf);
    EXPECT_EQ(undeaf->channel_id, Snowflake{std::stoull(w.voice[0])});
    EXPECT_EQ(undeaf->user_id.value, std::stoull(w.alice.id));
    // The joined channel is remembered.
    EXPECT_EQ(w.state().recent_voice_channels, std::deque<Snowflake>{Snowflake{std::stoull(w.voice[0])}});

    // A refusal is the service's error; a connection id that is not ours finds nothing.
    auto bad = patch({.watching = std::vector<Snowflake>(65, Snowflake{1})});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().api()) << m::client_error_text(bad.error());
    auto elsewhere = patch({.self_mute = false, .connection_id = Snowflake{1}});
    ASSERT_FALSE(elsewhere);
    EXPECT_TRUE(elsewhere.error().api()) << m::client_error_text(elsewhere.error());
    w.leave();
}

// A join asks the service for the account's entitlements again (the plan decides the
// share modes and the camera sizes) without waiting for them.
TEST(VoiceJoinService, AJoinLoadsTheEntitlements) {
    VoiceWorld w;
    ASSERT_FALSE(w.h.client->entitlements());
    auto joined = w.join(w.voice[0]);
    ASSERT_TRUE(joined) << m::client_error_text(joined.error());
    EXPECT_TRUE(w.h.wait_for(cc::ClientEventKind::entitlements, 10s)) << "the join never loaded the entitlements";
    EXPECT_TRUE(w.h.client->entitlements());
    w.leave();
}

}  // namespace

namespace rejoin_media {

// A camera that opens at once and counts what it publishes and takes back.
struct CountingCamera : cc::CameraEngine {
    std::atomic<int> publishes{0}, unpublishes{0};
    std::vector<m::CameraDevice> list() override { return {{"a", "a camera", m::CameraDeviceKind::usb}}; }
    [[nodiscard]] std::expected<void, cc::CameraStartError> start(const std::string&) override { return {}; }
    void stop() override {}
    bool device_gone() const override { return false; }
    void set_resolution(m::CameraResolution) override {}
    asio::awaitable<std::expected<cc::CameraPublicationPtr, std::string>> publish(cc::VoiceRoomHandle) override {
        ++publishes;
        co_return std::make_shared<cc::CameraPublication>();
    }
    void pause(const cc::CameraPublicationPtr&, bool) override {}
    asio::awaitable<void> unpublish(cc::CameraPublicationPtr) override {
        ++unpublishes;
        co_return;
    }
    std::optional<std::string> preview_jpeg(std::uint32_t) override { return std::nullopt; }
    std::shared_ptr<cc::FrameSource> self_view() override { return nullptr; }
    std::shared_ptr<void> watch_devices(std::function<void(std::vector<m::CameraDevice>)>) override {
        return std::make_shared<int>(0);
    }
    std::shared_ptr<cc::RemoteCameraWatch> watch_remote(asio::any_io_executor, cc::VoiceRoomHandle,
                                                        std::vector<std::string>, std::uint8_t) override {
        return nullptr;
    }
};

class CountedShare final : public cc::LocalShare {
public:
    CountedShare(cc::CaptureSettings s, std::shared_ptr<std::atomic<int>> stops)
        : settings_(std::move(s)), stops_(std::move(stops)) {}
    cc::ShareResult state() const override { return {1280, 720, false}; }
    cc::CaptureSettings settings() const override { return settings_; }
    bool source_lost() const override { return false; }
    asio::awaitable<std::expected<cc::ShareResult, std::string>> change(cc::CaptureSettings) override {
        co_return state();
    }
    asio::awaitable<void> stop() override {
        ++*stops_;
        co_return;
    }
    std::shared_ptr<cc::FrameSource> preview(bool) override { return nullptr; }

private:
    cc::CaptureSettings settings_;
    std::shared_ptr<std::atomic<int>> stops_;
};

struct CountingShareMedia final : cc::ShareMedia {
    std::atomic<int> starts{0};
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    asio::awaitable<std::expected<std::shared_ptr<cc::LocalShare>, std::string>> start(cc::VoiceRoomHandle,
                                                                                       cc::CaptureSettings s) override {
        ++starts;
        co_return std::make_shared<CountedShare>(std::move(s), stops);
    }
    asio::awaitable<std::expected<std::shared_ptr<cc::FrameSource>, std::string>> watch(cc::VoiceRoomHandle,
                                                                                        std::string id) override {
        co_return std::unexpected(id + " is not streaming");
    }
    std::vector<m::ShareSource> sources() override { return {}; }
    std::optional<std::string> snapshot(m::ShareSourceKind, std::string_view, std::uint32_t, std::uint32_t) override {
        return std::nullopt;
    }
};

}  // namespace rejoin_media

// The room drops with the camera on and a screen share live; the first rejoin attempt
// fails, the next one connects. The dropped room's camera and share end with it: the
// page is told each once, as stopped (not as a lost device or a closed window), and
// the new room publishes neither behind the user's back.
TEST(VoiceJoinService, ADroppedRoomEndsTheCameraAndTheShareOnceAndTheRejoinLeavesThemOff) {
    VoiceWorld w;
    auto camera_engine = std::make_shared<rejoin_media::CountingCamera>();
    auto share_media = std::make_shared<rejoin_media::CountingShareMedia>();
    auto camera = std::make_shared<cc::CameraCore>(camera_engine, cc::CameraCore::Options{20ms, 1s});
    w.h.on_strand([&] {
        w.session->set_camera(camera);
        w.session->set_share(std::make_shared<cc::VoiceShare>(*w.session, share_media));
    });
    ASSERT_TRUE(w.join(w.voice[0]));
    auto run = [&](auto awaitable) {
        auto f = asio::co_spawn(w.h.client->executor(), std::move(awaitable), asio::use_future);
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    };
    auto camera_on = run(camera->start_desktop_camera(w.h.client, std::nullopt, std::nullopt));
    ASSERT_TRUE(camera_on) << m::client_error_text(camera_on.error());
    m::ShareSettings share_args;
    share_args.source_id = "1";
    share_args.fps = 30;
    auto shared = run(w.session->share()->share_screen_in_voice(w.h.client, share_args, m::StreamMode::server));
    ASSERT_TRUE(shared) << m::client_error_text(shared.error());
    ASSERT_EQ(camera_engine->publishes, 1);
    ASSERT_EQ(share_media->starts, 1);
    (void)w.h.drain();

    w.log->fail_with = "voice connection failed: engine: no route";
    const auto connects = w.log->connects().size();
    const auto generation = w.state().connection_generation;
    w.h.on_strand([&] {
        w.session->handle_session_event(w.h.client, {generation, cc::room_media::Disconnected{"SignalClose"}});
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto wait_for = [&](auto done) {
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return done();
    };
    ASSERT_TRUE(wait_for([&] { return w.log->connects().size() > connects && !w.state().join_pending; }))
        << "the rejoin never tried";
    EXPECT_EQ(w.state().connection_state, m::VoiceConnectionState::reconnecting);
    w.log->fail_with.reset();
    w.session->wake_rejoin();
    ASSERT_TRUE(wait_for([&] { return w.state().connection_state == m::VoiceConnectionState::connected; }))
        << "the second attempt did not bring the room back";

    std::vector<std::string> camera_states;
    std::vector<m::ShareState> share_states;
    for (const auto& e : w.h.drain()) {
        if (e.kind == cc::ClientEventKind::cameraState) {
            const auto* text = std::get_if<cc::RawJson>(&e.payload);
            camera_states.push_back(text ? text->text : "(not a record's text)");
        }
        if (e.kind == cc::ClientEventKind::shareState) {
            const auto* state = std::get_if<m::ShareState>(&e.payload);
            ASSERT_NE(state, nullptr) << "a share state without its record";
            share_states.push_back(*state);
        }
    }
    // Off, with no lost device and no lost source: the page's texts for those would
    // tell the user something that did not happen.
    EXPECT_EQ(camera_states, std::vector<std::string>{cc::camera_state_json(m::CameraState{})});
    EXPECT_EQ(share_states, std::vector<m::ShareState>{m::ShareState{}});
    EXPECT_EQ(camera_engine->unpublishes, 1);
    EXPECT_EQ(*share_media->stops, 1);
    EXPECT_EQ(camera_engine->publishes, 1) << "the camera came back on without the user";
    EXPECT_EQ(share_media->starts, 1) << "the share came back without the user";
    EXPECT_FALSE(w.h.on_strand([&] { return camera->read_camera_state().on; }));
    EXPECT_FALSE(w.h.on_strand([&] { return w.session->share()->running() != nullptr; }));
    w.leave();
}

namespace {

// The body the media server posts of a participant in its room, signed with the key the
// service was started with.
std::string media_report(const std::string& room, const std::string& user, const std::string& event,
                         const std::string& connection) {
    return ct::media_event_body(room, user, event, connection, oru::media_token::Key(48, 'k'));
}

// Waits until `done` holds, for at most `bound`.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 15s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

// Alice is muted and deafened in a call when the chat service restarts: it lists her
// connection again from the media server's report with both switches off. Whether it does
// so before her client is back on the gateway (she finds the record in the ready) or after
// (an event of it reaches her), her client tells it her switches again, and bob's client
// shows her muted and deafened.
TEST(VoiceJoinService, TheOwnSwitchesAreToldAgainWhenARestartedServiceListsTheCallWithout) {
    struct Case {
        const char* what;
        bool report_after_alice_is_back;
    };
    for (const auto& c : {Case{"listed again before alice is back", false}, Case{"listed again after", true}}) {
        SCOPED_TRACE(c.what);
        VoiceWorld w("http://127.0.0.1:7880", true);
        const auto bob = ct::sign_up(w.http, "bob");
        const auto code =
            ct::str(w.http.request("POST", "/v1/guilds/" + w.guild + "/invites", "{}", w.alice.token).json(), "code");
        ASSERT_EQ(w.http.request("POST", "/v1/invites/" + code, {}, bob.token).status, 200u);
        const std::string url = "http://" + w.server.host() + ":" + std::to_string(w.server.port());
        cc::ClientHooks bobs_hooks;
        bobs_hooks.start_gateway = cc::gateway::start_gateway;
        oru::test::ClientHarness bobs{{}, bobs_hooks};
        bobs.sign_in(url, bob.token, oru::test::test_user(std::stoull(bob.id), bob.username));
        ASSERT_TRUE(bobs.wait_for(cc::ClientEventKind::snapshot, 10s));

        const Snowflake guild{std::stoull(w.guild)};
        const Snowflake alice{std::stoull(w.alice.id)};
        const auto alice_as_bob_sees = [&] {
            return bobs.on_strand([&] {
                return bobs.client->with_store(
                    [&](cc::Store& store) { return store.find_voice_state(guild, alice, m::VoiceDevice::desktop); });
            });
        };
        const auto muted_and_deafened = [&] {
            auto seen = alice_as_bob_sees();
            return seen && seen->channel_id && seen->self_mute && seen->self_deaf;
        };

        ASSERT_TRUE(w.join(w.voice[0]));
        w.h.on_strand([&] { w.h.client->apply_self_mute_deaf(cc::SelfFlag::mute, true); });
        w.h.on_strand([&] { w.h.client->apply_self_mute_deaf(cc::SelfFlag::deaf, true); });
        ASSERT_TRUE(eventually(muted_and_deafened)) << "bob sees her switches before the restart";
        const auto connection = w.state().connection_id;
        ASSERT_TRUE(connection);

        const auto report_listing_her_again = [&] {
            ct::HttpClient http{w.server};
            const auto reply = http.request("POST", "/v1/voice/media-events",
                                            media_report("v_" + w.guild + "_" + w.voice[0], w.alice.id,
                                                         "participantJoined", std::to_string(connection->value)));
            EXPECT_EQ(reply.status, 204u) << reply.body;
        };
        const auto alice_connected = [&] {
            return w.h.on_strand([&] { return w.h.client->connection_status().state; }) ==
                   m::GatewayConnectionState::connected;
        };
        if (c.report_after_alice_is_back) {
            w.server.restart_on_same_port();
            ASSERT_TRUE(eventually(alice_connected));
            report_listing_her_again();
        } else {
            w.gate.hold(true);
            w.server.restart_on_same_port();
            ASSERT_TRUE(eventually([&] { return !alice_connected(); }));
            report_listing_her_again();
            // She has tried again and was kept out: the report came first.
            ASSERT_TRUE(eventually([&] { return w.gate.refused() > 0; }));
            EXPECT_FALSE(alice_connected());
            w.gate.hold(false);
        }
        // Bob's client is back on the restarted service before his view counts.
        ASSERT_TRUE(bobs.wait_for(cc::ClientEventKind::snapshot, 15s));
        EXPECT_TRUE(eventually(muted_and_deafened)) << "bob sees her muted and deafened again";
        const auto seen = alice_as_bob_sees();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->connection_id, connection) << "the same connection, listed again";
        const auto p = w.h.on_strand([&] { return w.h.client->preferences(); });
        EXPECT_TRUE(p.self_mute && p.self_deaf) << "her own switches stay on";
        w.leave();
    }
}

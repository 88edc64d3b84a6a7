// Joining voice against the stand-in chat service, with the media room made by a
// connector of the test's own: what the grant hands the room, the state and events a
// join leaves, a second join closing the first room before it connects the next, a
// failed connect, an unusable media address, and the leave.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <fstream>

#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/client_core/voice_session.hpp"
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

struct KeyFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("oru-voice-key-" + std::to_string(::getpid()));
    KeyFile() { std::ofstream(path) << std::string(48, 'k'); }
    ~KeyFile() { std::filesystem::remove(path); }
};

struct VoiceWorld {
    KeyFile key;
    ct::ServerProcess server;
    ct::HttpClient http{server};
    ct::Account alice = ct::sign_up(http, "alice");
    std::string guild;
    std::vector<std::string> voice;  // the guild's voice channels
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<cc::VoiceSession> session = std::make_shared<cc::VoiceSession>(connector(log));
    oru::test::ClientHarness h{{}, hooks()};

    explicit VoiceWorld(const std::string& media_url = "http://127.0.0.1:7880")
        : server({"--media-url", media_url, "--media-key-file", key.path.string()}) {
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
        hooks.start_audio_engine = [](const cc::ClientPtr&,
                                      cc::MediaEventSender) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
            return std::make_shared<oru::test::SilentAudioEngine>();
        };
        hooks.voice_backend = session;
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

// A switch whose connect fails leaves the user in no channel with nothing of either
// connection; a rejoin attempt that fails keeps nothing of its grant while it retries.
TEST(VoiceJoinService, AFailedSwitchOrRejoinAttemptKeepsNoGrant) {
    VoiceWorld w;
    ASSERT_TRUE(w.join(w.voice[0]));
    ASSERT_TRUE(w.state().voice_grants);
    w.log->fail_with = "voice connection failed: engine: no route";
    ASSERT_FALSE(w.join(w.voice[1]));
    auto s = w.state();
    EXPECT_EQ(s.connection_state, m::VoiceConnectionState::idle);
    EXPECT_FALSE(s.channel);
    EXPECT_FALSE(s.voice_grants);
    EXPECT_FALSE(s.connection_id);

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

// The engine against the stand-in media server with real peer connections: joining,
// both transports up, data through the server, the offers the server receives, and a
// close that always ends.

#include "oru/room/rtc_engine/engine.hpp"

#include "oru/base/log.hpp"
#include "oru/room/rtc_engine/bounds.hpp"
#include "oru/room/signal_client/client.hpp"

#include "../log_capture.hpp"
#include "fixture.hpp"
#include "test_runtime.hpp"
#include "rtc_backend.hpp"
#include "rtc_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
using media_server::testing::MediaServerFixture;
using namespace std::chrono_literals;

using Runtime = media_server::testing::TestRuntime;

// The session's negotiation state, read on its strand.
asio::awaitable<RtcSession::State> negotiation_state(std::shared_ptr<RtcSession> s) {
    const auto& state = s->state();
    RtcSession::State copy;
    copy.negotiation = state.negotiation;
    copy.negotiation_task_running = state.negotiation_task_running;
    copy.awaiting_answer = state.awaiting_answer;
    co_return copy;
}

asio::awaitable<RtcSession::State> negotiation_view(std::shared_ptr<RtcSession> s) {
    auto& session = *s;
    co_return co_await on_strand(session, negotiation_state(std::move(s)));
}

struct Joined {
    std::shared_ptr<RtcEngine> engine;
    std::optional<base::ChannelReceiver<EngineEvent>> events;
};

class EngineE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new MediaServerFixture({}, media_server::make_rtc_backend());
        factory_ = new wb::PeerConnectionFactory(wb::PeerConnectionFactory::create(false, true));
    }
    static void TearDownTestSuite() {
        delete factory_;
        delete server_;
    }
    static MediaServerFixture& server() { return *server_; }

    Joined join(const std::string& room, const std::string& identity, EngineOptions options = {}) {
        auto url = server().url();
        auto token = server().token(room, identity, "name " + identity);
        auto joined = runtime_.run(RtcEngine::connect(url, token, std::move(options), *factory_));
        if (!joined) throw std::runtime_error("join failed: " + joined.error().text());
        engines_.push_back(joined->first);
        return Joined{joined->first, std::move(joined->second)};
    }

    std::vector<std::string> requests_of(const std::string& identity, std::string_view kind) {
        std::vector<std::string> out;
        auto list = server().control_get("requests");
        for (const auto& line : list.as_array()) {
            const auto& text = line.as_string();
            if (text.starts_with(identity + ": ") && text.find(kind) != std::string::npos) out.push_back(text);
        }
        return out;
    }

    bool wait_until(const std::function<bool()>& check, std::chrono::seconds bound = 30s) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (!check()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);  // polling an outside state, bounded
        }
        return true;
    }

    // An audio track's publish that the server leaves unanswered: it has seen the
    // request when this returns, and answers the ones after it again. The track and
    // its sender stay with the caller; `sent` is false when either step failed.
    struct UnansweredPublish {
        std::shared_ptr<wb::NativeAudioSource> source;
        decltype(std::declval<wb::PeerConnectionFactory&>().create_audio_track("", source)) track;
        std::expected<wb::RtpTransceiver, EngineError> sender;
        std::future<std::expected<RtcEngine::AnsweredTrack, EngineError>> published;
        std::chrono::steady_clock::time_point asked;
        bool sent = false;
    };
    UnansweredPublish publish_unanswered(Runtime& runtime, const std::shared_ptr<RtcEngine>& engine,
                                         const std::string& identity) {
        auto source = wb::NativeAudioSource::create({}, 48000, 1, 0);
        auto track = factory_->create_audio_track("mic", source);
        auto sender = runtime.run(engine->create_sender(track, {}, {}));
        UnansweredPublish out{source, track, std::move(sender), {}, {}, false};
        if (!out.sender) {
            ADD_FAILURE() << out.sender.error().text();
            return out;
        }
        server().control("requests/rule", R"({"request":"add_track","ignore":true})");
        proto::AddTrackRequest add;
        add.cid = track.id();
        add.name = "mic";
        auto publishing = std::make_shared<std::promise<std::expected<RtcEngine::AnsweredTrack, EngineError>>>();
        out.published = publishing->get_future();
        out.asked = std::chrono::steady_clock::now();
        asio::co_spawn(
            runtime.io(),
            [](std::shared_ptr<RtcEngine> e, proto::AddTrackRequest add, auto done) -> asio::awaitable<void> {
                done->set_value(co_await e->add_track(std::move(add)));
            }(engine, add, publishing),
            asio::detached);
        out.sent = wait_until([&] { return !requests_of(identity, "AddTrack").empty(); });
        server().control("requests/rule", R"({"request":"add_track","ignore":false})");
        return out;
    }

    // Takes engine events until `match` accepts one, answering the recovery events
    // on the way as the room would.
    bool receive_until(Joined& j, const std::function<bool(EngineEvent&)>& match, std::chrono::seconds bound = 30s) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = runtime_.run(j.events->receive(), bound);
            if (!event) return false;
            std::visit(
                [](auto& e) {
                    if constexpr (requires { e.tx.fire(); }) e.tx.fire();
                },
                event->value);
            if (match(*event)) return true;
        }
        return false;
    }

    void close(Joined& j) {
        auto start = std::chrono::steady_clock::now();
        runtime_.run([](std::shared_ptr<RtcEngine> e) -> asio::awaitable<void> {
            co_await e->close(proto::DisconnectReason::ClientInitiated);
        }(j.engine));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    }

    // A test that failed half way still closes what it joined: an engine left open keeps
    // reconnecting to the shared server after the test.
    void TearDown() override {
        for (auto& engine : engines_) {
            try {
                runtime_.run(
                    [](std::shared_ptr<RtcEngine> e) -> asio::awaitable<void> {
                        co_await e->close(proto::DisconnectReason::ClientInitiated);
                    }(engine),
                    std::chrono::seconds(20));
            } catch (const std::exception&) {
                ADD_FAILURE() << "an engine did not close in time";
            }
        }
        engines_.clear();  // before the runtime they ran on
    }

    std::vector<std::shared_ptr<RtcEngine>> engines_;
    static MediaServerFixture* server_;
    static wb::PeerConnectionFactory* factory_;
    Runtime runtime_;
};

MediaServerFixture* EngineE2e::server_ = nullptr;
wb::PeerConnectionFactory* EngineE2e::factory_ = nullptr;

proto::DataPacket user_packet(const std::string& text) {
    proto::UserPacket user;
    user.payload.assign(text.begin(), text.end());
    proto::DataPacket packet;
    packet.kind = 0;
    packet.value = std::move(user);
    return packet;
}

TEST_F(EngineE2e, JoinsBringsBothTransportsUpAndRelaysReliableDataInOrder) {
    LogCapture capture("rtc_engine::rtc_session");
    auto a = join("data", "e1");
    auto b = join("data", "e2");
    EXPECT_TRUE(std::regex_search(capture.text(), std::regex("connection setup took [0-9]+ ms"))) << capture.text();

    for (const char* text : {"first", "second", "third"}) {
        auto sent = runtime_.run(a.engine->publish_data(user_packet(text), DataPacketKind::Reliable));
        ASSERT_TRUE(sent) << sent.error().text();
    }
    auto s = a.engine->session();
    EXPECT_EQ(s->publisher->peer_connection().connection_state(), wb::PeerConnectionState::Connected);
    EXPECT_EQ(s->subscriber->peer_connection().connection_state(), wb::PeerConnectionState::Connected);
    // Whatever the program's configuration said, the session's connections use SCTP SNAP,
    // a resume's new configuration among them.
    EXPECT_TRUE(s->options.rtc_config.enable_sctp_snap);
    EXPECT_TRUE(server().wait_for([&](const json::Value&) {
        auto participant = server().participant("e1");
        const auto* pcs = participant.is_object() ? participant.find("peerConnections") : nullptr;
        return pcs && pcs->to_text() == R"(["connected","connected"])";
    }));

    // The receiving engine gets them in order, from the sender the server knows, and
    // the server saw the sender's sequence numbers 1, 2, 3.
    std::vector<std::string> received;
    while (received.size() < 3) {
        auto event = runtime_.run(b.events->receive(), 30s);
        ASSERT_TRUE(event);
        if (auto* data = std::get_if<se::Data>(&event->value)) {
            received.emplace_back(data->payload.begin(), data->payload.end());
            EXPECT_EQ(data->participant_identity, std::optional<std::string>("e1"));
            EXPECT_EQ(data->participant_sid, std::optional<std::string>(s->join_participant_sid));
            EXPECT_EQ(data->kind, DataPacketKind::Reliable);
        }
    }
    EXPECT_EQ(received, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(server().participant("e1").find("lastDataSequence")->as_u64(), 3u);

    close(a);
    close(b);
    // The close sent the leave: the server no longer lists the participants.
    EXPECT_TRUE(server().wait_for([&](const json::Value&) { return server().participant("e1").is_null(); }));
}

TEST_F(EngineE2e, AConstructionFailureAfterTheJoinLeavesNoLiveSignallingBehind) {
    // The library given no time to make the peer connections: the join succeeds, the
    // transports do not.
    media_server::ServerConfig config;
    config.departure_timeout = 60s;  // a ghost would outlive the test
    MediaServerFixture bad(config, media_server::make_rtc_backend());
    auto token = bad.token("ghost", "g1", "name g1");
    EngineOptions options;
    options.timings.library_call = 0ms;
    auto joined = runtime_.run(RtcEngine::connect(bad.url(), token, std::move(options), *factory_));
    ASSERT_FALSE(joined);
    EXPECT_NE(joined.error().text().find("webrtc"), std::string::npos) << joined.error().text();
    // The server saw the join, and then the member leave: it is gone at once, not kept
    // as a lost connection for the departure timeout.
    bool left = false;
    const auto requests = bad.control_get("requests");
    for (const auto& line : requests.as_array()) {
        const auto& text = line.as_string();
        left = left || (text.starts_with("g1: ") && text.find("LeaveRequest") != std::string::npos);
    }
    EXPECT_TRUE(left) << requests.to_text();
    EXPECT_TRUE(wait_until([&] { return bad.participant("g1").is_null(); }, 1s))
        << "the member of a failed connect is still listed: " << bad.participant("g1").to_text();
}

TEST_F(EngineE2e, RemovingASenderCancelsItsWaitingPublishWithoutWaitingForTheReconnect) {
    auto a = join("cancel", "e20");
    auto publish = publish_unanswered(runtime_, a.engine, "e20");
    ASSERT_TRUE(publish.sent);
    auto& published = publish.published;
    auto& sender = publish.sender;

    // A resume that stays under way: its first step waits for the room, which this
    // test does not answer, so the reconnect holds its gate.
    server().control("inject", R"({"identity":"e20","action":"drop"})");
    std::optional<RecoveryReply> unanswered;
    for (;;) {
        auto event = runtime_.run(a.events->receive(), 20s);
        ASSERT_TRUE(event) << "the engine's events ended";
        if (auto* resuming = std::get_if<engine_event::Resuming>(&event->value)) {
            unanswered.emplace(std::move(resuming->tx));
            break;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    auto removed = runtime_.run(a.engine->remove_sender(sender->sender()), 5s);
    EXPECT_TRUE(removed) << removed.error().text();
    ASSERT_EQ(published.wait_for(2s), std::future_status::ready) << "the waiting publish was not cancelled";
    auto outcome = published.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "internal error: track publication cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    unanswered->fire();
}

// A publish the server has not answered when a restart replaces its session: the old
// session's close does not end the wait, which runs out its time limit with the
// timeout's text, counted from the send.
TEST_F(EngineE2e, APublishWaitingAcrossARestartEndsOnItsTimeLimitNotAtTheOldSessionsClose) {
    EngineOptions options;
    options.timings.publish_timeout = 6s;
    auto a = join("replaced", "e27", options);
    auto publish = publish_unanswered(runtime_, a.engine, "e27");
    ASSERT_TRUE(publish.sent);
    auto& published = publish.published;
    const auto asked = publish.asked;

    server().control("inject", R"({"identity":"e27","action":"leave","leaveAction":2})");
    ASSERT_TRUE(receive_until(
        a, [](EngineEvent& e) { return std::holds_alternative<engine_event::Restarted>(e.value); }, 30s));
    ASSERT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the restart took longer than this test allows";
    EXPECT_NE(published.wait_for(0s), std::future_status::ready) << "the old session's close ended the publish";
    ASSERT_EQ(published.wait_for(10s), std::future_status::ready);
    auto outcome = published.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(),
              "internal error: track publication timed out, no response received from the server");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 6s);
}

// A publish still waiting on a session a restart replaced is let go at once when the
// same track is published again on the new session: it ends as cancelled, not at its
// time limit, and the newer publish is answered.
TEST_F(EngineE2e, APublishOvertakenByANewerOneOfTheSameTrackAfterARestartEndsAtOnce) {
    EngineOptions options;
    options.timings.publish_timeout = 20s;
    auto a = join("overtaken", "e31", options);
    auto publish = publish_unanswered(runtime_, a.engine, "e31");
    ASSERT_TRUE(publish.sent);
    auto& published = publish.published;

    server().control("inject", R"({"identity":"e31","action":"leave","leaveAction":2})");
    ASSERT_TRUE(receive_until(
        a, [](EngineEvent& e) { return std::holds_alternative<engine_event::Restarted>(e.value); }, 30s));
    ASSERT_NE(published.wait_for(0s), std::future_status::ready) << "the restart ended the publish";

    const auto start = std::chrono::steady_clock::now();
    proto::AddTrackRequest again;
    again.cid = publish.track.id();
    again.name = "mic";
    auto newer = runtime_.run(a.engine->add_track(std::move(again)), 10s);
    ASSERT_TRUE(newer) << newer.error().text();
    EXPECT_TRUE(newer->info.sid.starts_with("TR_"));
    ASSERT_EQ(published.wait_for(2s), std::future_status::ready) << "the overtaken publish still waits";
    auto outcome = published.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "internal error: track publication cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The room's close ends at once a publish still waiting on a session a restart has
// replaced, or is replacing: no answer reaches it once the room has gone, and its owner
// would otherwise wait out the time limit.
TEST_F(EngineE2e, ACloseEndsAtOnceAPublishWaitingOnASessionARestartReplaced) {
    const struct {
        const char* what;
        bool hold_the_restart;
    } cases[] = {{"after the restart", false}, {"during the restart", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto identity = "e30-" + std::to_string(n);
        EngineOptions options;
        options.timings.publish_timeout = 20s;
        auto a = join("replaced-close-" + std::to_string(n++), identity, options);
        auto publish = publish_unanswered(runtime_, a.engine, identity);
        ASSERT_TRUE(publish.sent);
        auto& published = publish.published;

        server().control("inject", R"({"identity":")" + identity + R"(","action":"leave","leaveAction":2})");
        // Held, the restart stays between the old session's end and the new one's start.
        std::optional<RecoveryReply> unanswered;
        for (;;) {
            auto event = runtime_.run(a.events->receive(), 30s);
            ASSERT_TRUE(event) << "the engine's events ended";
            if (auto* joined = std::get_if<engine_event::SignalRestarted>(&event->value);
                joined && c.hold_the_restart) {
                unanswered.emplace(std::move(joined->tx));
                break;
            }
            const bool restarted = std::holds_alternative<engine_event::Restarted>(event->value);
            std::visit(
                [](auto& e) {
                    if constexpr (requires { e.tx.fire(); }) e.tx.fire();
                },
                event->value);
            if (restarted) break;
        }
        ASSERT_NE(published.wait_for(0s), std::future_status::ready) << "the restart ended the publish";

        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(
            runtime_.io(),
            [](std::shared_ptr<RtcEngine> e) -> asio::awaitable<void> {
                co_await e->close(proto::DisconnectReason::ClientInitiated);
            }(a.engine),
            asio::detached);
        ASSERT_EQ(published.wait_for(3s), std::future_status::ready) << "the publish outlived the close";
        auto outcome = published.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text(), "internal error: " + std::string(session_closed_before_answer));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

// A resume whose new signalling drops while it waits for the peer connections: no
// answer or candidate can come over it, so the resume fails at once with the reason
// instead of sitting out the wait, and the engine goes on to its next attempt.
TEST_F(EngineE2e, AResumeWhoseSignallingDropsWhileItWaitsForTheConnectionsFailsNamingIt) {
    LogCapture capture("rtc_engine");
    auto a = join("severed", "e28");
    server().control("inject", R"({"identity":"e28","action":"drop"})");
    for (;;) {
        auto event = runtime_.run(a.events->receive(), 20s);
        ASSERT_TRUE(event) << "the engine's events ended";
        if (auto* resumed = std::get_if<engine_event::SignalResumed>(&event->value)) {
            // The resumed stream drops before the resume goes on to wait.
            server().control("inject", R"({"identity":"e28","action":"drop"})");
            auto s = a.engine->session();
            ASSERT_TRUE(
                wait_until([&] { return !runtime_.run(signal_client::signal_is_connected(*s->signal_client)); }, 10s));
            resumed->tx.fire();
            break;
        }
        std::visit(
            [](auto& e) {
                if constexpr (requires { e.tx.fire(); }) e.tx.fire();
            },
            event->value);
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string line =
        "resuming connection failed: connection error: signal connection severed while waiting for the peer "
        "connections";
    ASSERT_TRUE(wait_until([&] { return capture.count(line) > 0; }, 10s)) << capture.text();
    // Well within the three seconds a connection that stayed up must wait after the
    // resume's ICE restart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(capture.count("signal connection severed during resume"), 0u) << capture.text();
}

// Runs the engine's close on `runtime` and answers how long it took; a close still
// running after `bound` fails the test.
std::optional<std::chrono::milliseconds> timed_close(Runtime& runtime, std::shared_ptr<RtcEngine> engine,
                                                     std::chrono::seconds bound) {
    const auto start = std::chrono::steady_clock::now();
    try {
        runtime.run(
            [](std::shared_ptr<RtcEngine> e) -> asio::awaitable<void> {
                co_await e->close(proto::DisconnectReason::ClientInitiated);
            }(std::move(engine)),
            bound);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Bounds set far past what a close needs: a close that waits for one of them, instead
// of ending what it waits for, runs past the test's limit.
EngineOptions long_close_bounds() {
    EngineOptions options;
    options.timings.close_task_bound = 30s;
    options.timings.close_bound = 60s;
    return options;
}

// A close in the middle of a full reconnect: the session the restart had joined is
// left before the close returns, so an owner that stops its runtime right after (as a
// program does on its way out) leaves no participant behind on the server.
TEST_F(EngineE2e, AClosedFullReconnectLeavesTheSessionItJoinedBeforeTheCloseReturns) {
    LogCapture capture("rtc_engine");
    {
        Runtime own;
        auto token = server().token("restart", "e21", "name e21");
        auto joined = own.run(RtcEngine::connect(server().url(), token, long_close_bounds(), *factory_));
        ASSERT_TRUE(joined) << joined.error().text();
        auto engine = joined->first;
        auto events = std::move(joined->second);
        server().control("inject", R"({"identity":"e21","action":"leave","leaveAction":2})");
        // The new session has joined; its first step waits for the room, which this
        // test does not answer.
        std::optional<RecoveryReply> unanswered;
        while (!unanswered) {
            auto event = own.run(events.receive(), 20s);
            ASSERT_TRUE(event) << "the engine's events ended";
            if (auto* restarting = std::get_if<engine_event::Restarting>(&event->value)) restarting->tx.fire();
            if (auto* joined_again = std::get_if<engine_event::SignalRestarted>(&event->value))
                unanswered.emplace(std::move(joined_again->tx));
        }
        ASSERT_FALSE(server().participant("e21").is_null());
        auto took = timed_close(own, engine, 10s);
        ASSERT_TRUE(took) << "the close waited out its bound: " << capture.text();
        EXPECT_EQ(capture.text().find("did not end"), std::string::npos) << capture.text();
        engine.reset();
    }
    // Well within the server's departure timeout: only the leave removes it this soon.
    EXPECT_TRUE(wait_until([&] { return server().participant("e21").is_null(); }, 5s))
        << "the session of the cancelled restart was not left";
}

// A close that starts just as a restart's join is answered: the restart finishes its
// connect while the close is still refusing the waits of the session it replaced. The
// new session must not become the closed engine's: it is left before the close
// returns, or the server keeps listing a member nobody runs.
TEST_F(EngineE2e, ARestartThatFinishesInsideACloseLeavesItsSessionInsteadOfInstallingIt) {
    LogCapture capture("rtc_engine", spdlog::level::debug);
    {
        Runtime own;
        auto token = server().token("restart-inside-close", "e31", "name e31");
        EngineOptions options = long_close_bounds();
        options.timings.publish_timeout = 20s;
        auto joined = own.run(RtcEngine::connect(server().url(), token, options, *factory_));
        ASSERT_TRUE(joined) << joined.error().text();
        auto engine = joined->first;
        auto events = std::move(joined->second);
        // A publish left waiting keeps the old session alive, so the close has its wait
        // to refuse before it wakes the reconnect loop.
        auto publish = publish_unanswered(own, engine, "e31");
        ASSERT_TRUE(publish.sent);
        auto& published = publish.published;

        const auto first = engine->session();
        server().control("inject", R"({"identity":"e31","action":"leave","leaveAction":2})");
        std::optional<RecoveryReply> held;
        while (!held) {
            auto event = own.run(events.receive(), 20s);
            ASSERT_TRUE(event) << "the engine's events ended";
            if (auto* restarting = std::get_if<engine_event::Restarting>(&event->value)) restarting->tx.fire();
            if (auto* joined_again = std::get_if<engine_event::SignalRestarted>(&event->value))
                held.emplace(std::move(joined_again->tx));
        }
        // The new session's connections come up while the room is asked; once they
        // are, the restart's last wait ends within a step of its answer.
        std::this_thread::sleep_for(2s);
        const auto start = std::chrono::steady_clock::now();
        own.run(
            [](std::shared_ptr<RtcEngine> e, RecoveryReply reply) -> asio::awaitable<void> {
                reply.fire();
                co_await e->close(proto::DisconnectReason::ClientInitiated);
            }(engine, std::move(*held)),
            20s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(published.wait_for(5s), std::future_status::ready) << "the publish outlived the close";
        EXPECT_TRUE(engine->session() == first) << "the restart's session became the closed engine's";
        engine.reset();
    }
    EXPECT_TRUE(wait_until([&] { return server().participant("e31").is_null(); }, 5s))
        << "the session of the restart that finished inside the close was not left: " << capture.text();
    // The restart that the close ended is told as the leave it is, not as a failure.
    EXPECT_EQ(
        capture.count("debug restarting connection failed: connection error: engine closed while the restart finished"),
        1u)
        << capture.text();
    EXPECT_EQ(capture.count("error restarting connection failed"), 0u) << capture.text();
    EXPECT_EQ(capture.count("debug reconnection cancelled"), 1u) << capture.text();
}

// A close while the restart's join is held at the server longer than the close's bound:
// the close does not wait for it. It returns at once, and the leave the cut-off connect
// sends on its stream takes the member off the server at once, not after the server's
// departure timeout.
TEST_F(EngineE2e, ACloseDuringARestartsSlowJoinReturnsAtOnceAndLeavesNobody) {
    Runtime own;
    auto token = server().token("outlast", "e26", "name e26");
    EngineOptions options;
    options.signal.timings.join_wait = 30s;
    auto joined = own.run(RtcEngine::connect(server().url(), token, options, *factory_));
    ASSERT_TRUE(joined) << joined.error().text();
    auto engine = joined->first;
    auto events = std::move(joined->second);
    const auto first_sid = server().participant("e26").find("sid")->as_string();
    server().control("config", R"({"joinDelayMs":8000})");
    server().control("inject", R"({"identity":"e26","action":"leave","leaveAction":2})");
    bool restarting = false;
    while (!restarting) {
        auto event = own.run(events.receive(), 20s);
        ASSERT_TRUE(event) << "the engine's events ended";
        if (auto* r = std::get_if<engine_event::Restarting>(&event->value)) {
            r->tx.fire();
            restarting = true;
        }
    }
    const bool connecting = server().wait_for([&](const json::Value& list) {
        for (const auto& p : list.as_array())
            if (p.find("identity")->as_string() == "e26" && p.find("sid")->as_string() != first_sid) return true;
        return false;
    });
    server().control("config", R"({"joinDelayMs":0})");  // the held join keeps its delay
    ASSERT_TRUE(connecting) << "the restart never reached the server";
    auto took = timed_close(own, engine, 20s);
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 1500ms) << "the close waited for the restart's join";
    engine.reset();
    EXPECT_TRUE(wait_until([&] { return server().participant("e26").is_null(); }, 1s))
        << "the restart's member is still listed: " << server().participant("e26").to_text();
}

// A second failure while a full restart is under way: its new signalling drops, or the
// server closes its new publisher connection, once it has joined and before it is the
// engine's. The recovery does not settle on the broken session: it ends on a session the
// server lists under that session's sid, whose signalling is up, with nobody else left
// behind for the identity.
TEST_F(EngineE2e, ASecondFailureDuringARestartEndsOnALiveSessionTheServerLists) {
    // Well below the restart's wait for its connections (15 s): a dropped signalling
    // brings them up no more, and the wait ends at once.
    const struct {
        const char* identity;
        const char* inject;
    } cases[] = {
        {"e31", R"({"identity":"e31","action":"drop"})"},
        {"e32", R"({"identity":"e32","action":"close_pc","target":0})"},
    };
    constexpr auto bound = 10s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inject);
        auto a = join("again", c.identity);
        const auto first_sid = server().participant(c.identity).find("sid")->as_string();
        // The room's part, as the room plays it: every recovery event answered, and the
        // restart's first join held until the second failure is in.
        auto restarted = std::make_shared<std::atomic<int>>(0);
        auto joins = std::make_shared<std::atomic<int>>(0);
        std::string inject = c.inject;
        asio::co_spawn(
            runtime_.io(),
            [](base::ChannelReceiver<EngineEvent> events, std::shared_ptr<std::atomic<int>> restarted,
               std::shared_ptr<std::atomic<int>> joins, std::string inject,
               MediaServerFixture* server) -> asio::awaitable<void> {
                for (;;) {
                    auto event = co_await events.receive();
                    if (!event) co_return;
                    if (std::holds_alternative<engine_event::SignalRestarted>(event->value) && joins->fetch_add(1) == 0)
                        server->control("inject", inject);
                    if (std::holds_alternative<engine_event::Restarted>(event->value)) ++*restarted;
                    std::visit(
                        [](auto& e) {
                            if constexpr (requires { e.tx.fire(); }) e.tx.fire();
                        },
                        event->value);
                }
            }(std::move(*a.events), restarted, joins, inject, server_),
            asio::detached);
        server().control("inject",
                         std::string(R"({"identity":")") + c.identity + R"(","action":"leave","leaveAction":2})");
        const auto live = [&] {
            if (*restarted == 0) return false;
            auto s = a.engine->session();
            if (!s || !s->signal_client) return false;
            const auto& join = s->signal_client->inner()->join_response;
            if (!join.participant || join.participant->sid == first_sid) return false;
            if (!runtime_.run(signal_client::signal_is_connected(*s->signal_client))) return false;
            auto listed = server().participant(c.identity);
            return !listed.is_null() && listed.find("sid")->as_string() == join.participant->sid;
        };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_until(live, 40s)) << "restarted " << *restarted << " times after " << *joins << " joins";
        EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
        EXPECT_GE(*joins, 1);
        // It stays so: no recovery is left hanging on the broken session.
        std::this_thread::sleep_for(1s);  // long enough for a pending loss to surface
        EXPECT_TRUE(live());
        close(a);
        EXPECT_TRUE(wait_until([&] { return server().participant(c.identity).is_null(); }, 5s));
    }
}

// The library's factory with the calls made on its thread held back until released.
class HeldLibraryFactory final : public wb::bridge::PeerConnectionFactory {
public:
    explicit HeldLibraryFactory(std::shared_ptr<wb::bridge::PeerConnectionFactory> real) : real_(std::move(real)) {}
    void post_to_library(std::move_only_function<void()> job) override {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(job));
    }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void release() {
        std::vector<std::move_only_function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(held_);
        }
        for (auto& job : jobs) real_->post_to_library(std::move(job));
    }
    [[nodiscard]] std::expected<std::shared_ptr<wb::bridge::PeerConnection>, wb::bridge::Failure>
    create_peer_connection(const wb::bridge::Configuration& configuration,
                           std::shared_ptr<wb::bridge::PeerConnectionObserver> observer) override {
        return real_->create_peer_connection(configuration, std::move(observer));
    }
    std::shared_ptr<wb::bridge::MediaStreamTrack> create_audio_track(
        const std::string& label, std::shared_ptr<wb::NativeAudioSource> source) override {
        return real_->create_audio_track(label, std::move(source));
    }
    std::shared_ptr<wb::bridge::VideoTrackSource> create_video_source(std::int32_t width, std::int32_t height,
                                                                      bool is_screencast) override {
        return real_->create_video_source(width, height, is_screencast);
    }
    std::shared_ptr<wb::bridge::MediaStreamTrack> create_video_track(
        const std::string& label, std::shared_ptr<wb::bridge::VideoTrackSource> source) override {
        return real_->create_video_track(label, std::move(source));
    }
    std::shared_ptr<wb::AudioDevice> audio_device_controller() override { return real_->audio_device_controller(); }
    wb::RtpCapabilities sender_capabilities(wb::MediaType media) override { return real_->sender_capabilities(media); }
    std::unique_ptr<wb::AudioProcessingModule> new_audio_processing(bool echo_cancellation, bool gain_control,
                                                                    bool high_pass_filter,
                                                                    bool noise_suppression) override {
        return real_->new_audio_processing(echo_cancellation, gain_control, high_pass_filter, noise_suppression);
    }

private:
    std::shared_ptr<wb::bridge::PeerConnectionFactory> real_;
    std::mutex mutex_;
    std::vector<std::move_only_function<void()>> held_;
};

// A connect cancelled after its join, while it makes its connections: the signalling it
// opened goes with it. Left running, its pings would keep the participant on the server
// for as long as the program runs.
TEST_F(EngineE2e, AConnectCancelledPastItsJoinClosesItsSignalling) {
    auto held = std::make_shared<HeldLibraryFactory>(factory_->handle());
    {
        Runtime own;
        auto token = server().token("cut", "e24", "name e24");
        auto connecting = base::spawn(own.io().get_executor(), session_connect(server().url(), token, EngineOptions{},
                                                                               wb::PeerConnectionFactory(held)));
        ASSERT_TRUE(wait_until([&] { return held->held() > 0; }, 10s)) << "the connect made no connection";
        ASSERT_FALSE(server().participant("e24").is_null());
        connecting.cancel();
        auto ended = own.run(connecting.join(), 10s);
        EXPECT_FALSE(ended) << "the connect ran on past its cancel";
        held->release();
    }
    // The connect left before it closed its signalling: the server let the member go at
    // once, rather than keep it as a lost connection until its departure timeout.
    EXPECT_TRUE(wait_until([&] { return server().participant("e24").is_null(); }, 1s))
        << "the cancelled connect's member is still listed: " << server().participant("e24").to_text();
}

// A connect cancelled while it waits for its connection to come up (the server never
// takes the subscriber's answer): the session it made goes with it, its signalling
// leaving first, so the server lets the member go at once.
TEST_F(EngineE2e, AConnectCancelledWhileItsConnectionComesUpLeavesAtOnce) {
    server().control("requests/rule", R"({"request":"answer","ignore":true})");
    struct Unignore {
        ~Unignore() { server().control("requests/rule", R"({"request":"answer","ignore":false})"); }
    } unignore;
    {
        Runtime own;
        auto token = server().token("coming-up", "e26", "name e26");
        auto connecting =
            base::spawn(own.io().get_executor(), RtcEngine::connect(server().url(), token, {}, *factory_));
        // The session is made: it answered the server's offer and waits for the connection.
        ASSERT_TRUE(wait_until([&] { return !requests_of("e26", "Answer").empty(); }, 10s))
            << "the connect never answered the server's offer";
        std::this_thread::sleep_for(200ms);
        connecting.cancel();
        auto ended = own.run(connecting.join(), 10s);
        EXPECT_FALSE(ended && *ended) << "the connect ran on past its cancel";
        EXPECT_TRUE(wait_until([&] { return server().participant("e26").is_null(); }, 1s))
            << "the cancelled connect's member is still listed: " << server().participant("e26").to_text();
    }
}

// A connect cancelled while it waits for the server's join answer: it leaves on its
// stream before closing it, and the server, which knew the member from the join request
// on, lets it go at once, long before the held answer would have come.
TEST_F(EngineE2e, AConnectCancelledBeforeItsJoinAnswersLeavesAtOnce) {
    server().control("config", R"({"joinDelayMs":8000})");
    {
        Runtime own;
        auto token = server().token("early", "e25", "name e25");
        EngineOptions options;
        options.signal.timings.join_wait = 30s;
        auto connecting =
            base::spawn(own.io().get_executor(), session_connect(server().url(), token, options, *factory_));
        // The server lists the participant once the signalling is open, and answers its
        // join only after the delay.
        const bool listed = wait_until([&] { return !server().participant("e25").is_null(); }, 10s);
        server().control("config", R"({"joinDelayMs":0})");
        ASSERT_TRUE(listed) << "the connect never reached the server";
        connecting.cancel();
        auto ended = own.run(connecting.join(), 10s);
        EXPECT_FALSE(ended) << "the connect ran on past its cancel";
        // Checked while the runtime still runs: its end would close any socket left.
        EXPECT_TRUE(wait_until([&] { return server().participant("e25").is_null(); }, 1s))
            << "the cancelled connect's member is still listed: " << server().participant("e25").to_text();
    }
}

// A publish that waits for its channel over a connection the server never answers: a
// drop meanwhile is recovered at once, not after the publish has given up.
TEST_F(EngineE2e, APublishWaitingForItsChannelDoesNotHoldBackAReconnect) {
    EngineOptions options;
    options.timings.publisher_wait = 6s;
    auto a = join("stall", "e22", options);
    server().control("requests/rule", R"({"request":"offer","ignore":true})");
    auto publishing = std::make_shared<std::promise<std::expected<void, EngineError>>>();
    auto published = publishing->get_future();
    asio::co_spawn(
        runtime_.io(),
        [](std::shared_ptr<RtcEngine> e, auto done) -> asio::awaitable<void> {
            done->set_value(co_await e->publish_data(user_packet("stalled"), DataPacketKind::Reliable));
        }(a.engine, publishing),
        asio::detached);
    // The publish asked for the publisher's negotiation, which the server leaves unanswered.
    const bool offered = wait_until([&] { return !requests_of("e22", "type: \"offer\"").empty(); });
    server().control("requests/rule", R"({"request":"offer","ignore":false})");
    ASSERT_TRUE(offered);
    EXPECT_NE(published.wait_for(0s), std::future_status::ready);

    const auto start = std::chrono::steady_clock::now();
    server().control("inject", R"({"identity":"e22","action":"drop"})");
    ASSERT_TRUE(receive_until(
        a, [](EngineEvent& e) { return std::holds_alternative<engine_event::Resuming>(e.value); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the reconnect waited for the publish";
    // The publisher never got its answer, so the publish ends at its own bound with the
    // reason, not as a success nor left hanging.
    ASSERT_EQ(published.wait_for(10s), std::future_status::ready);
    auto outcome = published.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "connection error: could not establish publisher connection: timeout");
}

// Publishes held by flow control (the channel's buffer above its threshold) when the
// signalling connection drops: they were handed to the data path, so the reconnect
// goes ahead at once, and each ends delivered once the lane drains.
TEST_F(EngineE2e, PublishesHeldByAFullLaneDoNotHoldBackAReconnectAndAreDeliveredAfterIt) {
    auto a = join("lane", "e23");
    auto b = join("lane", "e24");
    auto s = a.engine->session();
    ASSERT_TRUE(runtime_.run(a.engine->publish_data(user_packet("ready"), DataPacketKind::Reliable)));
    // One packet in flight at a time: the lane holds the rest until the channel reports
    // each one gone.
    runtime_.run(on_strand(*s, [](std::shared_ptr<RtcSession> s) -> asio::awaitable<void> {
        s->data->reliable_send_threshold = 0;
        co_return;
    }(s)));
    constexpr int count = 100;
    const auto first_sequence = s->data->next_reliable_sequence.load();
    std::vector<std::future<std::expected<void, EngineError>>> published;
    for (int i = 0; i < count; ++i) {
        auto publishing = std::make_shared<std::promise<std::expected<void, EngineError>>>();
        published.push_back(publishing->get_future());
        auto text = std::to_string(i) + ":" + std::string(60000, 'x');
        asio::co_spawn(
            runtime_.io(),
            [](std::shared_ptr<RtcEngine> e, std::string text, auto done) -> asio::awaitable<void> {
                done->set_value(co_await e->publish_data(user_packet(text), DataPacketKind::Reliable));
            }(a.engine, std::move(text), publishing),
            asio::detached);
    }
    // Every one is numbered, so handed to the data path; some still wait in the lane.
    ASSERT_TRUE(wait_until([&] { return s->data->next_reliable_sequence.load() == first_sequence + count; }, 10s));
    const auto held = std::count_if(published.begin(), published.end(),
                                    [](auto& f) { return f.wait_for(0s) != std::future_status::ready; });
    ASSERT_GT(held, 0) << "the lane drained before the drop";

    const auto start = std::chrono::steady_clock::now();
    server().control("inject", R"({"identity":"e23","action":"drop"})");
    ASSERT_TRUE(receive_until(
        a, [](EngineEvent& e) { return std::holds_alternative<engine_event::Resuming>(e.value); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the reconnect waited for the held publishes";
    ASSERT_TRUE(receive_until(
        a, [](EngineEvent& e) { return std::holds_alternative<engine_event::Resumed>(e.value); }, 20s));
    for (int i = 0; i < count; ++i) {
        auto& f = published[static_cast<std::size_t>(i)];
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "publish " << i << " never ended";
        auto outcome = f.get();
        EXPECT_TRUE(outcome) << i << ": " << outcome.error().text();
    }
    // The receiver gets each once, in order.
    std::vector<int> received;
    while (received.size() < static_cast<std::size_t>(count) + 1) {
        auto event = runtime_.run(b.events->receive(), 30s);
        ASSERT_TRUE(event) << "only " << received.size() << " packets arrived";
        if (auto* data = std::get_if<se::Data>(&event->value)) {
            std::string text(data->payload.begin(), data->payload.end());
            received.push_back(text == "ready" ? -1 : std::stoi(text.substr(0, text.find(':'))));
        }
    }
    for (int i = 0; i <= count; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], i - 1);
}

TEST_F(EngineE2e, ARefusedPublishEndsAtOnceWithTheServersReason) {
    auto a = join("refused", "e21");
    // The member may publish its camera only: its microphone is refused.
    ASSERT_EQ(server().change_rights("refused", "e21", {"camera"}), 200u);
    proto::AddTrackRequest add;
    add.cid = "mic-e21";
    add.name = "mic";
    add.type = static_cast<std::int32_t>(proto::TrackType::Audio);
    add.source = static_cast<std::int32_t>(proto::TrackSource::Microphone);
    const auto start = std::chrono::steady_clock::now();
    auto refused = runtime_.run(a.engine->add_track(add), 15s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "internal error: track publication refused: not allowed to publish (NotAllowed)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the publish waited for its time limit";
    // A refusal names its own request only: the camera it may publish still goes through.
    add.cid = "cam-e21";
    add.type = static_cast<std::int32_t>(proto::TrackType::Video);
    add.source = static_cast<std::int32_t>(proto::TrackSource::Camera);
    auto published = runtime_.run(a.engine->add_track(add), 15s);
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_FALSE(published->info.sid.empty());
}

// A camera published in layers up to 1280x720: its estimate starts at the start
// bitrate before the encoder begins, so the full picture goes out at once; started
// at the library's low default, the encoder would cut the picture down and win the
// size back only after many seconds.
TEST_F(EngineE2e, ACameraPublishedInLayersIsSentAtItsFullSizeWithinMoments) {
    namespace mt = media_server::testing;
    auto a = join("camera-ramp", "e30");
    auto source = factory_->create_video_source(1280, 720, false);
    auto track = factory_->create_video_track("cam-e30", source);
    std::vector<wb::RtpEncodingParameters> encodings;
    proto::AddTrackRequest add;
    add.cid = track.id();
    add.name = "camera";
    add.type = static_cast<std::int32_t>(proto::TrackType::Video);
    add.source = static_cast<std::int32_t>(proto::TrackSource::Camera);
    add.width = 1280;
    add.height = 720;
    const struct {
        const char* rid;
        double scale;
        std::uint64_t bitrate;
        proto::VideoQuality quality;
    } layers[] = {{"q", 4, 160000, proto::VideoQuality::Low},
                  {"h", 2, 500000, proto::VideoQuality::Medium},
                  {"f", 1, 1700000, proto::VideoQuality::High}};
    for (const auto& l : layers) {
        encodings.push_back({.max_bitrate = l.bitrate, .scale_resolution_down_by = l.scale, .rid = l.rid});
        add.layers.push_back({.quality = static_cast<std::int32_t>(l.quality),
                              .width = static_cast<std::uint32_t>(1280 / l.scale),
                              .height = static_cast<std::uint32_t>(720 / l.scale)});
    }
    auto sender = runtime_.run(a.engine->create_sender(track, encodings, {"camera"}, RtcEngine::VideoSenderSetup{}));
    ASSERT_TRUE(sender) << sender.error().text();
    auto published = runtime_.run(a.engine->add_track(add), 15s);
    ASSERT_TRUE(published) << published.error().text();
    auto s = a.engine->session();
    runtime_.run([](std::shared_ptr<RtcSession> s) -> asio::awaitable<void> {
        queue_negotiation(s);
        co_return;
    }(s));
    // Moving diagonal bands at 30 pictures a second.
    std::atomic<bool> stop{false};
    std::thread pictures([&] {
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t n = 1; !stop.load(); ++n) {
            auto picture = wb::I420Buffer::create(1280, 720);
            for (std::uint32_t row = 0; row < 720; ++row)
                for (std::uint32_t col = 0; col < 1280; ++col)
                    picture->data(0)[row * static_cast<std::uint32_t>(picture->stride(0)) + col] =
                        static_cast<std::uint8_t>(((row + col + n * 3) / 32 % 2) ? 200 : 40);
            std::fill_n(picture->data(1), static_cast<std::size_t>(picture->stride(1)) * 360, 128);
            std::fill_n(picture->data(2), static_cast<std::size_t>(picture->stride(2)) * 360, 128);
            source->on_captured_frame(wb::VideoFrame{picture, 0, 0, 0});
            next += 33ms;
            std::this_thread::sleep_until(next);
        }
    });
    mt::RtcTestClient viewer(server().url(), server().token("camera-ramp", "e31", "name e31"));
    const auto asked = std::chrono::steady_clock::now();
    std::string seen, last;
    while (last != "1280x720" && std::chrono::steady_clock::now() - asked < 15s) {
        const auto size = viewer.read([](const mt::Observed& o) {
            return o.frames > 0 ? std::to_string(o.width) + "x" + std::to_string(o.height) : std::string();
        });
        if (!size.empty() && size != last) {
            last = size;
            seen += " " + size + " at " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                            .count()) +
                    " ms;";
        }
        std::this_thread::sleep_for(20ms);  // polling the viewer's last picture, bounded
    }
    stop = true;
    pictures.join();
    EXPECT_EQ(last, "1280x720") << seen;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << seen;
    std::fprintf(stderr, "viewer saw:%s\n", seen.c_str());
    viewer.close();
    close(a);
}

TEST_F(EngineE2e, ABurstOfNegotiationRequestsMakesOneOfferCarryingStereoOpus) {
    auto a = join("burst", "e3");
    auto s = a.engine->session();
    // Bring the publisher up first (its first offer), then change its tracks in a burst.
    auto sent = runtime_.run(a.engine->publish_data(user_packet("up"), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(
        wait_until([&] { return !requests_of("e3", "Answer").empty() || !requests_of("e3", "Offer").empty(); }));
    auto offers_before = requests_of("e3", "type: \"offer\"").size();
    runtime_.run([](std::shared_ptr<RtcSession> s) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            auto added = s->publisher->peer_connection().add_transceiver_for_media(
                wb::MediaType::Audio, wb::RtpTransceiverInit{wb::RtpTransceiverDirection::RecvOnly, {}, {}});
            EXPECT_TRUE(added);
            queue_negotiation(s);
        }
        co_return;
    }(s));
    ASSERT_TRUE(wait_until([&] { return requests_of("e3", "type: \"offer\"").size() > offers_before; }));
    // Once the answer is in, an offer asked for meanwhile would be made at once; a
    // packet through the publisher afterwards gives it the time to show.
    ASSERT_TRUE(
        wait_until([&] { return s->publisher->peer_connection().signaling_state() == wb::SignalingState::Stable; }));
    auto after = runtime_.run(a.engine->publish_data(user_packet("after"), DataPacketKind::Reliable));
    ASSERT_TRUE(after) << after.error().text();
    auto offers = requests_of("e3", "type: \"offer\"");
    EXPECT_EQ(offers.size(), offers_before + 1);
    EXPECT_NE(offers.back().find("stereo=1"), std::string::npos) << offers.back();
    close(a);
}

TEST_F(EngineE2e, FastPublishOffersAtOnceAndRequestsWhileAnAnswerIsAwaitedMakeOneMoreOffer) {
    server().control("config", R"({"fastPublish":true})");
    auto a = join("fast", "e4");
    server().control("config", R"({"fastPublish":false})");
    auto s = a.engine->session();
    ASSERT_TRUE(s->fast_publish);
    auto idle = [&] {
        auto state = runtime_.run(negotiation_view(s));
        return state.negotiation == RtcSession::NegotiationState::Idle && !state.negotiation_task_running &&
               s->publisher->peer_connection().signaling_state() == wb::SignalingState::Stable;
    };
    // The join itself asked for the publisher's first offer, without a debounce.
    ASSERT_TRUE(wait_until([&] { return !requests_of("e4", "type: \"offer\"").empty() && idle(); }));
    auto offers_before = requests_of("e4", "type: \"offer\"").size();

    // The server sits on the next offer, so its answer is awaited while the burst comes.
    server().control("requests/rule", R"({"request":"offer","delayMs":3000})");
    runtime_.run([](std::shared_ptr<RtcSession> s) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            auto added = s->publisher->peer_connection().add_transceiver_for_media(
                wb::MediaType::Audio, wb::RtpTransceiverInit{wb::RtpTransceiverDirection::RecvOnly, {}, {}});
            EXPECT_TRUE(added);
            queue_negotiation(s);
        }
        co_return;
    }(s));
    // The first request's offer went out without waiting for the answer or a debounce.
    ASSERT_TRUE(wait_until([&] { return requests_of("e4", "type: \"offer\"").size() > offers_before; }));
    EXPECT_TRUE(runtime_.run(negotiation_view(s)).awaiting_answer);
    server().control("requests/rule", R"({"request":"offer","delayMs":0})");
    // The four later requests make exactly one more pass once the answer is in.
    ASSERT_TRUE(wait_until([&] { return requests_of("e4", "type: \"offer\"").size() >= offers_before + 2 && idle(); }));
    auto sent = runtime_.run(a.engine->publish_data(user_packet("after"), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(requests_of("e4", "type: \"offer\"").size(), offers_before + 2);
    // A request after the loop ended starts a new one.
    runtime_.run([](std::shared_ptr<RtcSession> s) -> asio::awaitable<void> {
        queue_negotiation(s);
        co_return;
    }(s));
    ASSERT_TRUE(wait_until([&] { return requests_of("e4", "type: \"offer\"").size() == offers_before + 3 && idle(); }));
    close(a);
}

TEST_F(EngineE2e, TheSingleConnectionPathSendsTheFirstOfferWithTheJoinAndCarriesData) {
    EngineOptions v1;
    v1.signal.single_pc_mode = true;
    auto a = join("single", "e5", v1);
    auto s = a.engine->session();
    EXPECT_TRUE(s->single_pc_active);
    EXPECT_EQ(s->subscriber, nullptr);
    EXPECT_EQ(s->publisher->peer_connection().connection_state(), wb::PeerConnectionState::Connected);
    EXPECT_TRUE(server().participant("e5").find("singlePc")->as_bool());
    // The server's side of the connection may report connected a moment after ours.
    EXPECT_TRUE(wait_until([&] {
        return server().participant("e5").find("peerConnections")->to_text() == R"(["connected"])";
    })) << server().participant("e5").find("peerConnections")->to_text();
    // The offer went inside the join, not as a request of its own.
    EXPECT_TRUE(requests_of("e5", "type: \"offer\"").empty());

    auto b = join("single", "e6");
    auto sent = runtime_.run(a.engine->publish_data(user_packet("one connection"), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().text();
    for (;;) {
        auto event = runtime_.run(b.events->receive(), 30s);
        ASSERT_TRUE(event);
        if (auto* data = std::get_if<se::Data>(&event->value)) {
            EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "one connection");
            EXPECT_EQ(data->participant_identity, std::optional<std::string>("e5"));
            break;
        }
    }
    close(a);
    close(b);
}

TEST_F(EngineE2e, AJoinThatFallsBackToTwoConnectionsOffersAFreshPublisher) {
    server().control("status", R"({"path":"/rtc/v1","kind":"upgrade","status":404})");
    EngineOptions v1;
    v1.signal.single_pc_mode = true;
    auto a = join("fallback", "e7", v1);
    server().control("status", R"({"path":"/rtc/v1","kind":"upgrade","status":0})");
    auto s = a.engine->session();
    EXPECT_FALSE(s->single_pc_active);
    ASSERT_NE(s->subscriber, nullptr);
    EXPECT_FALSE(server().participant("e7").find("singlePc")->as_bool());
    auto sent = runtime_.run(a.engine->publish_data(user_packet("two connections"), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(server().wait_for([&](const json::Value&) {
        auto participant = server().participant("e7");
        const auto* pcs = participant.is_object() ? participant.find("peerConnections") : nullptr;
        return pcs && pcs->to_text() == R"(["connected","connected"])";
    }));
    // The publisher the server was offered is not the one made for the single
    // connection: it has the data channels and none of the receive-only sections.
    auto offers = requests_of("e7", "type: \"offer\"");
    ASSERT_FALSE(offers.empty());
    EXPECT_EQ(offers.front().find("m=audio"), std::string::npos) << offers.front();
    EXPECT_EQ(offers.front().find("m=video"), std::string::npos) << offers.front();
    EXPECT_NE(offers.front().find("m=application"), std::string::npos) << offers.front();
    close(a);
}

TEST_F(EngineE2e, AfterAnIceRestartOnlyAConnectionThatCameBackOrStayedPutThroughTheGraceIsTrusted) {
    auto a = join("grace", "e8");
    auto s = a.engine->session();
    auto wait = [&](std::chrono::milliseconds bound, std::chrono::milliseconds grace, std::optional<PcSnapshot> snap) {
        return runtime_.run(wait_pc_connection(s, bound, grace, snap), 30s);
    };
    EXPECT_TRUE(wait(1000ms, 0ms, std::nullopt));  // no snapshot: the state alone decides

    // Nothing changed since the snapshot: trusted only once the grace has passed.
    auto start = std::chrono::steady_clock::now();
    auto stayed = wait(10000ms, 600ms, pc_snapshot(*s));
    EXPECT_TRUE(stayed) << stayed.error().text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    auto short_bound = wait(300ms, 5000ms, pc_snapshot(*s));
    ASSERT_FALSE(short_bound);
    EXPECT_EQ(short_bound.error().text(), "connection error: wait_pc_connection timed out");

    // Came back to Connected since the snapshot: trusted at once.
    auto before = pc_snapshot(*s);
    ++s->subscriber->connected_changes;
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait(10000ms, 5000ms, before));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);

    // Left Connected and never came back: never trusted, whatever the state reads.
    before = pc_snapshot(*s);
    ++s->subscriber->other_changes;
    auto left = wait(1000ms, 0ms, before);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().text(), "connection error: wait_pc_connection timed out");
    close(a);
    auto closed = wait(1000ms, 0ms, std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "connection error: closed");
}

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(EngineE2e, TheServersMediaSectionsRequirementAddsReceiveOnlySectionsToTheNextOffer) {
    LogCapture capture("rtc_engine::rtc_session", spdlog::level::debug);
    EngineOptions v1;
    v1.signal.single_pc_mode = true;
    auto a = join("sections", "e9", v1);
    auto s = a.engine->session();
    ASSERT_TRUE(s->single_pc_active);
    const auto offers_before = requests_of("e9", "type: \"offer\"").size();

    server().control("inject", R"({"identity":"e9","action":"media_sections","audios":2,"videos":1})");
    ASSERT_TRUE(wait_until([&] { return requests_of("e9", "type: \"offer\"").size() > offers_before; }));
    EXPECT_NE(capture.text().find("MediaSectionsRequirement: adding 2 audio and 1 video recvonly transceivers"),
              std::string::npos)
        << capture.text();
    // The join's offer had three of each; the new one carries the sections asked for.
    auto offer = requests_of("e9", "type: \"offer\"").back();
    EXPECT_EQ(count_of(offer, "m=audio"), 5u) << offer;
    EXPECT_EQ(count_of(offer, "m=video"), 4u) << offer;
    EXPECT_EQ(count_of(offer, "a=sendrecv"), 0u) << offer;

    // The answer is applied and the connection carries on; the receive-only sections
    // have no remote stream, so nothing is announced for them.
    auto sent = runtime_.run(a.engine->publish_data(user_packet("still up"), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(
        wait_until([&] { return s->publisher->peer_connection().signaling_state() == wb::SignalingState::Stable; }));
    EXPECT_EQ(capture.text().find("synthesizing MediaTrack"), std::string::npos) << capture.text();
    EXPECT_EQ(s->publisher->peer_connection().connection_state(), wb::PeerConnectionState::Connected);
    close(a);
}

TEST_F(EngineE2e, ASubscribedQualityUpdateIsLoggedAndForwardedAndATwoConnectionSessionIgnoresMediaSections) {
    LogCapture capture("rtc_engine::rtc_session", spdlog::level::debug);
    auto a = join("quality", "e10");
    auto s = a.engine->session();
    auto sent = runtime_.run(a.engine->publish_data(user_packet("up"), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(
        wait_until([&] { return s->publisher->peer_connection().signaling_state() == wb::SignalingState::Stable; }));
    const auto offers_before = requests_of("e10", "type: \"offer\"").size();
    const auto transceivers_before = s->publisher->peer_connection().transceivers().size();

    // Both go in order on the signal connection: once the update is through, the
    // requirement before it has been handled.
    server().control("inject", R"({"identity":"e10","action":"media_sections","audios":1,"videos":1})");
    server().control("inject", R"({"identity":"e10","action":"subscribed_quality","trackSid":"TR_q","codec":"vp8",)"
                               R"("enabled":[true,false]})");
    std::optional<proto::SubscribedQualityUpdate> update;
    ASSERT_TRUE(receive_until(a, [&](EngineEvent& e) {
        if (auto* u = std::get_if<se::SubscribedQualityUpdate>(&e.value)) update = u->update;
        return update.has_value();
    }));
    EXPECT_EQ(update->track_sid, "TR_q");
    ASSERT_EQ(update->subscribed_codecs.size(), 1u);
    EXPECT_EQ(update->subscribed_codecs[0].qualities.size(), 2u);
    EXPECT_NE(capture.text().find("received subscribed quality update for track TR_q: [SubscribedCodec { codec: "
                                  "\"vp8\", qualities: [SubscribedQuality { quality: Low, enabled: true }, "
                                  "SubscribedQuality { quality: Medium, enabled: false }] }]"),
              std::string::npos)
        << capture.text();

    EXPECT_EQ(capture.text().find("MediaSectionsRequirement"), std::string::npos) << capture.text();
    EXPECT_EQ(s->publisher->peer_connection().transceivers().size(), transceivers_before);
    EXPECT_EQ(requests_of("e10", "type: \"offer\"").size(), offers_before);
    close(a);
}

TEST_F(EngineE2e, ReceiveOnlySectionsAreAudioThenVideoAllReceiveOnly) {
    auto pc = factory_->create_peer_connection({});
    ASSERT_TRUE(pc);
    ASSERT_TRUE(add_transceiver(*pc, 2, 1));
    auto added = pc->transceivers();
    ASSERT_EQ(added.size(), 3u);
    std::vector<wb::MediaType> kinds;
    for (const auto& t : added) {
        auto track = t.receiver().track();
        ASSERT_TRUE(track);
        kinds.push_back(track->kind());
        EXPECT_EQ(t.direction(), wb::RtpTransceiverDirection::RecvOnly);
    }
    EXPECT_EQ(kinds, (std::vector{wb::MediaType::Audio, wb::MediaType::Audio, wb::MediaType::Video}));
    ASSERT_TRUE(add_transceiver(*pc, 0, 0));
    EXPECT_EQ(pc->transceivers().size(), 3u);
    pc->close();
}

// What the library reports when an address a connection used goes away.
void network_change(const std::shared_ptr<RtcSession>& s, proto::SignalTarget target) {
    ASSERT_TRUE(s->rtc_tx->send(
        RtcEvent{rtc_event::LocalCandidatesRemoved{{wb::Candidate{"192.0.2.7", 50000, "udp", "local"}}, target}}));
}

// The ICE user fragment of the last SDP among `requests` (each as the server logged it).
std::string last_ufrag(const std::vector<std::string>& requests) {
    static const std::regex ufrag("a=ice-ufrag:([^\\\\\r\n ]+)");
    std::smatch m;
    if (requests.empty() || !std::regex_search(requests.back(), m, ufrag)) return {};
    return m[1].str();
}

// A network change restarts ICE on both connections over a resumed session: one
// publisher offer with new ICE credentials, one answer to the server's restarted
// subscriber, never a full reconnect, however many notices the change brings. A change
// during a running restart is followed by exactly one more.
TEST_F(EngineE2e, ANetworkChangeRestartsIceOnceAndAChangeDuringTheRestartOnceMore) {
    auto a = join("network", "e30");
    auto sent = runtime_.run(a.engine->publish_data(user_packet("up"), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().text();  // the publisher carries something: it restarts too
    auto s = a.engine->session();
    const auto resumes = [&] {
        auto p = server().participant("e30");
        const auto* r = p.is_object() ? p.find("resumes") : nullptr;
        return r ? r->as_u64() : 0;
    };
    const auto offers = [&] { return requests_of("e30", "type: \"offer\""); };
    const auto answers = [&] { return requests_of("e30", "type: \"answer\""); };
    int resuming = 0, resumed = 0, restarting = 0;
    // Follows the engine's events (answering the recovery events as the room would)
    // until `done` holds, then `quiet` longer for anything that follows.
    const auto follow = [&](const std::function<bool()>& done, std::chrono::milliseconds quiet) {
        using Clock = std::chrono::steady_clock;
        const auto bound = Clock::now() + 60s;
        std::optional<Clock::time_point> quiet_until;
        while (Clock::now() < (quiet_until ? *quiet_until : bound)) {
            if (!quiet_until && done()) quiet_until = Clock::now() + quiet;
            auto event = a.events->try_receive();
            if (!event) {
                if (event.error() != base::ChannelError::empty) break;
                std::this_thread::sleep_for(10ms);  // polling the engine's queue, bounded
                continue;
            }
            std::visit(
                [](auto& e) {
                    if constexpr (requires { e.tx.fire(); }) e.tx.fire();
                },
                event->value);
            resuming += std::holds_alternative<engine_event::Resuming>(event->value);
            resumed += std::holds_alternative<engine_event::Resumed>(event->value);
            restarting += std::holds_alternative<engine_event::Restarting>(event->value);
        }
        EXPECT_TRUE(quiet_until) << "the engine's recovery did not get there within its bound";
    };
    using proto::SignalTarget;
    const auto offers_before = offers(), answers_before = answers();
    ASSERT_FALSE(offers_before.empty());

    // Both connections lose the address at once.
    network_change(s, SignalTarget::Publisher);
    network_change(s, SignalTarget::Subscriber);
    follow([&] { return resumed >= 1; }, 2000ms);
    EXPECT_EQ(resumes(), 1u);
    EXPECT_EQ(resuming, 1);
    EXPECT_EQ(restarting, 0);
    ASSERT_TRUE(wait_until([&] { return answers().size() > answers_before.size(); }))
        << "the server's restarted subscriber was never answered";
    EXPECT_EQ(offers().size(), offers_before.size() + 1);
    EXPECT_EQ(answers().size(), answers_before.size() + 1);
    EXPECT_NE(last_ufrag(offers()), last_ufrag(offers_before)) << "the publisher's offer did not restart ICE";
    EXPECT_NE(last_ufrag(answers()), last_ufrag(answers_before)) << "the subscriber's answer did not restart ICE";

    // A burst of changes once the next restart has made its offer (the engine then
    // waits for the connections): one more restart after it, not one per notice.
    const auto offers_second = offers().size();
    network_change(s, SignalTarget::Publisher);
    follow([&] { return offers().size() > offers_second; }, 0ms);
    for (int i = 0; i < 6; ++i) network_change(s, i % 2 ? SignalTarget::Subscriber : SignalTarget::Publisher);
    follow([&] { return resumed >= 3; }, 3000ms);
    EXPECT_EQ(resumes(), 3u);
    EXPECT_EQ(resuming, 3);
    EXPECT_EQ(resumed, 3);
    EXPECT_EQ(restarting, 0) << "a network change became a full reconnect";
    EXPECT_TRUE(wait_until([&] { return offers().size() == offers_before.size() + 3; }));
    EXPECT_EQ(s->publisher->peer_connection().connection_state(), wb::PeerConnectionState::Connected);
    EXPECT_EQ(s->subscriber->peer_connection().connection_state(), wb::PeerConnectionState::Connected);
    close(a);
}

// A peer that sends reliable data faster than the room takes it in (here the room
// reads nothing): the lost data costs a full restart onto a new session with the whole
// budget. A second overrun, on that new session while the room has not yet answered
// its restart, costs one more restart, and data sent after it reaches the room.
TEST_F(EngineE2e, AReliableOverrunRestartsOnAFreshSessionAndOneDuringThatRecoveryRestartsOnceMore) {
    LogCapture capture("rtc_engine::rtc_session");
    auto a = join("overrun", "e40");
    auto b = join("overrun", "e41");
    const std::string big(60000, 'x');
    // More than the budget holds while b's events wait unread, each holding its share;
    // it stops once `on` has overrun, so that nothing reaches the next session yet.
    const auto flood = [&](const std::shared_ptr<RtcSession>& on) {
        for (int i = 0; i < 400 && !on->inbound_data->reliable_overrun.load(); ++i) {
            auto sent = runtime_.run(a.engine->publish_data(user_packet(big), DataPacketKind::Reliable));
            ASSERT_TRUE(sent) << sent.error().text();
        }
    };
    const auto fresh = [](const std::shared_ptr<RtcSession>& s) {
        return s && !s->inbound_data->reliable_overrun.load() &&
               s->inbound_data->reliable.available() == kInboundReliableBudgetBytes;
    };
    int restarting = 0;
    // Takes b's events up to its next Restarted, answering the others as the room
    // would; the Restarted itself is handed back unanswered. None within the bound
    // (the engine stopped recovering) is an empty answer, not a test that hangs.
    const auto until_restarted = [&]() -> std::optional<EngineEvent> {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<EngineEvent> event;
            try {
                auto got = runtime_.run(b.events->receive(), 30s);
                if (!got) return std::nullopt;
                event.emplace(std::move(*got));
            } catch (const std::exception&) {
                return std::nullopt;
            }
            restarting += std::holds_alternative<engine_event::Restarting>(event->value);
            if (std::holds_alternative<engine_event::Restarted>(event->value)) return std::move(*event);
            std::visit(
                [](auto& e) {
                    if constexpr (requires { e.tx.fire(); }) e.tx.fire();
                },
                event->value);
        }
        return std::nullopt;
    };

    const auto first = b.engine->session();
    ASSERT_TRUE(fresh(first));
    flood(first);
    ASSERT_TRUE(wait_until([&] { return first->inbound_data->reliable_overrun.load(); }))
        << "the flood did not overrun the budget";
    auto restarted = until_restarted();
    ASSERT_TRUE(restarted) << capture.text();
    EXPECT_EQ(restarting, 1);
    const auto second = b.engine->session();
    ASSERT_NE(second, first);
    EXPECT_TRUE(fresh(second));

    // The room has not answered the restart yet: the new session overruns meanwhile.
    flood(second);
    ASSERT_TRUE(wait_until([&] { return second->inbound_data->reliable_overrun.load(); }))
        << "the second flood did not overrun the new session's budget";
    std::get<engine_event::Restarted>(restarted->value).tx.fire();
    auto again = until_restarted();
    ASSERT_TRUE(again) << "the overrun during the recovery was not recovered: " << capture.text();
    EXPECT_EQ(restarting, 2);
    std::get<engine_event::Restarted>(again->value).tx.fire();
    const auto third = b.engine->session();
    ASSERT_NE(third, second);
    EXPECT_TRUE(fresh(third));
    EXPECT_EQ(capture.count("reliable data arrived faster than the room took it in; reconnecting"), 2u);

    auto sent = runtime_.run(a.engine->publish_data(user_packet("after"), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(receive_until(b, [](EngineEvent& e) {
        const auto* data = std::get_if<se::Data>(&e.value);
        return data && std::string(data->payload.begin(), data->payload.end()) == "after";
    })) << "data sent after the recovery did not reach the room";
    close(a);
    close(b);
}

// A candidate of the connection's current ICE generation as a server would trickle
// it: a host address of a documentation network, each one of its own.
wb::IceCandidate trickled_candidate(int n) {
    auto parsed =
        wb::IceCandidate::parse("0", 0,
                                "candidate:" + std::to_string(7000 + n) + " 1 udp 2122260223 192.0.2." +
                                    std::to_string(1 + n % 250) + " " + std::to_string(40000 + n) + " typ host");
    if (!parsed) throw std::runtime_error("a test candidate did not parse");
    return std::move(*parsed);
}

// A server that drops the signalling after every resume and trickles a generation's
// worth of candidates each time: each resume restarts ICE, and the library keeps every
// generation's candidates while the connection lives. Once another restart would not
// find room, the client comes back on a fresh connection instead, so what one
// connection holds stays bounded, and the call comes back every time.
TEST_F(EngineE2e, AServerThatDropsTheSignallingAfterEveryResumeCannotPileCandidatesOnOneConnection) {
    EngineOptions v1;
    v1.signal.single_pc_mode = true;
    auto a = join("pile", "e40", v1);
    constexpr int rounds = 8;
    int resumes = 0, fresh = 0, next = 0;
    std::size_t most = 0;
    for (int round = 1; round <= rounds; ++round) {
        auto s = a.engine->session();
        ASSERT_TRUE(s);
        for (std::size_t i = 0; i < kMaxRemoteCandidates; ++i) {
            auto added = runtime_.run(s->publisher->add_ice_candidate(trickled_candidate(next++)));
            ASSERT_TRUE(added) << added.error().text();
        }
        const auto held = s->publisher->remote_candidates_taken();
        most = std::max(most, held);
        const auto start = std::chrono::steady_clock::now();
        server().control("inject", R"({"identity":"e40","action":"drop"})");
        const char* how = nullptr;
        ASSERT_TRUE(receive_until(
            a,
            [&](EngineEvent& e) {
                if (std::holds_alternative<engine_event::Resumed>(e.value)) how = "resumed";
                if (std::holds_alternative<engine_event::Restarted>(e.value)) how = "a fresh connection";
                return how != nullptr;
            },
            60s))
            << "round " << round << " never came back";
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("[figure] drop %d with %zu remote candidates on the connection: back (%s) after %lld ms\n", round,
                    held, how, static_cast<long long>(took.count()));
        (std::string_view(how) == "resumed" ? resumes : fresh) += 1;
    }
    EXPECT_LE(most, webrtc_binding::remote_candidates_per_connection) << "one connection piled up the floods";
    EXPECT_GE(resumes, 1) << "a connection with room left was not resumed";
    EXPECT_GE(fresh, rounds / 2 - 1) << "a connection without room was restarted again";
    auto s = a.engine->session();
    EXPECT_EQ(s->publisher->peer_connection().connection_state(), wb::PeerConnectionState::Connected);
    auto sent = runtime_.run(a.engine->publish_data(user_packet("still here"), DataPacketKind::Reliable));
    EXPECT_TRUE(sent) << sent.error().text();
    close(a);
}

}  // namespace
}  // namespace oru::room::rtc_engine

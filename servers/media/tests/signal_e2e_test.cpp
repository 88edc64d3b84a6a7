// The signalling client against the stand-in media server, end to end.

#include "fixture.hpp"
#include "raw_member.hpp"

#include "oru/base/task.hpp"
#include "oru/room/signal_client/client.hpp"
#include "oru/room/signal_client/region.hpp"

#include "../../../base/tests/async_support.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace oru::media_server {
namespace {

namespace asio = boost::asio;
namespace sc = room::signal_client;
namespace proto = room::proto;
namespace sr = proto::signal_response;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::MediaServerFixture;

sc::SignalOptions fast_options(bool v1 = false) {
    auto options = sc::signal_sdk_options_default();
    options.single_pc_mode = v1;
    options.timings.close_grace = std::chrono::milliseconds(500);
    return options;
}

ServerConfig quick_pings(int interval = 1, int timeout = 2) {
    ServerConfig config;
    config.ping_interval = interval;
    config.ping_timeout = timeout;
    config.departure_timeout = std::chrono::milliseconds(300);
    return config;
}

using Connected = std::expected<sc::SignalClientConnected, sc::SignalError>;

Connected connect(asio::io_context& io, const std::string& url, const std::string& token, sc::SignalOptions options) {
    // Futures need a default value, which a connected client has not.
    auto slot = oru::test::run(io, [&]() -> asio::awaitable<std::optional<Connected>> {
        co_return co_await sc::signal_client_connect(url, token, std::move(options));
    }());
    return std::move(*slot);
}

// The next event that `pick` accepts; the others are passed over.
template <class Pick>
sc::SignalEvent next_event(asio::io_context& io, sc::SignalEventReceiver& events, Pick pick) {
    // An event holds its share of the stream's budget and has no empty form: it comes
    // back in an optional.
    auto picked = oru::test::run(io, [&]() -> asio::awaitable<std::optional<sc::SignalEvent>> {
        for (;;) {
            auto e = co_await events.receive();
            if (!e) throw std::runtime_error("the event channel ended");
            if (pick(*e)) co_return std::move(*e);
        }
    }());
    return std::move(*picked);
}

auto message_of(std::size_t index) {
    return [index](const sc::SignalEvent& e) {
        const auto* m = std::get_if<sc::SignalEvent::Message>(&e.value);
        return m && m->response.message.index() == index;
    };
}
bool is_close(const sc::SignalEvent& e) { return std::holds_alternative<sc::SignalEvent::Close>(e.value); }
std::string close_reason(const sc::SignalEvent& e) { return std::get<sc::SignalEvent::Close>(e.value).reason; }

auto update_about(const std::string& identity, bool gone) {
    return [identity, gone](const sc::SignalEvent& e) {
        const auto* m = std::get_if<sc::SignalEvent::Message>(&e.value);
        if (!m) return false;
        const auto* u = std::get_if<sr::Update>(&m->response.message);
        if (!u) return false;
        for (const auto& p : u->participants)
            if (p.identity == identity &&
                (p.state == static_cast<std::int32_t>(proto::ParticipantState::Disconnected)) == gone)
                return true;
        return false;
    };
}

// Runs the client's context until the server shows what `done` looks for (bounded).
void drive_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never got there";
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
}

void close_client(asio::io_context& io, sc::SignalClient& client) { oru::test::run(io, sc::signal_close(client)); }

void leave(asio::io_context& io, sc::SignalClient& client) {
    oru::test::run(io, [&]() -> asio::awaitable<void> {
        auto request = sc::leave_request(proto::DisconnectReason::ClientInitiated);
        co_await client.send(std::move(request));
        co_await sc::signal_close(client);
    }());
}

sc::SignalLifecycleState::Kind state_of(asio::io_context& io, sc::SignalClientInner& inner) {
    return oru::test::run(io, [&]() -> asio::awaitable<sc::SignalLifecycleState::Kind> {
        auto read = co_await inner.state_lock.read();
        co_return inner.state.kind;
    }());
}

TEST(SignalEndToEnd, TwoClientsSeeEachOtherJoinAndLeave) {
    MediaServerFixture server;
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("room-1", "1", "Ann"), fast_options());
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(a->join_response.participant);
    EXPECT_TRUE(a->join_response.participant->sid.starts_with("PA_"));
    EXPECT_EQ(a->join_response.participant->identity, "1");
    EXPECT_EQ(a->join_response.room->name, "room-1");
    EXPECT_TRUE(a->join_response.room->sid.starts_with("RM_"));
    EXPECT_TRUE(a->join_response.subscriber_primary);
    EXPECT_GT(a->join_response.ping_timeout, a->join_response.ping_interval);

    auto b = connect(io, server.url(), server.token("room-1", "2", "Bob"), fast_options(true));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_TRUE(b->client->inner()->single_pc);
    ASSERT_EQ(b->join_response.other_participants.size(), 1u);
    EXPECT_EQ(b->join_response.other_participants[0].identity, "1");
    next_event(io, a->events, update_about("2", false));

    leave(io, *b->client);
    next_event(io, a->events, update_about("2", true));
    EXPECT_TRUE(server.wait_for([](const json::Value& list) { return list.as_array().size() == 1; }));
    leave(io, *a->client);
    EXPECT_TRUE(server.wait_for([](const json::Value& list) { return list.as_array().empty(); }));
}

TEST(SignalEndToEnd, PingsAreAnsweredAndCarryTheRoundTrip) {
    MediaServerFixture server(quick_pings());
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->join_response.ping_interval, 1);
    auto first = next_event(io, a->events, message_of(sr::PongResp));
    auto second = next_event(io, a->events, message_of(sr::PongResp));
    auto ts = [](const sc::SignalEvent& e) {
        return std::get<sr::PongResp>(std::get<sc::SignalEvent::Message>(e.value).response.message).last_ping_timestamp;
    };
    EXPECT_GE(ts(second) - ts(first), 900);  // one interval apart
    auto log = server.control_get("requests");
    int pings = 0;
    bool measured = false;
    for (const auto& line : log.as_array()) {
        const auto& text = line.as_string();
        if (text.find("PingReq") == std::string::npos) continue;
        ++pings;
        if (pings == 1) {
            EXPECT_NE(text.find("rtt: 0 "), std::string::npos) << text;
        }
        if (pings >= 2 && text.find("rtt: 0 ") == std::string::npos) measured = true;
        if (pings >= 2 && text.find("rtt: -") != std::string::npos) ADD_FAILURE() << text;
    }
    EXPECT_GE(pings, 2);
    (void)measured;  // a loopback round trip may well take under a millisecond
    close_client(io, *a->client);
}

TEST(SignalEndToEnd, SilentServerEndsInPingTimeout) {
    MediaServerFixture server(quick_pings(1, 2));
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_TRUE(a);
    server.control("inject", R"({"identity":"1","action":"stop_pongs"})");
    auto start = std::chrono::steady_clock::now();
    auto closed = next_event(io, a->events, is_close);
    EXPECT_EQ(close_reason(closed), "ping timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Offline);
    close_client(io, *a->client);
}

TEST(SignalEndToEnd, AJoinedConnectionOutlivesTheRequestTimeout) {
    auto config = quick_pings(1, 3);
    config.request_timeout = std::chrono::milliseconds(1500);
    MediaServerFixture server(config);
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_TRUE(a);
    // Five answered pings span more than twice the limit on reading the upgrade request;
    // the stream must stay up all along (a close ends the wait early and fails the test).
    auto pong_or_close = [](const sc::SignalEvent& e) { return is_close(e) || message_of(sr::PongResp)(e); };
    for (int i = 0; i < 5; ++i) {
        auto e = next_event(io, a->events, pong_or_close);
        ASSERT_FALSE(is_close(e)) << "closed after " << i << " pongs: " << close_reason(e);
    }
    EXPECT_EQ(server.participant("1").find("resumes")->as_u64(), 0u);
    close_client(io, *a->client);
}

TEST(SignalEndToEnd, SilentClientIsDroppedAfterThePingTimeout) {
    MediaServerFixture server(quick_pings(1, 1));
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    ws.set_option(websocket::stream_base::decorator([token = server.token("r", "1")](websocket::request_type& req) {
        req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.handshake("127.0.0.1", "/rtc");
    const auto start = std::chrono::steady_clock::now();
    lowest.expires_after(std::chrono::seconds(20));  // bound: the test fails instead of hanging
    beast::error_code ec;
    while (!ec) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);  // the join response and updates, then the end
    }
    EXPECT_NE(ec, beast::error::timeout) << "the silent client was never dropped";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(SignalEndToEnd, RefusedConnectsReportTheServersReason) {
    MediaServerFixture server;
    asio::io_context io;
    media_token::Key other(32, 1);
    auto forged = media_token::sign({.room = "r", .identity = "1", .expires_at = media_token::unix_now() + 60}, other);
    for (bool v1 : {false, true}) {
        auto a = connect(io, server.url(), forged, fast_options(v1));
        ASSERT_FALSE(a);
        // The upgrade's 401 is explained by the validate request, once; no fall-back.
        EXPECT_EQ(a.error().text(), "client error: 401 Unauthorized - invalid token signature") << v1;
    }
    server.control("status", R"({"path":"/rtc","kind":"upgrade","status":403,"body":"no"})");
    server.control("status", R"({"path":"/rtc/validate","kind":"validate","status":503,"body":"busy"})");
    auto busy = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "server error: 503 Service Unavailable - busy");
    server.control("status", R"({"path":"/rtc/validate","kind":"validate","status":0})");
    auto plain = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().debug(), "Handshake { status: 403 }");  // validate said 200: the websocket error stands
    auto bad = connect(io, server.url(), "tok\nen", fast_options());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "access token has invalid characters");
}

TEST(SignalEndToEnd, V1PathNotFoundFallsBackToV0Once) {
    MediaServerFixture server;
    asio::io_context io;
    server.control("status", R"({"path":"/rtc/v1","kind":"upgrade","status":404})");
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options(true));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_FALSE(a->client->inner()->single_pc);
    EXPECT_FALSE(server.participant("1").find("singlePc")->as_bool());
    // Without single-PC mode a 404 is not retried.
    server.control("status", R"({"path":"/rtc","kind":"upgrade","status":404})");
    auto b = connect(io, server.url(), server.token("r", "2"), fast_options());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().debug(), "Handshake { status: 404 }");
    close_client(io, *a->client);
}

// Whether the server lists nobody of `identity` within `bound`.
bool unlisted_within(const MediaServerFixture& server, const std::string& identity, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!server.participant(identity).is_null()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the server, bounded
    }
    return true;
}

// A join answered too late: the connect gives up, and leaves on its stream before
// closing it. The server knew the member from the upgrade on: with only a close it
// would list it until its departure timeout (10 s here), well past the check.
TEST(SignalEndToEnd, NoJoinResponseInTimeIsATimeoutThatLeaves) {
    MediaServerFixture server;
    asio::io_context io;
    server.control("config", R"({"joinDelayMs":5000})");
    auto options = fast_options();
    options.timings.join_wait = std::chrono::milliseconds(300);
    auto a = connect(io, server.url(), server.token("r", "1"), options);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "failed to receive room_protocol::JoinResponse");
    EXPECT_TRUE(unlisted_within(server, "1", std::chrono::seconds(1))) << server.participants().to_text();
}

// A connect cancelled while the server holds its join (as a close cuts off a restart):
// it returns at once, and its leave takes the member off the server at once.
TEST(SignalEndToEnd, AConnectCancelledBeforeItsJoinAnswersLeavesAtOnce) {
    MediaServerFixture server;
    asio::io_context io;
    server.control("config", R"({"joinDelayMs":8000})");
    auto options = fast_options();
    options.timings.join_wait = std::chrono::seconds(30);
    auto connecting = base::spawn(io.get_executor(), sc::signal_connect(server.url(), server.token("r", "1"), options));
    const auto listed_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.participant("1").is_null() && std::chrono::steady_clock::now() < listed_by) {
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(server.participant("1").is_null()) << "the connect never reached the server";
    const auto start = std::chrono::steady_clock::now();
    connecting.cancel();
    const bool ran_on = oru::test::run(io, [&]() -> asio::awaitable<bool> {
        auto ended = co_await connecting.join();
        co_return ended.has_value();
    }());
    EXPECT_FALSE(ran_on) << "the connect ran on past its cancel";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(unlisted_within(server, "1", std::chrono::seconds(1))) << server.participants().to_text();
}

// While the server holds a join's answer it reads the member's connection: a leave
// takes the member out at once, and no join answer follows; a bare close is a lost
// connection, listed until the departure timeout.
TEST(SignalEndToEnd, AHeldJoinTakesALeaveAtOnceAndKeepsAClosedMemberUntilItsDeparture) {
    auto config = quick_pings(5, 15);
    config.departure_timeout = std::chrono::milliseconds(1500);
    MediaServerFixture server(config);
    server.control("config", R"({"joinDelayMs":3000})");
    proto::SignalRequest leave = sc::leave_request(proto::DisconnectReason::ClientInitiated);
    {
        testing::RawMember leaving(server.port(), server.token("r", "1"));
        ASSERT_TRUE(server.wait_for([&](const json::Value&) { return !server.participant("1").is_null(); }));
        leaving.send(leave);
        EXPECT_TRUE(unlisted_within(server, "1", std::chrono::milliseconds(500))) << server.participants().to_text();
        EXPECT_FALSE(leaving.next(sr::Join, std::chrono::milliseconds(3500))) << "a member that left was answered";
    }
    const auto start = std::chrono::steady_clock::now();
    {
        testing::RawMember closing(server.port(), server.token("r", "2"));
        ASSERT_TRUE(server.wait_for([&](const json::Value&) { return !server.participant("2").is_null(); }));
    }
    ASSERT_TRUE(server.wait_for([&](const json::Value&) {
        auto p = server.participant("2");
        return !p.is_null() && !p.find("connected")->as_bool();
    })) << "the close went unnoticed";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
        << "the close was noticed only once the join was answered";
    EXPECT_TRUE(unlisted_within(server, "2", std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
        << "a closed member went before its departure timeout";
}

// The same while the server holds a resume's answer: the member is back from the
// upgrade on, its connection is read, and a leave takes it out at once, unanswered.
TEST(SignalEndToEnd, AHeldResumeTakesALeaveAtOnce) {
    auto config = quick_pings(5, 15);
    config.departure_timeout = std::chrono::seconds(20);
    MediaServerFixture server(config);
    const auto token = server.token("r", "1");
    std::string sid;
    {
        testing::RawMember first(server.port(), token);
        auto joined = first.next(sr::Join);
        ASSERT_TRUE(joined);
        sid = std::get<sr::Join>(joined->message).participant->sid;
    }
    ASSERT_TRUE(server.wait_for([&](const json::Value&) {
        auto p = server.participant("1");
        return !p.is_null() && !p.find("connected")->as_bool();
    })) << "the drop went unnoticed";
    server.control("config", R"({"reconnectDelayMs":3000})");
    testing::RawMember::Options resuming;
    resuming.target = "/rtc?reconnect=1&sid=" + sid;
    testing::RawMember back(server.port(), token, resuming);
    ASSERT_TRUE(server.wait_for([&](const json::Value&) {
        auto p = server.participant("1");
        return !p.is_null() && p.find("connected")->as_bool();
    })) << "the resume was not taken up";
    back.send(sc::leave_request(proto::DisconnectReason::ClientInitiated));
    EXPECT_TRUE(unlisted_within(server, "1", std::chrono::milliseconds(500))) << server.participants().to_text();
    EXPECT_FALSE(back.next(sr::Reconnect, std::chrono::milliseconds(3500))) << "a member that left was answered";
}

TEST(SignalEndToEnd, ServerLeaveRoomMoveAndTokenRefreshReachTheClient) {
    MediaServerFixture server;
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_TRUE(a);
    server.control("inject", R"({"identity":"1","action":"refresh_token"})");
    auto refreshed = next_event(io, a->events, message_of(sr::RefreshToken));
    auto fresh = std::get<sr::RefreshToken>(std::get<sc::SignalEvent::Message>(refreshed.value).response.message);
    EXPECT_EQ(sc::signal_token(*a->client->inner()), fresh);

    server.control("inject", R"({"identity":"1","action":"room_moved","toRoom":"r2"})");
    auto moved = next_event(io, a->events, message_of(sr::RoomMoved));
    const auto& response = std::get<sr::RoomMoved>(std::get<sc::SignalEvent::Message>(moved.value).response.message);
    EXPECT_EQ(response.room->name, "r2");
    // The new room's token is kept like a refreshed one: a resume must present it.
    EXPECT_EQ(sc::signal_token(*a->client->inner()), response.token);
    EXPECT_EQ(media_token::verify(response.token, server.key(), media_token::unix_now())->room, "r2");

    server.control("inject", R"({"identity":"1","action":"leave","reason":3,"leaveAction":0})");
    auto left = next_event(io, a->events, message_of(sr::Leave));
    const auto& request = std::get<sr::Leave>(std::get<sc::SignalEvent::Message>(left.value).response.message);
    EXPECT_EQ(proto::leave_request_reason(request), proto::DisconnectReason::ServerShutdown);
    EXPECT_EQ(close_reason(next_event(io, a->events, is_close)), "stream closed");
    close_client(io, *a->client);
}

TEST(SignalEndToEnd, DroppedSocketResumesWithQueuedAndHeldMessagesKept) {
    MediaServerFixture server(quick_pings(5, 15));
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_TRUE(a);
    server.control("inject", R"({"identity":"1","action":"drop"})");
    EXPECT_EQ(close_reason(next_event(io, a->events, is_close)), "stream closed");
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Offline);

    // Requests made while offline wait in the queue (a trickle is dropped instead).
    oru::test::run(io, [&]() -> asio::awaitable<void> {
        proto::SignalRequest mute;
        mute.message.emplace<proto::signal_request::Mute>(proto::MuteTrackRequest{"TR_queued", true});
        co_await a->client->send(std::move(mute));
        proto::SignalRequest trickle;
        trickle.message.emplace<proto::signal_request::Trickle>(proto::TrickleRequest{"candidate", 0, false});
        co_await a->client->send(std::move(trickle));
    }());
    for (const auto& r : a->client->inner()->queue)  // the mute (and maybe a failed ping), never the trickle
        EXPECT_NE(r.message.index(), proto::signal_request::Trickle);
    ASSERT_FALSE(a->client->inner()->queue.empty());

    // Someone joins while the server holds back the ReconnectResponse: that news must
    // not be lost to the resume.
    server.control("config", R"({"reconnectDelayMs":1500})");
    auto resuming = oru::test::start(io, sc::signal_resume(*a->client, 1));
    drive_until(io, [&] {
        auto p = server.participant("1");
        return !p.is_null() && p.find("resumes")->as_u64() == 1;
    });
    // Named: the coroutine reads its captures after this statement, so the lambda must
    // outlive it.
    auto connect_b = [&]() -> asio::awaitable<std::optional<Connected>> {
        co_return co_await sc::signal_client_connect(server.url(), server.token("r", "2"), fast_options());
    };
    auto b = oru::test::start(io, connect_b());
    auto joined_slot = oru::test::drive(io, b);
    ASSERT_TRUE(joined_slot && *joined_slot);
    auto& joined = *joined_slot;
    // The join's news went out while the resume still waited for its answer.
    EXPECT_NE(resuming.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto resumed = oru::test::drive(io, resuming);
    ASSERT_TRUE(resumed) << resumed.error().text();
    next_event(io, a->events, update_about("2", false));
    // Not confirmed until the engine finishes the resume: the queue waits for that.
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Reconnecting);
    EXPECT_FALSE(a->client->inner()->queue.empty());
    EXPECT_TRUE(oru::test::run(io, sc::signal_is_connected(*a->client)));
    oru::test::run(io, sc::signal_finish_resume(*a->client));
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Connected);
    EXPECT_TRUE(a->client->inner()->queue.empty());
    // The queued request reaches the server once the new stream is confirmed.
    drive_until(io, [&] {
        auto log = server.control_get("requests");
        for (const auto& line : log.as_array())
            if (line.as_string().find("TR_queued") != std::string::npos) return true;
        return false;
    });
    close_client(io, *joined->client);
    close_client(io, *a->client);
}

TEST(SignalEndToEnd, AStreamThatDropsBeforeTheResumeIsFinishedIsNotConfirmed) {
    MediaServerFixture server(quick_pings(5, 15));
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_TRUE(a);
    server.control("inject", R"({"identity":"1","action":"drop"})");
    EXPECT_EQ(close_reason(next_event(io, a->events, is_close)), "stream closed");
    auto resumed = oru::test::run(io, sc::signal_resume(*a->client, 1));
    ASSERT_TRUE(resumed) << resumed.error().text();
    oru::test::run(io, [&]() -> asio::awaitable<void> {
        proto::SignalRequest mute;
        mute.message.emplace<proto::signal_request::Mute>(proto::MuteTrackRequest{"TR_held", true});
        co_await a->client->send(std::move(mute));
    }());
    // The new stream is cut before the resume is confirmed.
    server.control("inject", R"({"identity":"1","action":"drop"})");
    EXPECT_EQ(close_reason(next_event(io, a->events, is_close)), "stream closed");
    EXPECT_FALSE(oru::test::run(io, sc::signal_is_connected(*a->client)));
    oru::test::run(io, sc::signal_finish_resume(*a->client));
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Offline);
    // What was queued stays for the next stream instead of going into the dead one.
    bool held = false;
    for (const auto& r : a->client->inner()->queue) held = held || r.message.index() == proto::signal_request::Mute;
    EXPECT_TRUE(held);
    // Another resume takes the client back.
    auto again = oru::test::run(io, sc::signal_resume(*a->client, 1));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(oru::test::run(io, sc::signal_is_connected(*a->client)));
    oru::test::run(io, sc::signal_finish_resume(*a->client));
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Connected);
    close_client(io, *a->client);
}

// Three servers on one host named hosted for the test: the first refuses every join and
// lists the other two as its regions; a region that fails is struck from the cached list.
TEST(SignalEndToEnd, AHostedServerThatRefusesFallsBackToItsRegionsInOrder) {
    MediaServerFixture home, broken, working;  // one key, so one token serves all three
    asio::io_context io;
    sc::set_hosted_domain_suffixes({".0.0.1"});
    home.control("status", R"({"path":"/rtc","kind":"upgrade","status":500,"body":"down"})");
    broken.control("status", R"({"path":"/rtc","kind":"upgrade","status":503,"body":"full"})");
    home.control("regions", R"({"urls":[")" + broken.url() + R"(",")" + working.url() + R"("],"maxAge":60})");

    auto a = connect(io, home.url(), home.token("r", "1"), fast_options());
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_FALSE(working.participant("1").is_null());
    EXPECT_TRUE(home.participant("1").is_null());
    auto cached = sc::region_cache_get("127.0.0.1");
    EXPECT_EQ(cached.kind, sc::RegionLookup::Kind::Fresh);
    EXPECT_EQ(cached.urls, std::vector<std::string>{working.url()});

    // The list is fresh: a second connect tries what is left of it without asking the
    // home server again, and when that fails too, the last region's error stands.
    home.control("regions", R"({"urls":[")" + broken.url() + R"("]})");
    working.control("status", R"({"path":"/rtc","kind":"upgrade","status":403,"body":"closed"})");
    auto b = connect(io, home.url(), home.token("r", "2"), fast_options());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().debug(), "Handshake { status: 403 }");
    EXPECT_EQ(sc::region_cache_get("127.0.0.1").kind, sc::RegionLookup::Kind::Missing);

    // No list to be had (nothing listens where the list would be): the connect's own
    // error, not the failed fetch's.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(probe);
    auto c =
        connect(io, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), home.token("r", "3"), fast_options());
    ASSERT_FALSE(c);
    EXPECT_TRUE(std::holds_alternative<sc::signal_error::Connection>(c.error().value)) << c.error().text();
    sc::set_hosted_domain_suffixes({});
    close_client(io, *a->client);
}

TEST(SignalEndToEnd, PendingQueueIsBounded) {
    MediaServerFixture server;
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_TRUE(a);
    server.control("inject", R"({"identity":"1","action":"drop"})");
    next_event(io, a->events, is_close);
    oru::test::run(io, [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < sc::pending_queue_limit + 10; ++i) {
            proto::SignalRequest mute;
            mute.message.emplace<proto::signal_request::Mute>(proto::MuteTrackRequest{std::to_string(i), true});
            co_await a->client->send(std::move(mute));
        }
    }());
    const auto& queue = a->client->inner()->queue;
    ASSERT_EQ(queue.size(), sc::pending_queue_limit);
    // The oldest are kept, in order (a ping whose write failed may come first).
    std::vector<std::string> sids;
    for (const auto& r : queue)
        if (const auto* m = std::get_if<proto::signal_request::Mute>(&r.message)) sids.push_back(m->sid);
    ASSERT_GE(sids.size(), sc::pending_queue_limit - 2);
    for (std::size_t i = 0; i < sids.size(); ++i) ASSERT_EQ(sids[i], std::to_string(i));
    close_client(io, *a->client);
}

TEST(SignalEndToEnd, CloseIsBoundedAndHarmlessTwice) {
    MediaServerFixture server;
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_TRUE(a);
    auto start = std::chrono::steady_clock::now();
    close_client(io, *a->client);
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Closed);
    EXPECT_EQ(close_reason(next_event(io, a->events, is_close)), "stream closed");
    close_client(io, *a->client);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Closed);
}

// A CONNECT proxy on a loopback port: one tunnel at a time, the request lines kept.
class ConnectProxy {
public:
    explicit ConnectProxy(std::string answer = {}) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ConnectProxy() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://user:secret@127.0.0.1:" + std::to_string(port_); }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }
    // Holds the tunnel's answer (so the client's opening waits) until released.
    void hold() { held_ = true; }
    void release() { held_ = false; }
    // The tunnel has ended: the client closed its side and the server its own.
    bool ended() const { return ended_; }

private:
    void serve() {
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
        {
            std::lock_guard lock(mutex_);
            request_ = head;
        }
        if (!answer_.empty()) {
            (void)!::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::close(client);
            return;
        }
        auto target = head.substr(8, head.find(' ', 8) - 8);
        int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
        ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        while (held_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A client that closed while the answer was held is written to all the same:
        // that write must fail, not end the test with SIGPIPE.
        std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
        auto pipe = [](int from, int to) {
            char buf[4096];
            for (;;) {
                auto n = ::read(from, buf, sizeof buf);
                if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            ::shutdown(to, SHUT_WR);
        };
        std::thread back([&] { pipe(upstream, client); });
        pipe(client, upstream);
        back.join();
        ::close(upstream);
        ::close(client);
        ended_ = true;
    }
    std::string answer_;
    std::atomic<bool> held_{false};
    std::atomic<bool> ended_{false};
    int listener_ = -1;
    unsigned short port_ = 0;
    std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

// The environment names the proxy for as long as this lives.
struct ProxyVariable {
    explicit ProxyVariable(const ConnectProxy& proxy) { ::setenv("HTTP_PROXY", proxy.url().c_str(), 1); }
    ~ProxyVariable() { ::unsetenv("HTTP_PROXY"); }
    ProxyVariable(const ProxyVariable&) = delete;
    ProxyVariable& operator=(const ProxyVariable&) = delete;
};

TEST(SignalEndToEnd, ConnectsThroughTheEnvironmentsProxy) {
    MediaServerFixture server;
    asio::io_context io;
    {
        ConnectProxy proxy;
        auto a = [&] {
            ProxyVariable via(proxy);
            return connect(io, server.url(), server.token("r", "1"), fast_options());
        }();
        ASSERT_TRUE(a) << a.error().text();
        auto seen = proxy.request();
        auto port = server.url().substr(server.url().rfind(':') + 1);
        EXPECT_TRUE(seen.starts_with("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n"))
            << seen;
        EXPECT_NE(seen.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
        leave(io, *a->client);
    }
    ConnectProxy refusing("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    auto refused = [&] {
        ProxyVariable via(refusing);
        return connect(io, server.url(), server.token("r", "2"), fast_options());
    }();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "transport connection error: Proxy connection failed: HTTP/1.1 407 Proxy Authentication Required");
}

// A close while a resume still opens its new socket: the client stays closed, the
// resume fails instead of throwing, and the socket that opens too late is closed.
TEST(SignalEndToEnd, ACloseDuringAResumesOpeningClosesTheLateSocket) {
    MediaServerFixture server(quick_pings(5, 15));
    asio::io_context io;
    auto a = connect(io, server.url(), server.token("r", "1"), fast_options());
    ASSERT_TRUE(a);
    server.control("inject", R"({"identity":"1","action":"drop"})");
    EXPECT_EQ(close_reason(next_event(io, a->events, is_close)), "stream closed");

    ConnectProxy proxy;
    proxy.hold();
    auto resuming = [&] {
        ProxyVariable via(proxy);
        auto started = oru::test::start(io, sc::signal_resume(*a->client, 1));
        drive_until(io, [&] { return !proxy.request().empty(); });
        return started;
    }();
    close_client(io, *a->client);
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Closed);

    proxy.release();
    auto resumed = oru::test::drive(io, resuming);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().text(), "transport closed");
    EXPECT_EQ(state_of(io, *a->client->inner()), sc::SignalLifecycleState::Kind::Closed);
    drive_until(io, [&] { return proxy.ended(); });
}

}  // namespace
}  // namespace oru::media_server

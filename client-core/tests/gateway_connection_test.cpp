// One gateway connection attempt, driven by scripted frames on a manual clock.

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "oru/base/clock.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/gateway/connection.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/gateway/dispatch.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/document.hpp"

#include "../../room-client/rtc_engine/tests/log_capture.hpp"

namespace gw = oru::client_core::gateway;
namespace m = oru::model;
namespace json = oru::json;
using namespace std::chrono_literals;
using m::Snowflake;

namespace {

std::string user_json(std::uint64_t id) {
    m::User u;
    u.id = Snowflake{id};
    u.username = "u" + std::to_string(id);
    return json::to_text(u);
}

std::string ready_frame(std::string_view session, std::vector<std::uint64_t> guilds = {}) {
    std::string list;
    for (auto g : guilds) {
        m::Guild guild;
        guild.id = Snowflake{g};
        guild.name = "g";
        guild.owner_id = Snowflake{1};
        if (!list.empty()) list += ",";
        list += json::to_text(guild);
    }
    return fmt::format(R"({{"op":"ready","d":{{"sessionId":"{}","user":{},"guilds":[{}]}}}})", session, user_json(1),
                       list);
}

std::string dispatch_frame(std::uint64_t seq, const m::Event& event) {
    return fmt::format(R"({{"op":"dispatch","d":{{"seq":{},"event":{}}}}})", seq, json::to_text(event));
}

m::Event typing(std::uint64_t channel) {
    return m::make_event<m::EventKind::typingStart>(m::TypingStart{Snowflake{channel}, Snowflake{2}});
}

m::Event guild_create(std::uint64_t id, std::uint64_t presence_version = 0) {
    m::GuildSnapshot s;
    s.guild.id = Snowflake{id};
    s.guild.name = "g";
    s.guild.owner_id = Snowflake{1};
    s.presence_version = presence_version;
    return m::make_event<m::EventKind::guildCreate>(std::move(s));
}

template <class A>
std::vector<A> all(const gw::Step& step) {
    std::vector<A> out;
    for (const auto& a : step.actions)
        if (const auto* x = std::get_if<A>(&a)) out.push_back(*x);
    return out;
}

std::vector<std::string> sent(const gw::Step& step) {
    std::vector<std::string> out;
    for (const auto& s : all<gw::SendFrame>(step)) out.push_back(s.text);
    return out;
}

struct ConnectionFixture : ::testing::Test {
    oru::base::ManualClock clock{1'700'000'000'000};
    gw::SessionState state;
    double random_value = 0.5;
    gw::Connection conn{state, clock, gw::Timings{}, [this] { return random_value; }};

    ConnectionFixture() { state.token = "secret-token"; }

    gw::Step hello(std::uint64_t interval_ms = 1000) {
        conn.begin();
        return conn.on_first_text(fmt::format(R"({{"op":"hello","d":{{"heartbeatIntervalMs":{}}}}})", interval_ms));
    }
    // Hello, then a ready without guilds, installed.
    void connected(std::string_view session = "session-abcdef") {
        (void)hello();
        auto step = conn.on_text(ready_frame(session));
        ASSERT_EQ(all<gw::CompleteReady>(step).size(), 1u);
        conn.ready_installed();
    }
    // The session that came up has lasted long enough to count as healthy.
    void settle() { clock.advance(gw::Timings{}.settle_time); }
};

}  // namespace

TEST_F(ConnectionFixture, HelloWithoutSessionIdentifiesAndStartsTheBeatWithinTheFirstInterval) {
    state.idle = true;
    state.client_info = m::ClientInfo{m::Platform::linux, "1.2", m::DeviceForm::laptop, std::nullopt};
    random_value = 0.25;
    const auto start = clock.now();
    auto step = hello(2000);
    ASSERT_EQ(sent(step).size(), 1u);  // presence is not live yet: no presence update
    EXPECT_EQ(
        sent(step)[0],
        R"({"op":"identify","d":{"token":"secret-token","idle":true,"client":{"os":"linux","version":"1.2","form":"laptop"}}})");
    EXPECT_FALSE(step.end);
    EXPECT_EQ(conn.next_beat(), start + 500ms);
    ASSERT_TRUE(state.ready_deadline);
    EXPECT_EQ(*state.ready_deadline, start + 30s);
}

TEST_F(ConnectionFixture, HelloWithSessionResumesFromTheLastSequence) {
    state.session_id = "sess-1";
    state.last_sequence = 42;
    auto step = hello();
    ASSERT_EQ(sent(step).size(), 1u);
    EXPECT_EQ(sent(step)[0], R"({"op":"resume","d":{"token":"secret-token","sessionId":"sess-1","lastSeq":42}})");
}

// The hello's interval is kept within one millisecond and a minute: a zero would make
// a busy loop of beats, and a huge one (or one past what a duration holds) would never
// notice a dead server.
TEST_F(ConnectionFixture, TheHellosIntervalIsKeptWithinAMillisecondAndAMinute) {
    struct Case {
        std::uint64_t announced_ms;
        std::chrono::milliseconds kept;
    };
    for (const auto& c : {Case{0, 1ms}, Case{41'250, 41'250ms}, Case{60'000, 60'000ms}, Case{60'001, 60'000ms},
                          Case{2'147'483'647, 60'000ms}, Case{18'446'744'073'709'551'615ULL, 60'000ms}}) {
        SCOPED_TRACE(c.announced_ms);
        const auto start = clock.now();
        (void)hello(c.announced_ms);
        EXPECT_EQ(conn.interval(), c.kept);
        EXPECT_GE(conn.next_beat(), start);
        EXPECT_LT(conn.next_beat(), start + c.kept);
    }
}

// A hello whose interval is no count of milliseconds is no hello: nothing is sent on
// it (no identify with the token, no beat at a made-up pace), and the attempt waits for
// a real one within the hello's time limit.
TEST_F(ConnectionFixture, AHelloWithoutACountForItsIntervalIsNotTakenAsHello) {
    for (const std::string interval : {"-1", "-60000", "1.5", "1e30", R"("1000")", "null", "18446744073709551616"}) {
        SCOPED_TRACE(interval);
        conn.begin();
        auto step = conn.on_first_text(fmt::format(R"({{"op":"hello","d":{{"heartbeatIntervalMs":{}}}}})", interval));
        EXPECT_FALSE(step.end);
        EXPECT_TRUE(step.actions.empty());
        EXPECT_FALSE(conn.in_main_loop());
    }
    auto missing = conn.on_first_text(R"({"op":"hello","d":{}})");
    EXPECT_TRUE(missing.actions.empty());
    EXPECT_FALSE(conn.in_main_loop());
}

TEST_F(ConnectionFixture, FirstFrameOtherThanHelloRetriesAndUndecodableTextKeepsWaiting) {
    conn.begin();
    auto waiting = conn.on_first_text("not json");
    EXPECT_FALSE(waiting.end);
    EXPECT_FALSE(conn.in_main_loop());
    auto step = conn.on_first_text(R"({"op":"heartbeatAck"})");
    ASSERT_TRUE(step.end);
    EXPECT_EQ(*step.end, gw::ConnectionEnd(gw::EndRetry{}));
}

// A server whose first frame is another than hello, here a ready of megabytes, meets the
// client again at every reconnect: one short line for all of them, the frame only begun
// in it, and the count of the others written after.
TEST_F(ConnectionFixture, ALongFirstFrameOtherThanHelloWritesOneShortLineForAllAttempts) {
    std::vector<std::uint64_t> guilds;
    for (std::uint64_t i = 0; i < 20'000; ++i) guilds.push_back(i + 10);
    const auto frame = ready_frame("s1", guilds);
    ASSERT_GT(frame.size(), 1'000'000u);
    oru::base::reset_log_limits();
    oru::room::rtc_engine::LogCapture lines("client_core::gateway");
    constexpr int attempts = 5;
    for (int i = 0; i < attempts; ++i) {
        conn.begin();
        auto step = conn.on_first_text(frame);
        ASSERT_TRUE(step.end);
        EXPECT_EQ(*step.end, gw::ConnectionEnd(gw::EndRetry{}));
    }
    oru::base::write_held_back_counts(true);
    const auto text = lines.text();
    EXPECT_EQ(lines.count("warning gateway: expected hello, got Ready {"), 1u) << text.substr(0, 500);
    EXPECT_EQ(lines.count(fmt::format("{} more like this not logged since: gateway: expected hello", attempts - 1)), 1u)
        << text.substr(0, 1000);
    EXPECT_LT(text.size(), 1000u) << text.substr(0, 1000);
}

// An undecodable frame is logged with the reader's fault, which quotes what the server
// sent: in the log it stays on its one line, drives no terminal, and does not hold the
// token the server echoes.
TEST_F(ConnectionFixture, AnUndecodableFramesFaultIsLoggedOnOneLineWithoutTheToken) {
    (void)hello();
    oru::room::rtc_engine::LogCapture lines("client_core::gateway");
    (void)conn.on_text(R"({"op":"x\n2027-01-04T00:00:00Z INFO forged \u001b[2J secret-token"})");
    const auto text = lines.text();
    ASSERT_EQ(lines.count("gateway: ignoring undecodable frame: "), 1u) << text;
    EXPECT_NE(text.find("forged"), std::string::npos) << text;  // the fault is written, made safe
    EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// The reader's fault quotes the server's string escaped: the line shows it escaped once.
TEST_F(ConnectionFixture, AnUndecodableFramesQuotedStringIsEscapedOnce) {
    (void)hello();
    oru::room::rtc_engine::LogCapture lines("client_core::gateway");
    (void)conn.on_text(R"({"op":"dispatch","d":{"seq":"q\"b\\ secret-token\n","event":{}}})");
    const auto text = lines.text();
    ASSERT_EQ(lines.count("gateway: ignoring undecodable frame: "), 1u) << text;
    EXPECT_NE(text.find(R"(string "q\"b\\ <redacted>\n")"), std::string::npos) << text;
}

// What the server sends into the lines of a connection's end (a close's reason, a read
// fault that quotes it, the same unreadable frame after a resume): each line holds it
// on its one line, drives no terminal, hides no reordering and does not hold the token.
TEST_F(ConnectionFixture, AServersTextInTheLinesOfAnEndIsLoggedSafely) {
    const std::string hostile = "x\nFORGED \x1b[2J \u2028\u202e secret-token";
    struct Case {
        const char* line;
        std::function<void(gw::Connection&)> act;
    } cases[] = {
        {"gateway: closed by server: ", [&](gw::Connection& c) { (void)c.on_close(4004, hostile); }},
        {"gateway: connection lost: ", [&](gw::Connection& c) { (void)c.on_read_failure(hostile); }},
        {"gateway: the server sent the same unreadable frame again after resuming, identifying afresh: ",
         [&](gw::Connection& c) {
             (void)c.on_unreadable_frame(hostile);
             (void)c.on_unreadable_frame(hostile);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        gw::SessionState session;
        session.token = "secret-token";
        session.session_id = "s1";
        gw::Connection attempt{session, clock, gw::Timings{}, [] { return 0.0; }};
        attempt.begin();
        (void)attempt.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":1000}})");
        oru::test::LogCapture lines("client_core::gateway", std::nullopt, oru::test::LogCapture::Form::message);
        c.act(attempt);
        const auto text = lines.text();
        ASSERT_EQ(lines.count(c.line), 1u) << text;
        EXPECT_EQ(text.find("\nFORGED"), std::string::npos) << text;
        EXPECT_NE(text.find("FORGED"), std::string::npos) << text;  // written, made safe
        EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find("\u2028"), std::string::npos) << text;
        EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
    }
}

// The two lines that show a frame's debug form (a first frame other than hello, a close)
// hide the session's token wherever the server put it, escape what would hide or reorder
// the rest, and show a backslash of the server's text as the form's two, not four.
TEST_F(ConnectionFixture, TheLinesOfAFramesFormHideTheTokenAndEscapeOnce) {
    struct Case {
        const char* what;
        std::function<void(gw::Connection&)> act;
        std::string line;
    } cases[] = {
        {"a first frame other than hello",
         [](gw::Connection& c) {
             c.begin();
             (void)c.on_first_text(
                 R"({"op":"dispatch","d":{"seq":6,"event":{"t":"secret-token\u202e\u0085\\n","d":{}}}})");
         },
         R"(gateway: expected hello, got Dispatch { seq: 6, event: Unknown { event_type: "<redacted>\u{202e}\u{85}\\n" } })"},
        {"a close", [](gw::Connection& c) { (void)c.on_close(4000, "a\\b secret-token\\n\u2028"); },
         R"(gateway: closed by server: Some(CloseFrame { code: 4000, reason: "a\\b <redacted>\\n\u{2028}" }))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        oru::base::reset_log_limits();
        oru::test::LogCapture lines("client_core::gateway", std::nullopt, oru::test::LogCapture::Form::message);
        c.act(conn);
        EXPECT_EQ(lines.text(), c.line + "\n");
    }
}

// A frame nested far past the reader's depth, wherever the nesting sits, is one
// undecodable frame: read without a deep recursion, and the connection goes on.
TEST_F(ConnectionFixture, AFrameNestedFarPastTheReadersDepthIsIgnored) {
    (void)hello();
    const std::string deep(200000, '[');
    for (const std::string& frame :
         {R"({"op":"dispatch","s":1,"t":"messageCreate","d":)" + deep,
          R"({"op":"dispatch","s":1,"t":"someNewEvent","d":)" + deep, R"({"op":"heartbeatAck","x":)" + deep,
          R"({"op":"dispatch","s":1,"t":"typingStart","d":{"extra":)" + deep}) {
        SCOPED_TRACE(frame.substr(0, 60));
        const auto before = state.undecodable_frames;
        auto step = conn.on_text(frame);
        EXPECT_FALSE(step.end);
        EXPECT_EQ(state.undecodable_frames, before + 1);
        EXPECT_EQ(state.last_sequence, 0u);
    }
}

TEST_F(ConnectionFixture, UnacknowledgedHeartbeatRetriesOnTheNextTick) {
    random_value = 0;
    (void)hello(1000);
    auto first = conn.on_timer();
    ASSERT_EQ(sent(first), std::vector<std::string>{R"({"op":"heartbeat","d":{"lastSeq":0}})"});
    // A failed send of a tick's heartbeat before the session came up backs off.
    EXPECT_EQ(all<gw::SendFrame>(first)[0].on_failure, gw::ConnectionEnd(gw::EndRetry{}));
    clock.advance(1000ms);
    auto second = conn.on_timer();
    ASSERT_TRUE(second.end);
    EXPECT_EQ(*second.end, gw::ConnectionEnd(gw::EndRetry{}));
    EXPECT_EQ(all<gw::RefreshRest>(second).size(), 1u);
}

TEST_F(ConnectionFixture, AcknowledgementReportsTheRoundTripInWholeMilliseconds) {
    random_value = 0;
    (void)hello(1000);
    (void)conn.on_timer();
    clock.advance(12700us);
    auto ack = conn.on_text(R"({"op":"heartbeatAck"})");
    ASSERT_EQ(all<gw::RecordLatency>(ack).size(), 1u);
    EXPECT_EQ(all<gw::RecordLatency>(ack)[0].round_trip_ms, 12u);
    // A second acknowledgement without a heartbeat outstanding reports nothing.
    EXPECT_TRUE(conn.on_text(R"({"op":"heartbeatAck"})").actions.empty());
    clock.advance(1000ms);
    auto next = conn.on_timer();
    EXPECT_FALSE(next.end);
    EXPECT_EQ(sent(next).size(), 1u);
}

TEST_F(ConnectionFixture, LateTickAfterSuspensionChecksTheConnectionInsteadOfGivingUp) {
    random_value = 0;
    (void)hello(60'000);
    (void)conn.on_timer();        // outstanding heartbeat
    clock.advance(60s + 5001ms);  // the tick comes more than 5 s late
    auto step = conn.on_timer();
    EXPECT_FALSE(step.end);
    EXPECT_EQ(sent(step).size(), 1u);
    ASSERT_TRUE(conn.check_deadline());
    EXPECT_EQ(*conn.check_deadline(), clock.now() + 5s);
    clock.advance(5s);
    auto check = conn.on_timer();
    ASSERT_TRUE(check.end);
    EXPECT_EQ(*check.end, gw::ConnectionEnd(gw::EndReconnectNow{}));
}

TEST_F(ConnectionFixture, WallClockJumpCountsAsSuspensionAndAnAckClearsTheCheck) {
    random_value = 0;
    (void)hello(1000);
    (void)conn.on_timer();
    clock.advance(1000ms);
    clock.set_unix_millis(clock.unix_millis() + 600'000);  // the wall clock ran on while asleep
    auto step = conn.on_timer();
    EXPECT_FALSE(step.end);
    ASSERT_TRUE(conn.check_deadline());
    (void)conn.on_text(R"({"op":"heartbeatAck"})");
    EXPECT_FALSE(conn.check_deadline());
}

TEST(GatewaySleep, WallClockExactlyFiveSecondsAheadIsNotSleep) {
    const gw::TimePoint t0{};
    EXPECT_FALSE(gw::slept_between(0, t0, 10'000, t0 + 5s));
    EXPECT_FALSE(gw::slept_between(0, t0, 5'000, t0));
    EXPECT_TRUE(gw::slept_between(0, t0, 5'001, t0));
    EXPECT_FALSE(gw::slept_between(10'000, t0, 0, t0 + 1s));  // a clock going back never counts
}

TEST_F(ConnectionFixture, ServerRequestedHeartbeatCarriesTheSequenceOnceThereIsASession) {
    (void)hello();
    auto before = conn.on_text(R"({"op":"heartbeat","d":{"lastSeq":0}})");
    EXPECT_EQ(sent(before), std::vector<std::string>{R"({"op":"heartbeat","d":{"lastSeq":0}})"});
    EXPECT_EQ(all<gw::SendFrame>(before)[0].on_failure, gw::ConnectionEnd(gw::EndRetry{}));
    (void)conn.on_text(ready_frame("s-1"));
    (void)conn.on_text(dispatch_frame(7, typing(1)));
    auto after = conn.on_text(R"({"op":"heartbeat","d":{"lastSeq":0}})");
    EXPECT_EQ(sent(after), std::vector<std::string>{R"({"op":"heartbeat","d":{"lastSeq":7}})"});
}

TEST_F(ConnectionFixture, SequenceRuleDropsRepeatsAndOlderDispatchesOnceASessionExists) {
    (void)hello();
    // Before the ready there is no session: nothing is compared or stored.
    EXPECT_EQ(all<gw::ApplyEvent>(conn.on_text(dispatch_frame(9, typing(1)))).size(), 1u);
    EXPECT_EQ(all<gw::ApplyEvent>(conn.on_text(dispatch_frame(3, typing(1)))).size(), 1u);
    EXPECT_EQ(state.last_sequence, 0u);
    (void)conn.on_text(ready_frame("s-1"));
    EXPECT_EQ(state.session_id, "s-1");
    struct Case {
        std::uint64_t seq;
        bool applied;
    };
    for (auto [seq, applied] : {Case{1, true}, Case{2, true}, Case{2, false}, Case{1, false}, Case{5, true}}) {
        auto step = conn.on_text(dispatch_frame(seq, typing(seq)));
        EXPECT_EQ(all<gw::ApplyEvent>(step).size(), applied ? 1u : 0u) << "seq " << seq;
    }
    EXPECT_EQ(state.last_sequence, 5u);
}

// A carried-out step given back lends its storage to the next one, never its actions.
TEST_F(ConnectionFixture, AReusedStepCarriesOnlyTheNextTextsActions) {
    connected();
    auto first = conn.on_text(dispatch_frame(1, typing(1)));
    ASSERT_EQ(all<gw::ApplyEvent>(first).size(), 1u);
    conn.reuse(std::move(first));
    auto beat = conn.on_text(R"({"op":"heartbeat","d":{"lastSeq":0}})");
    EXPECT_EQ(beat.actions.size(), 1u);
    EXPECT_TRUE(all<gw::ApplyEvent>(beat).empty());
    conn.reuse(std::move(beat));
    // A text with no action has none, whatever was lent.
    EXPECT_TRUE(conn.on_text(dispatch_frame(1, typing(1))).actions.empty());
    auto next = conn.on_text(dispatch_frame(2, typing(7)));
    const auto applied = all<gw::ApplyEvent>(next);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(std::get<static_cast<std::size_t>(m::EventKind::typingStart)>(applied[0].event).channel_id, Snowflake{7});
}

// A dispatch whose named event does not read is an undecodable frame: its sequence
// number is not taken, so the same number sent again (as after a resume) is applied.
TEST_F(ConnectionFixture, UndecodableEventIsCountedAndItsSequenceNotTaken) {
    connected();
    ASSERT_EQ(all<gw::ApplyEvent>(conn.on_text(dispatch_frame(3, typing(1)))).size(), 1u);
    auto step = conn.on_text(R"({"op":"dispatch","d":{"seq":4,"event":{"t":"typingStart","d":{"channelId":5}}}})");
    EXPECT_TRUE(step.actions.empty());
    EXPECT_FALSE(step.end);
    EXPECT_EQ(state.last_sequence, 3u);
    EXPECT_EQ(state.undecodable_frames, 1u);
    EXPECT_EQ(all<gw::ApplyEvent>(conn.on_text(dispatch_frame(4, typing(2)))).size(), 1u);
    EXPECT_EQ(state.last_sequence, 4u);
    // An unknown event name is not an error: it is passed on (and dropped there), and
    // its sequence number counts.
    auto unknown = conn.on_text(R"({"op":"dispatch","d":{"seq":5,"event":{"t":"somethingNew","d":[1]}}})");
    EXPECT_EQ(all<gw::ApplyEvent>(unknown).size(), 1u);
    EXPECT_EQ(state.last_sequence, 5u);
    EXPECT_EQ(state.undecodable_frames, 1u);
    // A frame that is not JSON at all is counted too and never ends the attempt.
    auto bad = conn.on_text("{");
    EXPECT_FALSE(bad.end);
    EXPECT_EQ(state.undecodable_frames, 2u);
}

TEST_F(ConnectionFixture, ReadyWaitsForItsGuildsThenAppliesBufferedEventsInOrder) {
    (void)hello();
    state.backoff.attempts = 4;
    EXPECT_TRUE(conn.on_text(ready_frame("s", {10, 11, 12})).actions.empty());
    EXPECT_TRUE(conn.on_text(dispatch_frame(1, guild_create(11))).actions.empty());
    EXPECT_TRUE(conn.on_text(dispatch_frame(2, typing(100))).actions.empty());
    EXPECT_TRUE(conn.on_text(dispatch_frame(3, guild_create(99))).actions.empty());  // not in the ready
    EXPECT_TRUE(conn.on_text(dispatch_frame(4, guild_create(10))).actions.empty());
    EXPECT_TRUE(conn.on_text(dispatch_frame(5, typing(101))).actions.empty());
    auto done = conn.on_text(dispatch_frame(6, guild_create(12)));
    ASSERT_EQ(all<gw::CompleteReady>(done).size(), 1u);
    const auto ready = all<gw::CompleteReady>(done)[0].ready;
    EXPECT_TRUE(ready.missing_ids().empty());
    std::vector<std::uint64_t> order;
    for (const auto& s : ready.ordered_snapshots()) order.push_back(s.guild.id.value);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 11, 12, 99}));
    ASSERT_EQ(ready.buffered.size(), 2u);
    EXPECT_EQ(std::get<m::TypingStart>(ready.buffered[0]).channel_id, Snowflake{100});
    EXPECT_EQ(std::get<m::TypingStart>(ready.buffered[1]).channel_id, Snowflake{101});
    EXPECT_FALSE(state.ready_deadline);
    EXPECT_EQ(state.backoff.attempts, 4u);  // the back-off starts over once the ready is in and lasted
    conn.ready_installed();
    EXPECT_EQ(state.backoff.attempts, 4u);
    settle();
    (void)conn.on_timer();
    EXPECT_EQ(state.backoff.attempts, 0u);
    // Later dispatches are applied directly.
    EXPECT_EQ(all<gw::ApplyEvent>(conn.on_text(dispatch_frame(7, typing(1)))).size(), 1u);
}

TEST_F(ConnectionFixture, ReadyWhoseGuildsDoNotArriveCompletesAtTheDeadlineWithTheMissingOnes) {
    (void)hello();
    (void)conn.on_text(ready_frame("s", {10, 11, 12}));
    (void)conn.on_text(dispatch_frame(1, guild_create(11)));
    clock.advance(9999ms);
    EXPECT_TRUE(all<gw::CompleteReady>(conn.on_timer()).empty());
    clock.advance(1ms);
    gw::Step step;
    // Heartbeat ticks may come first; the fetch of the missing ones starts among the deadlines.
    for (int i = 0; i < 4 && all<gw::FetchSnapshots>(step).empty(); ++i) step = conn.on_timer();
    ASSERT_EQ(all<gw::FetchSnapshots>(step).size(), 1u);
    EXPECT_TRUE(all<gw::CompleteReady>(step).empty());
    EXPECT_EQ(all<gw::FetchSnapshots>(step)[0].ids, (std::vector<Snowflake>{Snowflake{10}, Snowflake{12}}));
    EXPECT_FALSE(conn.pending_ready());
}

// While a ready's missing snapshots are fetched the connection goes on beating and
// reading acknowledgements; the dispatches that come meanwhile wait, in arrival order,
// and are handed over with the ready once its snapshots are in.
TEST_F(ConnectionFixture, DispatchesDuringTheFetchesWaitForTheReadyWhileTheBeatGoesOn) {
    random_value = 0;
    (void)hello(1000);
    state.backoff.attempts = 3;
    (void)conn.on_text(ready_frame("s", {10, 11}));
    (void)conn.on_text(dispatch_frame(1, guild_create(11)));
    clock.advance(10s);
    gw::Step started;
    for (int i = 0; i < 4 && all<gw::FetchSnapshots>(started).empty(); ++i) started = conn.on_timer();
    const auto fetch = all<gw::FetchSnapshots>(started);
    ASSERT_EQ(fetch.size(), 1u);
    EXPECT_EQ(fetch[0].ids, (std::vector<Snowflake>{Snowflake{10}}));
    (void)conn.on_text(R"({"op":"heartbeatAck"})");  // for the beat that fell due meanwhile
    EXPECT_FALSE(state.ready_deadline);              // the ready came: no "no ready in time" during the fetches
    EXPECT_EQ(state.backoff.attempts, 3u);           // a close during the fetches still backs off

    EXPECT_TRUE(conn.on_text(dispatch_frame(2, typing(100))).actions.empty());
    // The beat and its acknowledgement, twice over: no "not acknowledged".
    for (int beat = 0; beat < 2; ++beat) {
        clock.advance(1s);
        auto tick = conn.on_timer();
        EXPECT_FALSE(tick.end);
        ASSERT_EQ(sent(tick).size(), 1u);
        EXPECT_NE(sent(tick)[0].find(R"("op":"heartbeat")"), std::string::npos);
        EXPECT_EQ(all<gw::RecordLatency>(conn.on_text(R"({"op":"heartbeatAck"})")).size(), 1u);
    }
    EXPECT_TRUE(conn.on_text(dispatch_frame(3, guild_create(10))).actions.empty());
    EXPECT_TRUE(conn.on_text(dispatch_frame(4, typing(101))).actions.empty());
    EXPECT_EQ(state.last_sequence, 4u);

    // A result of another round changes nothing.
    EXPECT_TRUE(conn.on_snapshots_fetched(fetch[0].round + 1, {}).actions.empty());
    ASSERT_TRUE(conn.fetching_ready());

    std::vector<std::pair<Snowflake, m::GuildSnapshot>> got;
    got.emplace_back(Snowflake{10}, std::get<m::GuildSnapshot>(guild_create(10)));
    auto done = conn.on_snapshots_fetched(fetch[0].round, std::move(got));
    ASSERT_EQ(all<gw::CompleteReady>(done).size(), 1u);
    const auto ready = all<gw::CompleteReady>(done)[0].ready;
    std::vector<std::uint64_t> order;
    for (const auto& s : ready.ordered_snapshots()) order.push_back(s.guild.id.value);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 11}));
    // Everything after the fetches began, as it came; the guild's own dispatch among them.
    ASSERT_EQ(ready.buffered.size(), 3u);
    EXPECT_EQ(std::get<m::TypingStart>(ready.buffered[0]).channel_id, Snowflake{100});
    EXPECT_EQ(m::event_kind(ready.buffered[1]), m::EventKind::guildCreate);
    EXPECT_EQ(std::get<m::TypingStart>(ready.buffered[2]).channel_id, Snowflake{101});
    EXPECT_FALSE(conn.fetching_ready());
    conn.ready_installed();
    settle();
    (void)conn.on_timer();
    EXPECT_EQ(state.backoff.attempts, 0u);
    // Then dispatches are applied directly, and a late result is ignored.
    EXPECT_EQ(all<gw::ApplyEvent>(conn.on_text(dispatch_frame(5, typing(1)))).size(), 1u);
    EXPECT_TRUE(conn.on_snapshots_fetched(fetch[0].round, {}).actions.empty());
}

// A new ready, or an invalid session, drops a ready whose snapshots are being fetched:
// its result is not installed over the new session's.
TEST_F(ConnectionFixture, NewReadyOrInvalidSessionDropsTheReadyBeingFetched) {
    struct Case {
        const char* name;
        std::string frame;
    };
    const Case cases[] = {
        {"new ready", ready_frame("s2")},
        {"invalid session", R"({"op":"invalidSession","d":{"resumable":false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::SessionState fresh;
        fresh.token = "t";
        gw::Connection attempt{fresh, clock, gw::Timings{}, [] { return 0.0; }};
        attempt.begin();
        (void)attempt.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})");
        (void)attempt.on_text(ready_frame("s1", {10}));
        clock.advance(10s);
        gw::Step started;
        for (int i = 0; i < 4 && all<gw::FetchSnapshots>(started).empty(); ++i) started = attempt.on_timer();
        ASSERT_EQ(all<gw::FetchSnapshots>(started).size(), 1u);
        const auto round = all<gw::FetchSnapshots>(started)[0].round;
        (void)attempt.on_text(c.frame);
        EXPECT_FALSE(attempt.fetching_ready());
        std::vector<std::pair<Snowflake, m::GuildSnapshot>> got;
        got.emplace_back(Snowflake{10}, std::get<m::GuildSnapshot>(guild_create(10)));
        EXPECT_TRUE(all<gw::CompleteReady>(attempt.on_snapshots_fetched(round, std::move(got))).empty());
    }
}

// An attempt that ends before its ready is installed, while the ready waits for its
// guilds' snapshots or while they are fetched: the next attempt identifies, so a new
// ready brings what the lost one held; a resume would replay only what came after it.
TEST_F(ConnectionFixture, AnAttemptEndingBeforeItsReadyIsInIdentifiesAfreshNext) {
    const std::string hello_frame = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})";
    struct Case {
        const char* name;
        bool fetching;   // the wait for the snapshots has passed: they are being fetched
        bool completed;  // the last snapshot came: the ready is handed to the driver
        bool installed;  // the driver installed it before the attempt ended
    };
    const Case cases[] = {
        {"waiting for snapshots", false, false, false},
        {"fetching snapshots", true, false, false},
        // A send ahead of the ready in the same step failed, ending the attempt.
        {"handed out, not installed", false, true, false},
        {"ready installed", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::SessionState session;
        session.token = "t";
        {
            gw::Connection attempt{session, clock, gw::Timings{}, [] { return 0.0; }};
            attempt.begin();
            (void)attempt.on_first_text(hello_frame);
            (void)attempt.on_text(ready_frame("s1", {10}));
            if (c.fetching) {
                clock.advance(10s);
                gw::Step started;
                for (int i = 0; i < 4 && all<gw::FetchSnapshots>(started).empty(); ++i) started = attempt.on_timer();
                ASSERT_EQ(all<gw::FetchSnapshots>(started).size(), 1u);
            }
            if (c.completed) {
                ASSERT_EQ(all<gw::CompleteReady>(attempt.on_text(dispatch_frame(1, guild_create(10)))).size(), 1u);
            }
            if (c.installed) attempt.ready_installed();
            (void)attempt.on_text(dispatch_frame(2, typing(100)));
        }  // the connection is lost here
        gw::Connection next{session, clock, gw::Timings{}, [] { return 0.0; }};
        next.begin();
        const auto step = next.on_first_text(hello_frame);
        ASSERT_FALSE(sent(step).empty());
        EXPECT_NE(sent(step)[0].find(c.installed ? R"("op":"resume")" : R"("op":"identify")"), std::string::npos)
            << sent(step)[0];
    }
}

// A ready waiting for its guilds' snapshots, or for their fetches, holds what comes
// meanwhile up to its limits, by count and by bytes; one dispatch past either drops
// the ready and all it held, closes, and the next attempt identifies afresh (a resume
// would replay what was dropped). One line tells it.
TEST_F(ConnectionFixture, AReadyHoldingMoreThanItsLimitsIsDroppedAndTheNextAttemptIdentifies) {
    const std::string hello_frame = R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})";
    // Frames of one size each, so a byte limit falls between two of them.
    std::vector<std::string> frames;
    for (std::uint64_t i = 0; i < 8; ++i) frames.push_back(dispatch_frame(1 + i, typing(100 + i)));
    ASSERT_EQ(frames.front().size(), frames.back().size());
    const auto frame_bytes = frames.front().size();
    struct Case {
        const char* name;
        bool fetching;
        gw::HoldLimits limits;
        std::size_t taken;  // the dispatches held before the one that is too many
    };
    const Case cases[] = {
        {"waiting, by count", false, {.dispatches = 5, .bytes = 1 << 20}, 5},
        {"fetching, by count", true, {.dispatches = 5, .bytes = 1 << 20}, 5},
        {"waiting, by bytes", false, {.dispatches = 100, .bytes = 3 * frame_bytes + frame_bytes / 2}, 3},
        {"fetching, by bytes", true, {.dispatches = 100, .bytes = 3 * frame_bytes + frame_bytes / 2}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oru::room::rtc_engine::LogCapture lines("client_core::gateway");
        gw::SessionState session;
        session.token = "t";
        session.backoff.attempts = 3;
        gw::Timings timings;
        timings.hold = c.limits;
        {
            gw::Connection attempt{session, clock, timings, [] { return 0.0; }};
            attempt.begin();
            (void)attempt.on_first_text(hello_frame);
            (void)attempt.on_text(ready_frame("s1", {10, 11}));
            if (c.fetching) {
                clock.advance(10s);
                gw::Step started;
                for (int i = 0; i < 4 && all<gw::FetchSnapshots>(started).empty(); ++i) started = attempt.on_timer();
                ASSERT_EQ(all<gw::FetchSnapshots>(started).size(), 1u);
            }
            for (std::size_t i = 0; i < c.taken; ++i) {
                auto step = attempt.on_text(frames[i]);
                ASSERT_FALSE(step.end) << "dispatch " << i;
                EXPECT_TRUE(step.actions.empty());
            }
            auto over = attempt.on_text(frames[c.taken]);
            ASSERT_TRUE(over.end);
            EXPECT_EQ(*over.end, gw::ConnectionEnd(gw::EndRetry{.fresh_identify = true}));
            const auto closes = all<gw::CloseSocket>(over);
            ASSERT_EQ(closes.size(), 1u);
            EXPECT_EQ(closes[0].code, 1008);
            EXPECT_TRUE(all<gw::CompleteReady>(over).empty());
            EXPECT_FALSE(attempt.pending_ready());
            EXPECT_FALSE(attempt.fetching_ready());
            EXPECT_FALSE(session.session_id);
            EXPECT_EQ(session.backoff.attempts, 3u);  // a server flooding every ready is met ever later
        }
        EXPECT_EQ(lines.count("more than the client holds; dropping them and identifying afresh"), 1u);
        EXPECT_EQ(
            lines.count(fmt::format("gateway: {} dispatches ({} bytes)", c.taken + 1, (c.taken + 1) * frame_bytes)), 1u)
            << lines.text();
        gw::Connection next{session, clock, timings, [] { return 0.0; }};
        next.begin();
        const auto step = next.on_first_text(hello_frame);
        ASSERT_FALSE(sent(step).empty());
        EXPECT_NE(sent(step)[0].find(R"("op":"identify")"), std::string::npos) << sent(step)[0];
    }
}

// The ready's own guilds' snapshots are not counted against the limit on dispatches
// (a big account's ready names thousands); other guilds' are, and every frame's bytes.
TEST_F(ConnectionFixture, TheReadysOwnSnapshotsDoNotCountAgainstTheHeldDispatches) {
    gw::Timings timings;
    timings.hold.dispatches = 2;
    gw::SessionState session;
    session.token = "t";
    gw::Connection attempt{session, clock, timings, [] { return 0.0; }};
    attempt.begin();
    (void)attempt.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})");
    (void)attempt.on_text(ready_frame("s1", {10, 11, 12, 13, 14}));
    std::uint64_t seq = 0;
    for (std::uint64_t id : {10, 11, 12, 13})
        EXPECT_FALSE(attempt.on_text(dispatch_frame(++seq, guild_create(id))).end);
    EXPECT_FALSE(attempt.on_text(dispatch_frame(++seq, guild_create(99))).end);  // not in the ready: held
    EXPECT_FALSE(attempt.on_text(dispatch_frame(++seq, typing(100))).end);
    // A snapshot of its own again replaces the first and is not held besides it.
    EXPECT_FALSE(attempt.on_text(dispatch_frame(++seq, guild_create(10))).end);
    auto done = attempt.on_text(dispatch_frame(++seq, guild_create(14)));
    EXPECT_FALSE(done.end);
    ASSERT_EQ(all<gw::CompleteReady>(done).size(), 1u);
    EXPECT_EQ(all<gw::CompleteReady>(done)[0].ready.held, 2u);

    // One more dispatch held than the limit ends it.
    gw::Connection again{session, clock, timings, [] { return 0.0; }};
    again.begin();
    (void)again.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})");
    (void)again.on_text(ready_frame("s2", {10}));
    seq = 0;
    EXPECT_FALSE(again.on_text(dispatch_frame(++seq, guild_create(98))).end);
    EXPECT_FALSE(again.on_text(dispatch_frame(++seq, guild_create(99))).end);
    EXPECT_TRUE(again.on_text(dispatch_frame(++seq, typing(100))).end);
}

TEST_F(ConnectionFixture, NoReadyInTimeRetries) {
    random_value = 0;
    (void)hello(60'000);
    clock.advance(30s);
    gw::Step step;
    for (int i = 0; i < 3 && !step.end; ++i) step = conn.on_timer();
    ASSERT_TRUE(step.end);
    EXPECT_EQ(*step.end, gw::ConnectionEnd(gw::EndRetry{}));
}

TEST_F(ConnectionFixture, InvalidSessionResumesAfterAWaitOrIdentifiesAfresh) {
    connected("s-9");
    settle();
    (void)conn.on_text(dispatch_frame(3, typing(1)));
    for (double r : {0.0, 0.9999}) {
        random_value = r;
        auto step = conn.on_text(R"({"op":"invalidSession","d":{"resumable":true}})");
        ASSERT_EQ(all<gw::SendFrame>(step).size(), 1u);
        const auto send = all<gw::SendFrame>(step)[0];
        EXPECT_EQ(send.text, R"({"op":"resume","d":{"token":"secret-token","sessionId":"s-9","lastSeq":3}})");
        EXPECT_GE(send.delay_before, 1000ms);
        EXPECT_LT(send.delay_before, 3000ms);
    }
    auto fresh = conn.on_text(R"({"op":"invalidSession","d":{"resumable":false}})");
    EXPECT_FALSE(state.session_id);
    ASSERT_EQ(sent(fresh).size(), 1u);
    EXPECT_TRUE(sent(fresh)[0].starts_with(R"({"op":"identify")"));
    EXPECT_EQ(all<gw::SendFrame>(fresh)[0].delay_before, 0ns);
    // The identify is refused too: the next one waits as a resume does, so a server
    // that refuses every identify cannot make the client send them in a busy loop.
    for (double r : {0.0, 0.9999}) {
        random_value = r;
        auto again = conn.on_text(R"({"op":"invalidSession","d":{"resumable":false}})");
        ASSERT_EQ(all<gw::SendFrame>(again).size(), 1u);
        const auto send = all<gw::SendFrame>(again)[0];
        EXPECT_TRUE(send.text.starts_with(R"({"op":"identify")"));
        EXPECT_GE(send.delay_before, 1000ms);
        EXPECT_LT(send.delay_before, 3000ms);
        EXPECT_FALSE(again.end);
    }
}

// A reconnect asked for, or a tick's heartbeat that fails to go out, before the
// session came up and lasted the settle time counts as a failed attempt (the back-off
// paces the next); once it has lasted, it is followed at once and the back-off starts
// over. A server that brings each session up and drops it at once is thus met at the
// pace of the back-off, not of the round trip.
TEST_F(ConnectionFixture, AReconnectOrAFailedBeatIsAtOnceOnlyOnceTheSessionHasLasted) {
    const auto settle_time = gw::Timings{}.settle_time;
    const auto reconnect_end = [](gw::Connection& c) {
        auto step = c.on_text(R"({"op":"reconnect"})");
        EXPECT_EQ(all<gw::CloseSocket>(step).size(), 1u);
        return step.end.value();
    };
    // The heartbeat of the next tick (the clock moved past it), acknowledged: what its
    // failed send would end with.
    const auto beat_end = [&](gw::Connection& c) {
        auto tick = c.on_timer();
        const auto beats = all<gw::SendFrame>(tick);
        EXPECT_EQ(beats.size(), 1u);
        (void)c.on_text(R"({"op":"heartbeatAck"})");
        return beats.empty() ? gw::ConnectionEnd(gw::EndStop{}) : beats[0].on_failure;
    };
    const gw::ConnectionEnd retry = gw::EndRetry{}, at_once = gw::EndReconnectNow{};
    for (const bool resumes : {false, true}) {
        SCOPED_TRACE(resumes ? "resumed" : "ready");
        gw::SessionState session;
        session.token = "t";
        session.backoff.attempts = 3;
        if (resumes) session.session_id = "s-3";
        gw::Connection c{session, clock, gw::Timings{}, [] { return 0.0; }};
        c.begin();
        (void)c.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":1000}})");
        EXPECT_EQ(beat_end(c), retry);
        EXPECT_EQ(reconnect_end(c), retry);  // before the session came up
        if (resumes) {
            (void)c.on_text(R"({"op":"resumed"})");
        } else {
            ASSERT_EQ(all<gw::CompleteReady>(c.on_text(ready_frame("s-3"))).size(), 1u);
            c.ready_installed();
        }
        clock.advance(settle_time - 1ms);
        EXPECT_EQ(beat_end(c), retry);
        EXPECT_EQ(reconnect_end(c), retry);  // up, but not for long
        EXPECT_EQ(session.backoff.attempts, 3u);
        clock.advance(1ms);
        EXPECT_EQ(reconnect_end(c), at_once);
        EXPECT_EQ(session.backoff.attempts, 0u);
        clock.advance(1s);
        EXPECT_EQ(beat_end(c), at_once);
        EXPECT_EQ(session.session_id, "s-3");  // the resume state stays either way
    }
}

TEST_F(ConnectionFixture, ServerReconnectClosesWith1001AndKeepsTheResumeState) {
    connected("s-2");
    settle();
    auto step = conn.on_text(R"({"op":"reconnect"})");
    ASSERT_EQ(all<gw::CloseSocket>(step).size(), 1u);
    EXPECT_EQ(all<gw::CloseSocket>(step)[0].code, 1001);
    EXPECT_EQ(all<gw::CloseSocket>(step)[0].reason, "reconnecting");
    EXPECT_EQ(*step.end, gw::ConnectionEnd(gw::EndReconnectNow{}));
    EXPECT_EQ(state.session_id, "s-2");
}

TEST_F(ConnectionFixture, StopClosesWith1000InTheLoopAndEndsQuietlyBeforeIt) {
    conn.begin();
    EXPECT_FALSE(conn.on_control_before_hello(gw::Control{false, true, m::StatusSetting::idle}));
    EXPECT_TRUE(state.idle);
    EXPECT_EQ(state.pending_status, m::StatusSetting::idle);
    EXPECT_EQ(conn.on_control_before_hello(gw::Control{true, {}, {}}), gw::ConnectionEnd(gw::EndStop{}));
    (void)conn.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":1000}})");
    auto step = conn.on_control(gw::Control{true, {}, {}});
    ASSERT_EQ(all<gw::CloseSocket>(step).size(), 1u);
    EXPECT_EQ(all<gw::CloseSocket>(step)[0].code, 1000);
    EXPECT_EQ(all<gw::CloseSocket>(step)[0].reason, "client closing");
    EXPECT_EQ(*step.end, gw::ConnectionEnd(gw::EndStop{}));
}

TEST_F(ConnectionFixture, StatusChosenBeforePresenceIsLiveIsSentWhenItStarts) {
    connected();
    EXPECT_TRUE(conn.on_control(gw::Control{false, std::nullopt, m::StatusSetting::doNotDisturb}).actions.empty());
    auto start = conn.on_text(dispatch_frame(1, guild_create(5, 3)));
    EXPECT_TRUE(state.presence_live);
    ASSERT_EQ(sent(start).size(), 1u);
    EXPECT_EQ(sent(start)[0], R"({"op":"updatePresence","d":{"status":"doNotDisturb"}})");
    EXPECT_FALSE(state.pending_status);
    // Then an idle flag alone goes out with any status still pending.
    auto idle = conn.on_control(gw::Control{false, true, std::nullopt});
    EXPECT_EQ(sent(idle), std::vector<std::string>{R"({"op":"updatePresence","d":{"idle":true}})"});
}

TEST_F(ConnectionFixture, FailedPresenceSendKeepsTheStatusForTheNextAttempt) {
    state.presence_live = true;
    state.pending_status = m::StatusSetting::invisible;
    auto step = hello();
    ASSERT_EQ(sent(step).size(), 2u);  // identify, then the pending status
    const auto presence = all<gw::SendFrame>(step)[1];
    EXPECT_EQ(presence.text, R"({"op":"updatePresence","d":{"status":"invisible"}})");
    EXPECT_FALSE(state.pending_status);
    conn.send_failed(presence);
    EXPECT_EQ(state.pending_status, m::StatusSetting::invisible);
}

TEST_F(ConnectionFixture, ResumedReportsConnectedAndResetsTheBackoffOnceItHasLasted) {
    state.session_id = "s";
    state.backoff.attempts = 3;
    (void)hello(60'000);
    const auto resumed_at = clock.now();
    auto step = conn.on_text(R"({"op":"resumed"})");
    EXPECT_EQ(all<gw::ReportResumed>(step).size(), 1u);
    EXPECT_FALSE(state.ready_deadline);
    EXPECT_EQ(state.backoff.attempts, 3u);
    // The reset is a deadline of its own: a quiet session still gets it in time.
    EXPECT_EQ(conn.next_deadline(), resumed_at + gw::Timings{}.settle_time);
    settle();
    (void)conn.on_timer();
    EXPECT_EQ(state.backoff.attempts, 0u);
    EXPECT_FALSE(conn.next_deadline() == resumed_at + gw::Timings{}.settle_time);
}

// A session that comes up and is refused at once gets its next identify only after the
// resume's wait or the back-off, whichever is longer, and the back-off grows: a server
// that answers every identify with a ready and then an invalid session cannot drive
// identifies at the round-trip rate. A session that lasted, or a resume refused, is
// answered with an identify at once.
TEST_F(ConnectionFixture, AnInvalidSessionJustAfterTheReadyIdentifiesOnlyAfterTheBackoff) {
    random_value = 0;
    state.backoff.attempts = 4;  // waits of 4 to 8 s
    const auto invalid = R"({"op":"invalidSession","d":{"resumable":false}})";
    connected("s-1");
    clock.advance(gw::Timings{}.settle_time - 1ms);
    auto soon = conn.on_text(invalid);
    ASSERT_EQ(all<gw::SendFrame>(soon).size(), 1u);
    EXPECT_TRUE(sent(soon)[0].starts_with(R"({"op":"identify")"));
    EXPECT_EQ(all<gw::SendFrame>(soon)[0].delay_before, 4s);
    EXPECT_FALSE(state.session_id);
    // The ready that identify brings is refused at once too: the wait grows.
    ASSERT_EQ(all<gw::CompleteReady>(conn.on_text(ready_frame("s-2"))).size(), 1u);
    conn.ready_installed();
    auto again = conn.on_text(invalid);
    ASSERT_EQ(all<gw::SendFrame>(again).size(), 1u);
    EXPECT_EQ(all<gw::SendFrame>(again)[0].delay_before, 8s);
    // One that lasted is answered at once, and the back-off has started over.
    ASSERT_EQ(all<gw::CompleteReady>(conn.on_text(ready_frame("s-3"))).size(), 1u);
    conn.ready_installed();
    settle();
    auto late = conn.on_text(invalid);
    ASSERT_EQ(all<gw::SendFrame>(late).size(), 1u);
    EXPECT_EQ(all<gw::SendFrame>(late)[0].delay_before, 0ns);
    EXPECT_EQ(state.backoff.attempts, 0u);

    // A resume refused at the start of an attempt: the session is from an earlier one.
    gw::SessionState earlier;
    earlier.token = "t";
    earlier.session_id = "s-old";
    gw::Connection resuming{earlier, clock, gw::Timings{}, [] { return 0.0; }};
    resuming.begin();
    (void)resuming.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":1000}})");
    auto refused = resuming.on_text(invalid);
    ASSERT_EQ(all<gw::SendFrame>(refused).size(), 1u);
    EXPECT_TRUE(sent(refused)[0].starts_with(R"({"op":"identify")"));
    EXPECT_EQ(all<gw::SendFrame>(refused)[0].delay_before, 0ns);
}

// A ready that is still waiting for its guild snapshots, or for their fetch, or handed
// out and not yet installed, has not come up: refused then, the identify waits and the
// back-off grows, as for a ready refused just after it was installed.
TEST_F(ConnectionFixture, AnInvalidSessionBeforeTheReadyIsInstalledWaitsTheBackoff) {
    state.backoff.attempts = 4;
    const auto invalid = R"({"op":"invalidSession","d":{"resumable":false}})";
    (void)hello(60000);
    struct Case {
        std::string name;
        std::function<void()> reach;
    } cases[] = {
        {"waiting for the snapshot",
         [&] { EXPECT_TRUE(all<gw::CompleteReady>(conn.on_text(ready_frame("s", {7}))).empty()); }},
        {"fetching the snapshot",
         [&] {
             (void)conn.on_text(ready_frame("s", {7}));
             clock.advance(gw::Timings{}.snapshot_wait);
             EXPECT_EQ(all<gw::FetchSnapshots>(conn.on_timer()).size(), 1u);
             EXPECT_TRUE(conn.fetching_ready());
         }},
        {"handed out, not installed",
         [&] { EXPECT_EQ(all<gw::CompleteReady>(conn.on_text(ready_frame("s"))).size(), 1u); }},
    };
    std::uint32_t attempts = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.reach();
        auto refused = conn.on_text(invalid);
        ASSERT_EQ(all<gw::SendFrame>(refused).size(), 1u);
        EXPECT_TRUE(sent(refused)[0].starts_with(R"({"op":"identify")"));
        EXPECT_GE(all<gw::SendFrame>(refused)[0].delay_before, 1s);
        EXPECT_EQ(state.backoff.attempts, ++attempts);
    }
}

// Only the answer to a resume this attempt sent brings the session up: a resumed after
// a fresh ready, or a second one after the answer, reports nothing.
TEST_F(ConnectionFixture, AResumedThatAnswersNoResumeIsIgnored) {
    const auto resumed = R"({"op":"resumed"})";
    connected("s-1");
    EXPECT_TRUE(conn.on_text(resumed).actions.empty());
    auto resume = conn.on_text(R"({"op":"invalidSession","d":{"resumable":true}})");
    ASSERT_EQ(sent(resume).size(), 1u);
    EXPECT_TRUE(sent(resume)[0].starts_with(R"({"op":"resume")"));
    EXPECT_EQ(all<gw::ReportResumed>(conn.on_text(resumed)).size(), 1u);
    EXPECT_TRUE(conn.on_text(resumed).actions.empty());

    // The resume sent at hello, for a session from an earlier attempt.
    gw::SessionState earlier;
    earlier.token = "t";
    earlier.session_id = "s-old";
    gw::Connection resuming{earlier, clock, gw::Timings{}, [] { return 0.0; }};
    resuming.begin();
    ASSERT_TRUE(sent(resuming.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})"))[0].starts_with(
        R"({"op":"resume")"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(all<gw::ReportResumed>(resuming.on_text(resumed)).size(), i == 0 ? 1u : 0u) << i;
}

// The back-off's wait before an identify reads no frame and sends no beat; once it is
// over the beat that fell due goes out as an ordinary one, not as a check after a
// suspension, and the acknowledgement that could not be read meanwhile is not missed.
TEST_F(ConnectionFixture, ALongWaitBeforeAnIdentifyIsNotASuspension) {
    state.backoff.attempts = 8;
    connected("s-1");
    clock.advance(500ms);
    ASSERT_EQ(sent(conn.on_timer()).size(), 1u);  // a heartbeat, not acknowledged yet
    auto refused = conn.on_text(R"({"op":"invalidSession","d":{"resumable":false}})");
    ASSERT_EQ(all<gw::SendFrame>(refused).size(), 1u);
    const auto wait = all<gw::SendFrame>(refused)[0].delay_before;
    ASSERT_GT(wait, 5s);
    clock.advance(wait);
    auto tick = conn.on_timer();
    EXPECT_FALSE(tick.end);
    ASSERT_EQ(sent(tick).size(), 1u);
    EXPECT_TRUE(sent(tick)[0].starts_with(R"({"op":"heartbeat")"));
    EXPECT_FALSE(conn.check_deadline());
    // The beat sent then must be answered within the interval as any other.
    clock.advance(1s);
    EXPECT_TRUE(conn.on_timer().end);
}

// The watch behind that compares how far the two clocks ran since the last beat, so
// the wait alone never reads as a suspension, and a sleep of the machine within the
// wait still does: the beat after it checks the connection.
TEST_F(ConnectionFixture, ASuspensionWithinTheWaitBeforeAnIdentifyIsStillNoticed) {
    state.backoff.attempts = 8;
    connected("s-1");
    clock.advance(500ms);
    ASSERT_EQ(sent(conn.on_timer()).size(), 1u);
    auto refused = conn.on_text(R"({"op":"invalidSession","d":{"resumable":false}})");
    ASSERT_EQ(all<gw::SendFrame>(refused).size(), 1u);
    const auto wait = all<gw::SendFrame>(refused)[0].delay_before;
    ASSERT_GT(wait, 5s);
    clock.advance(wait);
    clock.set_unix_millis(clock.unix_millis() + 600'000);  // the wall clock ran on while asleep
    auto tick = conn.on_timer();
    EXPECT_FALSE(tick.end);
    ASSERT_EQ(sent(tick).size(), 1u);
    EXPECT_TRUE(sent(tick)[0].starts_with(R"({"op":"heartbeat")"));
    ASSERT_TRUE(conn.check_deadline());
    EXPECT_EQ(*conn.check_deadline(), clock.now() + gw::Timings{}.check_timeout);
}

// The wait before a resume reads no frame either: with a server's interval shorter
// than that wait, the beat that fell due goes out once it is over, and the
// acknowledgement that could not be read meanwhile is not held against the connection,
// again at each such refusal of a server that acknowledges its beats.
TEST_F(ConnectionFixture, TheWaitBeforeAResumeMovesTheBeatPastIt) {
    (void)hello(2000);
    ASSERT_EQ(all<gw::CompleteReady>(conn.on_text(ready_frame("s-1"))).size(), 1u);
    conn.ready_installed();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        clock.advance(conn.next_beat() - clock.now());
        ASSERT_EQ(sent(conn.on_timer()).size(), 1u);  // a heartbeat, its acknowledgement on the way
        auto refused = conn.on_text(R"({"op":"invalidSession","d":{"resumable":true}})");
        ASSERT_EQ(all<gw::SendFrame>(refused).size(), 1u);
        const auto resume = all<gw::SendFrame>(refused)[0];
        ASSERT_TRUE(resume.text.starts_with(R"({"op":"resume")"));
        ASSERT_GE(resume.delay_before, 2s);
        clock.advance(resume.delay_before);
        conn.frame_sent(resume);
        auto tick = conn.on_timer();  // taken before the acknowledgement read behind it
        EXPECT_FALSE(tick.end);
        ASSERT_EQ(sent(tick).size(), 1u);
        EXPECT_TRUE(sent(tick)[0].starts_with(R"({"op":"heartbeat")"));
        (void)conn.on_text(R"({"op":"heartbeatAck"})");
        (void)conn.on_text(R"({"op":"heartbeatAck"})");
        (void)conn.on_text(R"({"op":"resumed"})");
    }
    clock.advance(2s);
    auto next = conn.on_timer();
    EXPECT_FALSE(next.end);
    EXPECT_EQ(sent(next).size(), 1u);
}

// A resume sent while the identify's ready still waits for its guilds, answered with
// resumed: the connection is reported once, when the ready is installed, not before it
// and again after it.
TEST_F(ConnectionFixture, AResumedWhileTheReadyWaitsReportsOnceTheReadyIsIn) {
    struct Case {
        std::string name;
        bool fetch;  // the snapshot wait passed: the guild is being fetched
    } cases[] = {{"waiting for the guild", false}, {"fetching the guild", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::SessionState session;
        session.token = "t";
        gw::Connection a{session, clock, gw::Timings{}, [] { return 0.5; }};
        a.begin();
        (void)a.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})");
        EXPECT_TRUE(all<gw::CompleteReady>(a.on_text(ready_frame("s-1", {7}))).empty());
        std::uint64_t round = 0;
        if (c.fetch) {
            clock.advance(gw::Timings{}.snapshot_wait);
            auto fetch = all<gw::FetchSnapshots>(a.on_timer());
            ASSERT_EQ(fetch.size(), 1u);
            round = fetch[0].round;
        }
        auto resume = a.on_text(R"({"op":"invalidSession","d":{"resumable":true}})");
        ASSERT_EQ(sent(resume).size(), 1u);
        ASSERT_TRUE(sent(resume)[0].starts_with(R"({"op":"resume")"));
        auto resumed = a.on_text(R"({"op":"resumed"})");
        EXPECT_TRUE(all<gw::ReportResumed>(resumed).empty());
        EXPECT_TRUE(all<gw::CompleteReady>(resumed).empty());
        auto complete = c.fetch ? a.on_snapshots_fetched(round, {}) : a.on_text(dispatch_frame(1, guild_create(7)));
        auto ready = all<gw::CompleteReady>(complete);
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_TRUE(ready[0].report);
        a.ready_installed();
        EXPECT_TRUE(all<gw::ReportResumed>(a.on_text(R"({"op":"resumed"})")).empty());
    }
}

namespace {

// One attempt on a manual clock, driven as the driver does between frames.
struct Attempt {
    oru::base::ManualClock clock{1'700'000'000'000};
    gw::SessionState state;
    gw::Connection conn{state, clock, gw::Timings{}, [] { return 0.0; }};

    Attempt() { state.token = "secret-token"; }
    // The identify or resume of the hello step.
    gw::SendFrame hello() {
        auto step = conn.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})");
        return all<gw::SendFrame>(step).at(0);
    }
    // Every deadline up to `until`, each beat acknowledged at once; the end met on the
    // way, if any.
    std::optional<gw::ConnectionEnd> run_until(gw::TimePoint until) {
        for (int guard = 0; guard < 1000; ++guard) {
            auto due = conn.next_deadline();
            if (!due || *due > until) break;
            if (*due > clock.now()) clock.advance(*due - clock.now());
            auto step = conn.on_timer();
            if (step.end) return step.end;
            if (!all<gw::CompleteReady>(step).empty()) conn.ready_installed();
            for (const auto& text : sent(step))
                if (text.starts_with(R"({"op":"heartbeat")")) (void)conn.on_text(R"({"op":"heartbeatAck"})");
        }
        if (until > clock.now()) clock.advance(until - clock.now());
        return std::nullopt;
    }
};

// A session comes up, lasts the settle time and is refused; the frame sent again.
gw::SendFrame refused_after_a_lasting_session(Attempt& a, bool resumable) {
    a.conn.begin();
    a.conn.frame_sent(a.hello());
    (void)a.conn.on_text(ready_frame("s-1"));
    a.conn.ready_installed();
    a.clock.advance(gw::Timings{}.settle_time);
    auto step = a.conn.on_text(resumable ? R"({"op":"invalidSession","d":{"resumable":true}})"
                                         : R"({"op":"invalidSession","d":{"resumable":false}})");
    return all<gw::SendFrame>(step).at(0);
}

}  // namespace

// The ready time-out counts from the identify or resume as sent: the connect, the
// hello and a wait before the send are no time the server had to answer, and an
// identify or resume after a session that came up is awaited as long as the first.
TEST(GatewayReadyTimeOut, CountsFromTheIdentifyOrResumeSent) {
    const auto ready_timeout = gw::Timings{}.ready_timeout;
    struct Case {
        std::string name;
        // Brings the attempt to the frame whose send starts the wait for the answer.
        std::function<gw::SendFrame(Attempt&)> reach;
    } cases[] = {
        {"the first identify, after a slow connect",
         [](Attempt& a) {
             a.conn.begin();
             a.clock.advance(8s);
             return a.hello();
         }},
        {"an identify after a refused one, past the back-off",
         [](Attempt& a) {
             a.state.backoff.attempts = 6;  // 15 to 30 s
             a.conn.begin();
             a.conn.frame_sent(a.hello());
             auto step = a.conn.on_text(R"({"op":"invalidSession","d":{"resumable":false}})");
             return all<gw::SendFrame>(step).at(0);
         }},
        {"a resume after a session that came up is refused as resumable",
         [](Attempt& a) { return refused_after_a_lasting_session(a, true); }},
        {"an identify after a session that lasted is refused",
         [](Attempt& a) { return refused_after_a_lasting_session(a, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attempt a;
        const auto frame = c.reach(a);
        a.clock.advance(frame.delay_before);
        a.conn.frame_sent(frame);
        const auto sent_at = a.clock.now();
        EXPECT_FALSE(a.run_until(sent_at + ready_timeout - 1ms));
        const auto end = a.run_until(sent_at + ready_timeout);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, gw::ConnectionEnd(gw::EndRetry{}));
    }
}

// A server that answers every resume with a resumable refusal gets resumes (each with
// the token) only until the ready time-out, counted from the first of them: the
// refusals do not start the count again, and the attempt ends so that the back-off
// paces the next one.
TEST(GatewayReadyTimeOut, AChainOfRefusedResumesEndsTheAttempt) {
    const auto ready_timeout = gw::Timings{}.ready_timeout;
    const auto resumable = R"({"op":"invalidSession","d":{"resumable":true}})";
    struct Case {
        std::string name;
        // Brings the attempt to the first resume of the chain, not yet sent.
        std::function<gw::SendFrame(Attempt&)> reach;
    } cases[] = {
        {"at hello, for a session of an earlier attempt",
         [](Attempt& a) {
             a.state.session_id = "s-old";
             return a.hello();
         }},
        {"after a session that came up and lasted",
         [&](Attempt& a) {
             a.conn.frame_sent(a.hello());
             EXPECT_EQ(all<gw::CompleteReady>(a.conn.on_text(ready_frame("s-1"))).size(), 1u);
             a.conn.ready_installed();
             EXPECT_FALSE(a.run_until(a.clock.now() + gw::Timings{}.settle_time));
             return all<gw::SendFrame>(a.conn.on_text(resumable)).at(0);
         }},
        {"while the identify's ready still waits for a guild",
         [&](Attempt& a) {
             a.conn.frame_sent(a.hello());
             EXPECT_TRUE(all<gw::CompleteReady>(a.conn.on_text(ready_frame("s-1", {7}))).empty());
             return all<gw::SendFrame>(a.conn.on_text(resumable)).at(0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attempt a;
        a.conn.begin();
        auto frame = c.reach(a);
        a.clock.advance(frame.delay_before);
        a.conn.frame_sent(frame);
        const auto first_sent = a.clock.now();
        int resumes = 1;
        std::optional<gw::ConnectionEnd> end;
        while (!end && resumes < 1000) {
            end = a.run_until(a.clock.now() + 100ms);  // the refusal comes 100 ms after each resume
            if (end) break;
            auto step = a.conn.on_text(resumable);
            ASSERT_EQ(sent(step).size(), 1u);
            ASSERT_TRUE(sent(step)[0].starts_with(R"({"op":"resume")"));
            const auto again = all<gw::SendFrame>(step)[0];
            a.clock.advance(again.delay_before);
            a.conn.frame_sent(again);
            ++resumes;
        }
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, gw::ConnectionEnd(gw::EndRetry{}));
        // Ended at the deadline, or as soon as the send that passed it was over.
        EXPECT_LE(a.clock.now() - first_sent, ready_timeout + 3s);
        EXPECT_LE(resumes, 30);
    }
}

// The refusals of identifies that the back-off paces do not count the waits the client
// chose against the server, but they do not start the count again either: the server's
// own answer times add up.
TEST(GatewayReadyTimeOut, TheServersTimeAddsUpOverRefusedIdentifies) {
    const auto ready_timeout = gw::Timings{}.ready_timeout;
    Attempt a;
    a.conn.begin();
    a.conn.frame_sent(a.hello());
    const auto first_sent = a.clock.now();
    auto server_time = gw::Duration(0);
    std::optional<gw::ConnectionEnd> end;
    for (int i = 0; i < 100 && !end; ++i) {
        end = a.run_until(a.clock.now() + 4s);  // the server takes 4 s to refuse each
        if (end) break;
        server_time += 4s;
        auto step = a.conn.on_text(R"({"op":"invalidSession","d":{"resumable":false}})");
        const auto again = all<gw::SendFrame>(step).at(0);
        ASSERT_TRUE(again.text.starts_with(R"({"op":"identify")"));
        ASSERT_GE(again.delay_before, 1s);
        a.clock.advance(again.delay_before);
        a.conn.frame_sent(again);
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, gw::ConnectionEnd(gw::EndRetry{}));
    EXPECT_EQ(server_time, 28s);  // the eighth refusal would have come after the time-out
    EXPECT_GT(a.clock.now() - first_sent, ready_timeout);
}

// A server that answers each resume (with resumed or a ready) and soon refuses the
// session again as resumable: each round counts as a failed attempt, so the resumes,
// each with the token and each answer reporting the connection, fall to the pace of the
// back-off instead of one every few seconds for as long as the server likes.
TEST(GatewayResumePacing, ASessionRefusedBeforeItSettledResumesAtTheBackoffsPace) {
    const auto resumable = R"({"op":"invalidSession","d":{"resumable":true}})";
    struct Case {
        std::string name;
        std::string answer;  // to each resume
        bool lasted_first;   // the first session lasts the settle time before its refusal
    } cases[] = {
        {"resumed", R"({"op":"resumed"})", false},
        {"a ready", ready_frame("s-new"), false},
        {"a ready still waiting for a guild", ready_frame("s-new", {7}), false},
        {"resumed, after a session that lasted", R"({"op":"resumed"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attempt a;
        a.state.session_id = "s-old";
        a.conn.begin();
        a.conn.frame_sent(a.hello());
        std::vector<gw::Duration> waits;
        const auto start = a.clock.now();
        while (a.clock.now() - start < 600s) {
            ASSERT_FALSE(a.run_until(a.clock.now() + 100ms));
            auto answered = a.conn.on_text(c.answer);
            ASSERT_FALSE(answered.end);
            if (!all<gw::CompleteReady>(answered).empty()) a.conn.ready_installed();
            const auto refused_after = waits.empty() && c.lasted_first ? gw::Timings{}.settle_time : 100ms;
            ASSERT_FALSE(a.run_until(a.clock.now() + refused_after));
            auto step = a.conn.on_text(resumable);
            ASSERT_EQ(sent(step).size(), 1u);
            ASSERT_TRUE(sent(step)[0].starts_with(R"({"op":"resume")"));
            const auto again = all<gw::SendFrame>(step)[0];
            ASSERT_GE(again.delay_before, 1s);  // never below the wait before any resume
            waits.push_back(again.delay_before);
            a.clock.advance(again.delay_before);
            a.conn.frame_sent(again);
        }
        // The back-off's longest wait (30 s, drawn at its lowest) is reached and held.
        EXPECT_EQ(waits.back(), 15s);
        EXPECT_LE(waits.size(), 50u);
    }
}

// After an outage the back-off has grown: one refusal of a session the resume brought
// back is resumed after the ordinary 1 to 3 s, not the back-off's long wait; only a
// second such round in the attempt is paced by the back-off.
TEST(GatewayResumePacing, AfterAnOutageOneRefusalOfAResumedSessionResumesAfterTheOrdinaryWait) {
    const auto resumable = R"({"op":"invalidSession","d":{"resumable":true}})";
    Attempt a;
    a.state.session_id = "s-old";
    a.state.backoff.attempts = 8;  // eight failed tries: the back-off's wait is 15 to 30 s
    a.conn.begin();
    a.conn.frame_sent(a.hello());
    const gw::Duration expected[] = {1s, 15s};  // the lowest draws of the 1 to 3 s, then of the back-off
    for (const auto want : expected) {
        ASSERT_EQ(all<gw::ReportResumed>(a.conn.on_text(R"({"op":"resumed"})")).size(), 1u);
        ASSERT_FALSE(a.run_until(a.clock.now() + 1s));
        auto step = a.conn.on_text(resumable);
        ASSERT_EQ(all<gw::SendFrame>(step).size(), 1u);
        const auto again = all<gw::SendFrame>(step)[0];
        ASSERT_TRUE(again.text.starts_with(R"({"op":"resume")"));
        EXPECT_EQ(again.delay_before, want);
        a.clock.advance(again.delay_before);
        a.conn.frame_sent(again);
    }
}

// A server that never acknowledges a beat, and refuses and resumes the session before
// each beat falls due, is still held to its beats: the attempt ends as unacknowledged.
TEST(GatewayHeartbeat, RefusalsBeforeEachBeatDoNotForgiveAServerThatNeverAcknowledges) {
    const auto resumable = R"({"op":"invalidSession","d":{"resumable":true}})";
    oru::base::ManualClock clock{1'700'000'000'000};
    gw::SessionState state;
    state.token = "t";
    state.session_id = "s-old";
    gw::Connection conn{state, clock, gw::Timings{}, [] { return 0.0; }};
    conn.begin();
    conn.frame_sent(all<gw::SendFrame>(conn.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":2000}})")).at(0));
    const auto start = clock.now();
    std::optional<gw::Step> ended;
    // Takes every deadline up to `until`, no beat acknowledged.
    auto run_until = [&](gw::TimePoint until) {
        for (int guard = 0; guard < 100 && !ended; ++guard) {
            auto due = conn.next_deadline();
            if (!due || *due > until) break;
            if (*due > clock.now()) clock.advance(*due - clock.now());
            auto step = conn.on_timer();
            if (step.end) ended = std::move(step);
        }
        if (!ended && until > clock.now()) clock.advance(until - clock.now());
    };
    while (!ended && clock.now() - start < 600s) {
        (void)conn.on_text(R"({"op":"resumed"})");
        run_until(clock.now() + 1500ms);
        if (ended) break;
        auto step = conn.on_text(resumable);
        ASSERT_EQ(all<gw::SendFrame>(step).size(), 1u);
        const auto again = all<gw::SendFrame>(step)[0];
        clock.advance(again.delay_before);
        conn.frame_sent(again);
        run_until(clock.now());  // what fell due in the wait is taken before the next frame
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended->end, gw::ConnectionEnd(gw::EndRetry{}));
    EXPECT_EQ(all<gw::RefreshRest>(*ended).size(), 1u);  // the heartbeat path, not the ready time-out
    EXPECT_LT(clock.now() - start, 30s);
}

// A session that lasts the settle time before each refusal is resumed after the
// ordinary 1 to 3 s, however often it happens, and the back-off does not grow.
// A session that lasted, was refused as resumable and resumed is still the one that
// lasted: the server's reconnect request, or a beat whose send fails, is followed by a
// reconnect at once. A session refused
// before it lasted, or brought back only by a new ready, must settle first.
TEST(GatewayResumePacing, AReconnectOrAFailedBeatAfterALastingSessionWasRefusedAndResumedIsAtOnce) {
    const auto resumable = R"({"op":"invalidSession","d":{"resumable":true}})";
    const gw::ConnectionEnd retry = gw::EndRetry{}, at_once = gw::EndReconnectNow{};
    struct Case {
        std::string name;
        // After the lasting session's refusal and the resume it was answered with.
        std::function<void(Attempt&)> then;
        gw::ConnectionEnd end;
    } cases[] = {
        {"resumed", [](Attempt& a) { (void)a.conn.on_text(R"({"op":"resumed"})"); }, at_once},
        {"not yet resumed", [](Attempt&) {}, retry},
        {"resumed, then refused again before it settled",
         [&](Attempt& a) {
             (void)a.conn.on_text(R"({"op":"resumed"})");
             a.clock.advance(1s);
             auto again = all<gw::SendFrame>(a.conn.on_text(resumable)).at(0);
             a.clock.advance(again.delay_before);
             a.conn.frame_sent(again);
             (void)a.conn.on_text(R"({"op":"resumed"})");
         },
         retry},
        {"answered by a new ready",
         [](Attempt& a) {
             ASSERT_EQ(all<gw::CompleteReady>(a.conn.on_text(ready_frame("s-2"))).size(), 1u);
             a.conn.ready_installed();
         },
         retry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attempt a;
        auto resume = refused_after_a_lasting_session(a, true);
        a.clock.advance(resume.delay_before);
        a.conn.frame_sent(resume);
        c.then(a);
        a.clock.advance(1s);
        // The beat due meanwhile: what its failed send ends with follows the same rule.
        auto beats = all<gw::SendFrame>(a.conn.on_timer());
        ASSERT_EQ(beats.size(), 1u);
        EXPECT_EQ(beats[0].on_failure, c.end);
        auto step = a.conn.on_text(R"({"op":"reconnect"})");
        EXPECT_EQ(all<gw::CloseSocket>(step).size(), 1u);
        EXPECT_EQ(step.end, c.end);
    }
    // Without the refusal in between, a session resumed at hello has to settle first too.
    Attempt fresh;
    fresh.state.session_id = "s-old";
    fresh.conn.begin();
    fresh.conn.frame_sent(fresh.hello());
    (void)fresh.conn.on_text(R"({"op":"resumed"})");
    fresh.clock.advance(1s);
    EXPECT_EQ(fresh.conn.on_text(R"({"op":"reconnect"})").end, retry);
}

TEST(GatewayResumePacing, ASessionThatLastedResumesAfterTheOrdinaryWait) {
    const auto resumable = R"({"op":"invalidSession","d":{"resumable":true}})";
    Attempt a;
    a.state.session_id = "s-old";
    a.state.backoff.attempts = 5;
    a.conn.begin();
    a.conn.frame_sent(a.hello());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(all<gw::ReportResumed>(a.conn.on_text(R"({"op":"resumed"})")).size(), 1u);
        ASSERT_FALSE(a.run_until(a.clock.now() + gw::Timings{}.settle_time));
        auto step = a.conn.on_text(resumable);
        ASSERT_EQ(all<gw::SendFrame>(step).size(), 1u);
        const auto again = all<gw::SendFrame>(step)[0];
        EXPECT_EQ(again.delay_before, 1s);  // the lowest draw of the 1 to 3 s
        EXPECT_EQ(a.state.backoff.attempts, 0u);
        a.clock.advance(again.delay_before);
        a.conn.frame_sent(again);
    }
}

// After a suspension the connection waits for the acknowledgement of its check. A
// refusal that comes within the check, followed by a wait before the resume or the
// identify that outlasts it, does not end the attempt before the acknowledgement (there
// all along, unread) is read; without one the check still ends it, with the time it had
// left counted from the wait's end.
TEST(GatewayCheck, TheWaitBeforeAResumeOrIdentifyMovesTheCheckPastIt) {
    struct Case {
        std::string name;
        bool session;  // the attempt resumes a session of an earlier one
        std::string refusal;
        std::string again;
    } cases[] = {
        {"resume", true, R"({"op":"invalidSession","d":{"resumable":true}})", R"({"op":"resume")"},
        {"identify", false, R"({"op":"invalidSession","d":{"resumable":false}})", R"({"op":"identify")"},
    };
    const auto check_timeout = gw::Timings{}.check_timeout;
    for (const bool acknowledged : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (acknowledged ? ", acknowledged" : ", not acknowledged"));
            oru::base::ManualClock clock{1'700'000'000'000};
            gw::SessionState state;
            state.token = "t";
            if (c.session) state.session_id = "s-old";
            double r = 0;  // the first beat at once
            gw::Connection conn{state, clock, gw::Timings{}, [&r] { return r; }};
            conn.begin();
            auto hello = conn.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":41250}})");
            conn.frame_sent(all<gw::SendFrame>(hello).at(0));
            clock.set_unix_millis(clock.unix_millis() + 600'000);  // the machine slept
            ASSERT_EQ(sent(conn.on_timer()).size(), 1u);
            ASSERT_EQ(conn.check_deadline(), clock.now() + check_timeout);
            clock.advance(3s);
            r = 0.99;  // a wait of 2980 ms, past the check's last 2 s
            auto refused = conn.on_text(c.refusal);
            ASSERT_EQ(all<gw::SendFrame>(refused).size(), 1u);
            const auto frame = all<gw::SendFrame>(refused)[0];
            ASSERT_TRUE(frame.text.starts_with(c.again));
            ASSERT_GT(frame.delay_before, 2s);
            clock.advance(frame.delay_before);
            conn.frame_sent(frame);
            // The driver takes what has fallen due before it reads the next frame.
            for (int i = 0; i < 3; ++i) {
                const auto due = conn.next_deadline();
                if (!due || *due > clock.now()) break;
                ASSERT_FALSE(conn.on_timer().end);
            }
            ASSERT_EQ(conn.check_deadline(), clock.now() + 2s);
            if (acknowledged) {
                (void)conn.on_text(R"({"op":"heartbeatAck"})");
                EXPECT_FALSE(conn.check_deadline());
                clock.advance(2s);
                EXPECT_FALSE(conn.on_timer().end);
            } else {
                clock.advance(2s - 1ms);
                EXPECT_FALSE(conn.on_timer().end);
                clock.advance(1ms);
                auto end = conn.on_timer().end;
                ASSERT_TRUE(end);
                EXPECT_EQ(*end, gw::ConnectionEnd(gw::EndReconnectNow{}));
            }
        }
    }
}

// Only a ready that answers the identify or resume reports the connection, which
// starts the session's loads over REST: the readies a server sends after it are each
// installed without a report, and a ready replacing one that still waits for its
// guilds carries the report of the one it replaced.
TEST_F(ConnectionFixture, OnlyAReadyThatAnswersTheIdentifyOrResumeReportsTheConnection) {
    const auto completed = [](const gw::Step& step) {
        auto ready = all<gw::CompleteReady>(step);
        EXPECT_EQ(ready.size(), 1u);
        return ready.empty() ? std::optional<bool>() : std::optional<bool>(ready[0].report);
    };
    (void)hello();
    EXPECT_EQ(completed(conn.on_text(ready_frame("s-1"))), std::optional<bool>(true));
    conn.ready_installed();
    for (int i = 2; i <= 4; ++i) {
        EXPECT_EQ(completed(conn.on_text(ready_frame(fmt::format("s-{}", i)))), std::optional<bool>(false)) << i;
        EXPECT_EQ(state.session_id, fmt::format("s-{}", i));
        conn.ready_installed();
    }
    (void)conn.on_text(R"({"op":"invalidSession","d":{"resumable":false}})");
    EXPECT_TRUE(all<gw::CompleteReady>(conn.on_text(ready_frame("s-5", {7}))).empty());
    EXPECT_EQ(completed(conn.on_text(ready_frame("s-6"))), std::optional<bool>(true));

    // A resume at hello answered by a ready: the server made a new session instead.
    gw::SessionState earlier;
    earlier.token = "t";
    earlier.session_id = "s-old";
    gw::Connection resuming{earlier, clock, gw::Timings{}, [] { return 0.0; }};
    resuming.begin();
    (void)resuming.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})");
    EXPECT_EQ(completed(resuming.on_text(ready_frame("s-new"))), std::optional<bool>(true));
}

TEST(GatewayClose, CodesLeadToTheirNextStep) {
    using E = gw::ConnectionEnd;
    const auto unauthorized =
        E(gw::EndSessionEnded{m::ClientError::from_api(m::ApiError(m::ApiError::Unauthorized{}))});
    struct Case {
        std::optional<std::uint16_t> code;
        std::string reason;
        E end;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "", gw::EndRetry{}},
        {4000, "", gw::EndRetry{1s, false}},
        {4003, "", gw::EndRetry{0s, true}},
        {4004, R"({"code":40100,"message":"unauthorized"})", unauthorized},
        {4004, "bad token", unauthorized},
        {4008, "", gw::EndRetry{5s, false}},
        {4009, "", gw::EndRetry{}},
        {4010, "", gw::EndSessionEnded{m::ClientError::gateway_closed(4010)}},
        {4999, "", gw::EndSessionEnded{m::ClientError::gateway_closed(4999)}},
        {1000, "", gw::EndRetry{}},
        {1006, "", gw::EndRetry{}},
        {5000, "", gw::EndRetry{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gw::close_frame_end(c.code, c.reason), c.end)
            << (c.code ? std::to_string(*c.code) : "none") << " " << gw::connection_end_debug(c.end);
    // The two waits come from the client's settings when it gives them.
    const gw::CloseWaits waits{100ms, 250ms};
    EXPECT_EQ(gw::close_frame_end(4000, "", waits), (gw::ConnectionEnd{gw::EndRetry{100ms, false}}));
    EXPECT_EQ(gw::close_frame_end(4008, "", waits), (gw::ConnectionEnd{gw::EndRetry{250ms, false}}));
    const oru::client_core::ClientConfig defaults;
    EXPECT_EQ(defaults.gateway_reset_wait, 1s);
    EXPECT_EQ(defaults.gateway_rate_limit_wait, 5s);
}

// A frame the socket cannot read is replayed by every resume: the same failure at the
// same sequence again identifies afresh; progress or another failure in between resumes.
TEST_F(ConnectionFixture, SameUnreadableFrameAfterAResumeIdentifiesAfresh) {
    connected("s-1");
    (void)conn.on_text(dispatch_frame(1, typing(1)));
    const gw::ConnectionEnd resume = gw::EndRetry{};
    const gw::ConnectionEnd fresh = gw::EndRetry{.fresh_identify = true};
    struct Case {
        std::optional<std::uint64_t> dispatch_before;  // a frame read between the failures
        const char* failure;
        gw::ConnectionEnd end;
    };
    const Case cases[] = {
        {std::nullopt, "text frame not UTF-8", resume},
        {std::nullopt, "text frame not UTF-8", fresh},
        {std::nullopt, "text frame not UTF-8", resume},  // counted anew after a fresh identify
        {2, "text frame not UTF-8", resume},
        {std::nullopt, "message too big", resume},
        {std::nullopt, "message too big", fresh},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        if (!state.session_id) state.session_id = "s-2";  // the fresh identify's new session
        if (c.dispatch_before) (void)conn.on_text(dispatch_frame(*c.dispatch_before, typing(1)));
        auto step = conn.on_unreadable_frame(c.failure);
        EXPECT_EQ(step.end, c.end) << "case " << i;
        if (step.end == fresh) state.session_id.reset();  // as the supervisor does
    }
}

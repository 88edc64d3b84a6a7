// The supervisor: what follows each end of an attempt, the wait between attempts and
// the loop over a scripted host.

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/client_core/gateway/frames.hpp"
#include "oru/client_core/gateway/supervisor.hpp"

#include "../../base/tests/log_capture.hpp"

namespace gw = oru::client_core::gateway;
namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Gives an id that can be resumed and a fresh back-off, so the first delay is 500 ms before jitter
// and 250 ms when the draw is 0.0.
gw::SessionState state_with_session() {
    gw::SessionState s;
    s.session_id = "s";
    s.backoff.base = 500ms;
    s.backoff.max = 30s;
    return s;
}

}  // namespace

// `decide_after_attempt` returns the next step and also edits the state it is given: it can count
// up the back-off and drop the session id. Blocks that check those fields therefore build their
// own state.
TEST(GatewaySupervisor, EachEndLeadsToItsNextStep) {
    const auto half = [] { return 0.0; };  // the back-off gives half its delay
    {
        auto s = state_with_session();
        // Starts above zero so that a reset of the count would show as well as an increment.
        s.backoff.attempts = 3;
        auto next = gw::decide_after_attempt(s, gw::ConnectionEnd(gw::EndReconnectNow{}), half);
        EXPECT_EQ(std::get<gw::WaitThen>(next).delay, 0ns);
        EXPECT_EQ(s.backoff.attempts, 3u);  // unchanged
        EXPECT_TRUE(s.session_id);
    }
    {
        auto s = state_with_session();  // the back-off would give 0.25 s
        // The end asks for 5 s and the back-off gives 0.25 s; the longer one is expected. The
        // back-off still counts this attempt, and the false flag keeps the session id.
        auto next = gw::decide_after_attempt(s, gw::ConnectionEnd(gw::EndRetry{5s, false}), half);
        EXPECT_EQ(std::get<gw::WaitThen>(next).delay, 5s);
        EXPECT_EQ(s.backoff.attempts, 1u);
        EXPECT_TRUE(s.session_id);
    }
    {
        auto s = state_with_session();
        // With no delay asked for, the back-off decides: 500 ms halved is 250 ms. The true flag is
        // what clears the session id.
        auto next = gw::decide_after_attempt(s, gw::ConnectionEnd(gw::EndRetry{0ns, true}), half);
        EXPECT_EQ(std::get<gw::WaitThen>(next).delay, 250ms);
        EXPECT_FALSE(s.session_id);
    }
    {
        auto s = state_with_session();  // a failed attempt: at least 1 s, identify afresh
        auto next = gw::decide_after_attempt(s, std::nullopt, half);
        EXPECT_EQ(std::get<gw::WaitThen>(next).delay, 1s);
        EXPECT_FALSE(s.session_id);
        EXPECT_EQ(s.backoff.attempts, 1u);
    }
    {
        auto s = state_with_session();
        EXPECT_TRUE(
            std::holds_alternative<gw::Finish>(gw::decide_after_attempt(s, gw::ConnectionEnd(gw::EndStop{}), half)));
        auto ended = gw::decide_after_attempt(
            s, gw::ConnectionEnd(gw::EndSessionEnded{m::ClientError::gateway_closed(4010)}), half);
        EXPECT_EQ(std::get<gw::EndSession>(ended).error, m::ClientError::gateway_closed(4010));
    }
}

// Each `next` doubles the base once per earlier attempt, caps it, scales it by a factor from one
// half (draw 0.0) to one (draw 1.0), and counts up. So 500 ms gives 250 ms, then 1 s in full gives
// 1 s, then 2 s halved gives 1 s.
TEST(GatewaySupervisor, BackoffDoublesUpToItsMaximumWithHalfJitter) {
    gw::Backoff b{500ms, 30s, 0};
    const auto low = [] { return 0.0; };
    const auto high = [] { return 1.0; };
    EXPECT_EQ(b.next(low), 250ms);
    EXPECT_EQ(b.next(high), 1s);
    EXPECT_EQ(b.next(low), 1s);
    // Doubling 500 ms forty times exceeds what 64-bit nanoseconds can hold, so the cap has to
    // apply without that product overflowing.
    b.attempts = 40;
    EXPECT_EQ(b.next(high), 30s);
    // Jitter comes after the cap: half of 30 s, not a larger delay cut back to 30 s.
    EXPECT_EQ(b.next(low), 15s);
}

TEST(GatewaySupervisor, WaitTickReconnectsAtOnceAfterSleepButNotAtTheDeadline) {
    oru::base::ManualClock clock(1'000'000);
    const auto deadline = clock.now() + 30s;
    // `wall` and `mono` mark the previous tick. `wait_tick` updates them in place, so the same two
    // variables must be passed to every tick of one wait.
    std::int64_t wall = clock.unix_millis();
    auto mono = clock.now();
    clock.advance(5s);
    EXPECT_EQ(gw::wait_tick(clock, deadline, wall, mono), gw::WaitTick::again);
    // Only the wall clock jumps. Had the monotonic clock moved too, the 30 s deadline would have
    // passed and the tick would be `done`.
    clock.set_unix_millis(clock.unix_millis() + 600'000);  // ten minutes asleep
    EXPECT_EQ(gw::wait_tick(clock, deadline, wall, mono), gw::WaitTick::slept);
    // The marks were replaced: the same jump is not seen twice.
    EXPECT_EQ(gw::wait_tick(clock, deadline, wall, mono), gw::WaitTick::again);
    // Both conditions now hold at once: another ten-minute jump, and 5 s + 25 s reaching the 30 s
    // deadline. The deadline must win.
    clock.set_unix_millis(clock.unix_millis() + 600'000);
    clock.advance(25s);  // now at the deadline: done, without the sleep check
    EXPECT_EQ(gw::wait_tick(clock, deadline, wall, mono), gw::WaitTick::done);
}

namespace {

// Plays back one scripted end per attempt and records what the supervisor reports, so a test can
// compare the whole sequence afterwards.
struct ScriptedHost final : gw::SupervisorHost {
    std::deque<std::optional<gw::ConnectionEnd>> ends;  // none: the attempt throws
    std::vector<m::GatewayConnectionState> states;
    std::vector<std::optional<std::string>> session_at_attempt;
    std::optional<m::ClientError> ended;
    bool current = true;

    bool is_current_session() override { return current; }
    void set_connection_state(m::GatewayConnectionState s) override { states.push_back(s); }
    asio::awaitable<gw::ConnectionEnd> run_attempt(gw::SessionState& state,
                                                   oru::base::ChannelReceiver<cc::GatewayCommand>&) override {
        // Copied on entry, because the supervisor may clear the id once the attempt is over.
        session_at_attempt.push_back(state.session_id);
        // `front` on an empty deque is undefined, so a script needs an entry for each attempt the
        // supervisor will make, and something must stop the loop after the last.
        auto next = ends.front();
        ends.pop_front();
        if (!next) throw std::runtime_error("attempt broke");
        co_return *next;
    }
    asio::awaitable<void> session_ended(m::ClientError error) override {
        ended = std::move(error);
        co_return;
    }
};

// Drives the supervisor on the real clock, so waits take real time. The constant draw of 0.0 makes
// each back-off half its delay.
void run(ScriptedHost& host, gw::SessionState& state, oru::base::ChannelReceiver<cc::GatewayCommand>& control) {
    asio::io_context io;
    auto done =
        asio::co_spawn(io, gw::supervise_gateway(host, state, control, *oru::base::system_clock(), [] { return 0.0; }),
                       asio::use_future);
    // Returns as soon as no work is left; 10 s is only the upper limit for a loop that does not
    // finish.
    io.run_for(10s);
    // Must precede `get`, which would block for ever on an unfinished coroutine because nothing
    // runs `io` any more. A failure here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    // Rethrows an exception that escaped the supervisor, which then fails the test.
    done.get();
}

}  // namespace

TEST(GatewaySupervisor, ReportsConnectingThenReconnectingAndEndsTheSessionOnRefusal) {
    auto [sender, control] = oru::base::make_channel<cc::GatewayCommand>();
    ScriptedHost host;
    // Three attempts with two waits between them: the first reports connecting, then each wait and
    // each later attempt reports reconnecting, which makes five states. The refusal adds none.
    host.ends = {gw::ConnectionEnd(gw::EndReconnectNow{}), std::nullopt,
                 gw::ConnectionEnd(gw::EndSessionEnded{m::ClientError::gateway_closed(4010)})};
    gw::SessionState state;
    state.session_id = "s";
    state.backoff.base = 1ms;
    state.backoff.max = 1ms;
    run(host, state, control);
    using S = m::GatewayConnectionState;
    // The fault's wait is at least 1 s; the other waits are short.
    EXPECT_EQ(host.states,
              (std::vector<S>{S::connecting, S::reconnecting, S::reconnecting, S::reconnecting, S::reconnecting}));
    // Reconnecting at once keeps the id for the second attempt; the throw in the second clears it
    // for the third.
    EXPECT_EQ(host.session_at_attempt, (std::vector<std::optional<std::string>>{"s", "s", std::nullopt}));
    EXPECT_EQ(host.ended, m::ClientError::gateway_closed(4010));
}

TEST(GatewaySupervisor, StopDuringTheWaitFinishesWithoutAStateChange) {
    auto [sender, control] = oru::base::make_channel<cc::GatewayCommand>();
    ScriptedHost host;
    // An hour is far beyond the limit in `run`, so the test can pass only if Stop cuts the wait
    // short.
    host.ends = {gw::ConnectionEnd(gw::EndRetry{1h, false})};
    // Both commands are queued before the loop starts, and the scripted attempt does not read
    // them, so the wait receives them. Status goes first because nothing is handled after Stop; it
    // is kept in the state without ending the wait.
    ASSERT_TRUE(sender.send(cc::GatewayCommand{cc::GatewayCommand::Kind::Status, m::StatusSetting::idle, false}));
    ASSERT_TRUE(sender.send(cc::GatewayCommand{cc::GatewayCommand::Kind::Stop}));
    gw::SessionState state;
    run(host, state, control);
    EXPECT_EQ(host.states.size(), 2u);  // connecting, then reconnecting for the wait; nothing after
    EXPECT_EQ(state.pending_status, m::StatusSetting::idle);
    EXPECT_FALSE(host.ended);
}

TEST(GatewaySupervisor, ReplacedSessionFinishesQuietly) {
    auto [sender, control] = oru::base::make_channel<cc::GatewayCommand>();
    ScriptedHost host;
    // The script is empty, so the check has to come before the first state report and the first
    // attempt.
    host.current = false;
    gw::SessionState state;
    run(host, state, control);
    EXPECT_TRUE(host.states.empty());
    EXPECT_TRUE(host.session_at_attempt.empty());
}

// A refusal's reason is the server's: an error record whose message the session's end
// is logged with. The line stays one line and does not hold the token.
TEST(GatewaySupervisor, TheServersTextInTheSessionsEndIsLoggedSafely) {
    auto [sender, control] = oru::base::make_channel<cc::GatewayCommand>();
    ScriptedHost host;
    // In the raw string the escapes belong to JSON, so parsing turns them into a real newline,
    // escape character, line separator and direction override.
    host.ends = {
        gw::close_frame_end(4004, R"({"code":49999,"message":"x\nFORGED \u001b[2J \u2028\u202e secret-token"})")};
    gw::SessionState state;
    // Redaction needs the token from the state to recognise it inside the message.
    state.token = "secret-token";
    oru::test::LogCapture log("client_core::gateway", std::nullopt, oru::test::LogCapture::Form::message);
    run(host, state, control);
    ASSERT_TRUE(host.ended);
    const auto text = log.text();
    // The doubled backslashes stand for visible escapes in the log. The code shown is 49999 from
    // the body, not the close code 4004.
    ASSERT_EQ(log.count("gateway: session ended (x\\nFORGED \\x1b[2J \\u{2028}\\u{202e} <redacted> (code 49999))\n"),
              1u)
        << text;
    // Covers all the captured text, not just the line counted above.
    EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
}

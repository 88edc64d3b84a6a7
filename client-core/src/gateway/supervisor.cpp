// The gateway supervisor: attempts, back-off, sleep detection, the end of a session.

#include "oru/client_core/gateway/supervisor.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/log.hpp"
#include "oru/base/select.hpp"
#include "oru/client_core/log_text.hpp"
#include "gateway_log.hpp"

namespace oru::client_core::gateway {

namespace m = oru::model;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps the gateway connection going: supervise_gateway runs one attempt after another,
// decide_after_attempt turns the end of each into a next step, and wait_between sits out the delay
// while still taking commands. SessionState is shared by all of them and outlives a single
// attempt, so a kept session id, the back-off count and the latest idle or status command carry
// over into the next one. During an attempt the control channel belongs to the host's run_attempt;
// it is read here between attempts.
AfterAttempt decide_after_attempt(SessionState& state, const std::optional<ConnectionEnd>& end,
                                  const std::function<double()>& random) {
    // No end at all means the attempt threw. The wait then has a floor of one second: a back-off
    // of 300 ms becomes 1 s, one of 4 s stays 4 s.
    if (!end) {
        gateway_log()->error("gateway: a connection attempt panicked, identifying again");
        state.session_id.reset();
        return WaitThen{std::max(Duration(1s), state.backoff.next(random))};
    }
    struct V {
        SessionState& state;
        const std::function<double()>& random;
        AfterAttempt operator()(const EndStop&) const { return Finish{}; }
        AfterAttempt operator()(const EndSessionEnded& e) const { return EndSession{e.error}; }
        AfterAttempt operator()(const EndRetry& r) const {
            if (r.fresh_identify) state.session_id.reset();
            // The longer of the two waits wins: a minimum of 5 s against a back-off of 2 s gives 5
            // s. The back-off is asked for its next value even when the minimum wins.
            return WaitThen{std::max(r.min_delay, state.backoff.next(random))};
        }
        // A zero delay leaves the back-off untouched; wait_between then finds its deadline already
        // reached at the first timer tick.
        AfterAttempt operator()(const EndReconnectNow&) const { return WaitThen{0ns}; }
    };
    return std::visit(V{state, random}, *end);
}

// The deadline is tested first, so a wait that has run out ends as done even if the device slept
// through it. Otherwise both marks move up to the present, and the next call judges only the time
// since this one.
WaitTick wait_tick(const base::Clock& clock, TimePoint deadline, std::int64_t& watch_wall_ms, TimePoint& watch_mono) {
    if (clock.now() >= deadline) return WaitTick::done;
    const auto wall = clock.unix_millis();
    const auto mono = clock.now();
    const bool slept = slept_between(watch_wall_ms, watch_mono, wall, mono);
    watch_wall_ms = wall;
    watch_mono = mono;
    return slept ? WaitTick::slept : WaitTick::again;
}

Control control_of(const std::expected<GatewayCommand, base::ChannelError>& received) {
    Control out;
    // A failed receive counts as a stop, so the supervisor ends with its channel instead of
    // waiting on it again.
    if (!received) {
        out.stop = true;
        return out;
    }
    switch (received->kind) {
        case GatewayCommand::Kind::Stop: out.stop = true; break;
        case GatewayCommand::Kind::Status: out.status = received->status; break;
        case GatewayCommand::Kind::Idle: out.idle = received->idle; break;
    }
    return out;
}

namespace {

// The wait between attempts; false when the supervisor is to finish.
asio::awaitable<bool> wait_between(SessionState& state, base::ChannelReceiver<GatewayCommand>& control,
                                   const base::Clock& clock, Duration delay) {
    const TimePoint deadline = clock.now() + delay;
    std::int64_t watch_wall = clock.unix_millis();
    TimePoint watch_mono = clock.now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Waking at least every 5 s is what lets a sleep be noticed early: a delay of 12 s is
        // checked at about 5, 10 and 12 s.
        const TimePoint tick = std::min(deadline, clock.now() + Duration(5s));
        timer.expires_after(std::max(Duration(0), tick - clock.now()));
        auto got = co_await base::receive_until(control, timer);
        if (got.index() == 0) {
            const Control c = control_of(got.take_first());
            if (c.stop) co_return false;
            if (c.idle) state.idle = *c.idle;
            if (c.status) state.pending_status = c.status;
            // The deadline was fixed at the start, so a command neither shortens nor lengthens the
            // wait. The sleep marks stay as they were too.
            continue;
        }
        switch (wait_tick(clock, deadline, watch_wall, watch_mono)) {
            case WaitTick::done: co_return true;
            case WaitTick::slept:
                gateway_log()->info("gateway: the device slept, reconnecting now");
                // The failures before the sleep no longer count, so the next back-off starts from
                // the beginning.
                state.backoff.attempts = 0;
                co_return true;
            case WaitTick::again: break;
        }
    }
}

}  // namespace

asio::awaitable<void> supervise_gateway(SupervisorHost& host, SessionState& state,
                                        base::ChannelReceiver<GatewayCommand>& control, const base::Clock& clock,
                                        std::function<double()> random) {
    bool first = true;
    for (;;) {
        // Asked again on every round, since the session may have been replaced during the attempt
        // or the wait.
        if (!host.is_current_session()) co_return;
        host.set_connection_state(first ? m::GatewayConnectionState::connecting
                                        : m::GatewayConnectionState::reconnecting);
        first = false;
        std::optional<ConnectionEnd> end;
        // Either handler leaves the end empty, which decide_after_attempt takes as its signal to
        // identify again.
        try {
            end = co_await host.run_attempt(state, control);
        } catch (const std::exception& e) {
            gateway_log()->debug("gateway: the attempt failed with: {}", e.what());
        } catch (...) {}
        // Cleared however the attempt ended, so that its deadline cannot carry over into the next
        // one.
        state.ready_deadline.reset();
        auto next = decide_after_attempt(state, end, random);
        if (std::holds_alternative<Finish>(next)) co_return;
        if (auto* ended = std::get_if<EndSession>(&next)) {
            gateway_log()->warn("gateway: session ended ({})", server_error_for_log(ended->error, state.token));
            co_await host.session_ended(ended->error);
            co_return;
        }
        const Duration delay = std::get<WaitThen>(next).delay;
        if (host.is_current_session()) host.set_connection_state(m::GatewayConnectionState::reconnecting);
        gateway_log()->debug("gateway: reconnecting in {}", duration_text(delay));
        if (!co_await wait_between(state, control, clock, delay)) co_return;
    }
}

}  // namespace oru::client_core::gateway

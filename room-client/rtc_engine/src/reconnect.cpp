// The recovery of a lost connection: up to ten attempts, each a resume of the current
// session (same participant on a new signalling connection, the peer connections kept)
// or a full restart (a new session joined from scratch), with a jittered back-off
// between them that a retry-now request or the engine's close cuts short.

#include "oru/room/rtc_engine/engine.hpp"
#include "logs.hpp"

#include "session_internal.hpp"

#include "oru/base/log.hpp"
#include "oru/room/proto/codec.hpp"
#include "oru/room/rtc_engine/bounds.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace ee = engine_event;

// A Leave(Disconnect) from the server, or a refused credential: no further attempt.
struct Stop {
    bool leave = false;
    proto::DisconnectReason reason = proto::DisconnectReason::UnknownReason;
};

std::optional<Stop> stopping_failure(const EngineError& error) {
    const auto* signal = std::get_if<engine_error::Signal>(&error.value);
    if (!signal) return std::nullopt;
    namespace e = signal_client::signal_error;
    if (const auto* leave = std::get_if<e::LeaveRequest>(&signal->error.value)) {
        if (leave->action == proto::LeaveAction::Disconnect) return Stop{true, leave->reason};
        return std::nullopt;
    }
    if (const auto* client = std::get_if<e::Client>(&signal->error.value)) {
        if (client->status == 401 || client->status == 403) return Stop{false, proto::DisconnectReason::JoinFailure};
    }
    return std::nullopt;
}

// A refused upgrade carries only its status; the validate endpoint of the same rejoin
// URL says why. A credential refused there ends the recovery at once instead of
// costing a full join that the server would refuse as well.
asio::awaitable<signal_client::SignalError> resume_refusal(const signal_client::SignalClientInner& inner,
                                                           signal_client::SignalError error,
                                                           std::int32_t reconnect_reason) {
    if (!std::holds_alternative<signal_client::signal_error::Handshake>(error.value)) co_return error;
    signal_client::JoinUrlRequest rejoin{
        .use_v1 = inner.single_pc, .reconnect = true, .reconnect_reason = reconnect_reason};
    if (inner.join_response.participant) rejoin.participant_sid = inner.join_response.participant->sid;
    auto url = signal_client::signal_join_url(inner.url, inner.options, rejoin);
    if (!url) co_return error;
    auto validating = signal_client::signal_validate(std::move(*url), signal_client::signal_token(inner),
                                                     inner.options.timings.validate);
    auto better = co_await std::move(validating);
    if (!better) co_return error;
    co_return std::move(*better);
}

using Connecting = base::TaskHandle<std::expected<SessionConnected, EngineError>>;

// A session a cancelled restart joined, or may have joined, but never made the engine's:
// the server lists it until it is left, so it is left here, by the close's deadline. Only
// the close cuts a restart off: a connect still under way is cancelled at once rather
// than waited for (a slow join would hold the close), and leaves on its stream whatever
// the server holds of it, answered or not. One that ended with a session meanwhile
// has that session closed.
asio::awaitable<void> leave_unused_session(std::optional<Connecting> connecting, std::shared_ptr<RtcSession> session,
                                           CloseDeadline deadline) {
    if (!session && connecting) {
        connecting->cancel();
        auto joined = co_await connecting->join();
        if (joined && *joined) session = (*joined)->session;
    }
    if (!session) co_return;
    engine_log()->debug("leaving the session of a cancelled restart");
    auto closing = session_close(std::move(session), proto::DisconnectReason::ClientInitiated, deadline);
    co_await std::move(closing);
}

std::chrono::milliseconds backoff_delay(const EngineTimings& timings, std::uint32_t attempt) {
    return timings.backoff_delay ? timings.backoff_delay(attempt) : reconnect_backoff_delay(attempt);
}

bool session_has_room_for_ice_restart(const RtcSession& s) {
    if (s.publisher && !s.publisher->has_room_for_ice_restart()) return false;
    return !s.subscriber || s.subscriber->has_room_for_ice_restart();
}

// The most any of the session's connections took.
std::size_t session_remote_candidates_taken(const RtcSession& s) {
    std::size_t most = s.publisher ? s.publisher->remote_candidates_taken() : 0;
    if (s.subscriber) most = std::max(most, s.subscriber->remote_candidates_taken());
    return most;
}

}  // namespace

std::chrono::milliseconds reconnect_backoff_cap(std::uint32_t attempt) {
    constexpr std::uint64_t base = 300, limit = 7000;
    if (attempt == 0) attempt = 1;
    // 300 × 2^(n−1) passes the limit from the sixth attempt on: stop doubling there.
    std::uint64_t cap = base;
    for (std::uint32_t i = 1; i < attempt && cap < limit; ++i) cap *= 2;
    return std::chrono::milliseconds(std::max<std::uint64_t>(1, std::min(cap, limit)));
}

std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t attempt) {
    const auto cap = static_cast<std::uint64_t>(reconnect_backoff_cap(attempt).count());
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t nanos = 0;
    if (since.count() > 0) {
        nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                           1'000'000'000);
    }
    return std::chrono::milliseconds(nanos % (cap + 1));
}

asio::awaitable<void> RtcEngine::tell_room(EngineEvent event, base::OneshotReceiver<bool> reply) {
    // A room that is gone drops the event and with it the reply, which ends the wait.
    if (!events_.send(std::move(event))) co_return;
    (void)co_await reply.receive();
}

asio::awaitable<void> RtcEngine::reconnect_outcome(bool network_change) {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    std::optional<base::AsyncRwLock::WriteGuard> gate;
    gate.emplace(co_await reconnect_gate_.write());
    std::variant<std::expected<void, EngineError>, std::monostate> outcome;
    for (bool settle = network_change;;) {
        if (settle) {
            // A resume over a network that is not up yet fails at once and turns into
            // full reconnects: the restart waits for the new address first.
            asio::steady_timer pause(co_await asio::this_coro::executor, timings_.network_settle);
            (void)co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || close_notifier_.notified());
            if (closed()) {
                engine_log()->debug("reconnection cancelled");
                co_return;
            }
        }
        // The close may come at any wait of the loop: the loop is then dropped where it is.
        outcome = co_await (reconnect_loop() || close_notifier_.notified());
        bool again = false, network_again = false;
        {
            std::unique_lock lock(state_mutex_);
            // A loss reported while the loop finished (after its last check) only marked
            // the next attempt as a full one; with no next attempt it would be lost, and
            // the room would sit on a dead connection.
            const bool recovered = outcome.index() == 0 && std::get<0>(outcome) && state_.running &&
                                   state_.reconnect_allowed && !state_.closed;
            again = recovered && (state_.full_reconnect || state_.network_changed);
            network_again = again && !state_.full_reconnect;
            // A failed recovery stays "reconnecting" through the close below.
            // A loop that failed because a close came (it cut the restart's teardown short,
            // or found the engine closed at an attempt) was ended by the user's leave: it
            // is cancelled, not a failed recovery. A server's refusal closes the engine
            // too, but forbids reconnecting first, and stays a failure.
            if (outcome.index() == 0 && !std::get<0>(outcome) && state_.closed && state_.reconnect_allowed)
                outcome = std::monostate{};
            const bool failed = outcome.index() == 0 && !std::get<0>(outcome);
            if (!again && !failed) {
                state_.reconnecting = false;
                state_.network_changed = false;
            }
        }
        if (!again) break;
        settle = network_again;
        if (network_again)
            engine_log()->info("network changed again while recovering, restarting ICE once more");
        else
            engine_log()->warn("connection lost again while recovering, reconnecting");
    }
    if (outcome.index() == 1) {
        engine_log()->debug("reconnection cancelled");
        co_return;
    }
    auto& result = std::get<0>(outcome);
    if (result) {
        engine_log()->info("RtcEngine successfully recovered");
        co_return;
    }
    // Each failed attempt has been logged with its error by the loop.
    engine_log()->error("failed to reconnect to the deruvur room");
    if (!closed()) {
        proto::DisconnectReason reason;
        {
            std::shared_lock lock(state_mutex_);
            reason = state_.reason;
        }
        // Still under the gate: a publish or request waiting for it must find the engine
        // closed, not a session the close is taking down.
        auto closing = close_session(reason, std::chrono::steady_clock::now() + timings_.close_bound);
        co_await std::move(closing);
    }
    gate.reset();
    std::unique_lock lock(state_mutex_);
    state_.reconnecting = false;
}

asio::awaitable<std::expected<void, EngineError>> RtcEngine::reconnect_loop() {
    using namespace asio::experimental::awaitable_operators;
    std::string url, token;
    {
        std::shared_lock lock(state_mutex_);
        if (state_.session && state_.session->signal_client) {
            url = signal_client::signal_url(*state_.session->signal_client->inner());
            token = signal_client::signal_token(*state_.session->signal_client->inner());
        }
    }
    bool resuming_sent = false, restarting_sent = false;
    auto executor = co_await asio::this_coro::executor;
    // A recovery that was lost again at once did not mend the connection: the next one
    // waits the loop's back-off for the number of such losses in a row, after the room
    // has been told the connection is being recovered (else it shows it connected while
    // it waits). Each recovery still has its ten attempts; one that lasts ends the count.
    std::uint32_t quick_losses = 0;
    bool full_at_start = false;
    {
        std::unique_lock lock(state_mutex_);
        // A close that ended while this loop waited to start has spent its wake-up: the
        // pause below would not be cut short by it.
        if (state_.closed) co_return std::unexpected(EngineError::connection("attempt canncelled, engine is closed"));
        if (state_.recovered_at && std::chrono::steady_clock::now() - *state_.recovered_at < timings_.recovery_lasting)
            quick_losses = state_.quick_losses + 1;
        state_.quick_losses = quick_losses;
        full_at_start = state_.full_reconnect;
    }
    if (quick_losses > 0) {
        auto pausing = pause_after_quick_loss(quick_losses, full_at_start);
        co_await std::move(pausing);
        (full_at_start ? restarting_sent : resuming_sent) = true;
    }
    const auto recovered = [&] {
        std::unique_lock lock(state_mutex_);
        state_.recovered_at = std::chrono::steady_clock::now();
    };
    for (std::uint32_t attempt = 1; attempt <= reconnect_attempts; ++attempt) {
        bool is_closed, full;
        std::shared_ptr<RtcSession> current;
        {
            std::shared_lock lock(state_mutex_);
            is_closed = state_.closed;
            full = state_.full_reconnect;
            current = state_.session;
        }
        if (is_closed) co_return std::unexpected(EngineError::connection("attempt canncelled, engine is closed"));
        // A resume restarts ICE on the connections it keeps, and the library holds every
        // generation's remote candidates until the connection ends. A server that drops
        // the signalling after each resume would pile them up: once a connection has no
        // room left for another generation, the recovery starts afresh instead.
        if (!full && current && !session_has_room_for_ice_restart(*current)) {
            engine_log()->warn(
                "a peer connection has taken {} remote ICE candidates, too many for another ICE restart: "
                "reconnecting with new connections",
                session_remote_candidates_taken(*current));
            std::unique_lock lock(state_mutex_);
            state_.full_reconnect = true;
            full = true;
        }
        std::expected<void, EngineError> result;
        if (!full) {
            if (!resuming_sent) {
                resuming_sent = true;
                auto [tx, rx] = RecoveryReply::make();
                auto op = tell_room(EngineEvent{ee::Resuming{std::move(tx)}}, std::move(rx));
                co_await std::move(op);
            }
            engine_log()->error("resuming connection... attempt: {}", attempt);
            result = co_await session_restart_or_resume();
            if (result) {
                recovered();
                auto [tx, rx] = RecoveryReply::make();
                auto op = tell_room(EngineEvent{ee::Resumed{std::move(tx)}}, std::move(rx));
                co_await std::move(op);
                co_return std::expected<void, EngineError>{};
            }
        } else {
            if (!restarting_sent) {
                restarting_sent = true;
                auto [tx, rx] = RecoveryReply::make();
                auto op = tell_room(EngineEvent{ee::Restarting{std::move(tx)}}, std::move(rx));
                co_await std::move(op);
            }
            engine_log()->error("restarting connection... attempt: {}", attempt);
            result = co_await restart_session(url, token);
            if (result) {
                recovered();
                auto [tx, rx] = RecoveryReply::make();
                auto op = tell_room(EngineEvent{ee::Restarted{std::move(tx)}}, std::move(rx));
                co_await std::move(op);
                co_return std::expected<void, EngineError>{};
            }
        }
        const char* during = full ? "restart" : "resume";
        if (auto stop = stopping_failure(result.error())) {
            {
                std::unique_lock lock(state_mutex_);
                state_.reconnect_allowed = false;
            }
            if (stop->leave) {
                engine_log()->warn("server requested disconnect during {}: {}", during, enum_debug(stop->reason));
            } else {
                engine_log()->warn("authentication rejected during {} ({}); not retrying", during,
                                   result.error().text());
            }
            auto closing = close_session(stop->reason, std::chrono::steady_clock::now() + timings_.close_bound);
            co_await std::move(closing);
            if (stop->leave)
                co_return std::unexpected(
                    EngineError::connection(fmt::format("server requested disconnect during {}", during)));
            co_return std::unexpected(EngineError::connection("authentication failed during reconnect"));
        }
        // An attempt that a close ended is the user's leave, not a fault of the connection.
        engine_log()->log(closed() ? spdlog::level::debug : spdlog::level::err, "{} connection failed: {}",
                          full ? "restarting" : "resuming", result.error().text());
        // No back-off and no further attempt for an engine that is being closed.
        if (closed()) co_return std::unexpected(std::move(result.error()));
        if (!full) {
            std::unique_lock lock(state_mutex_);
            state_.full_reconnect = true;
        }
        asio::steady_timer backoff(executor, backoff_delay(timings_, attempt));
        auto woke = co_await (backoff.async_wait(asio::as_tuple(asio::use_awaitable)) || retry_now_.notified() ||
                              close_notifier_.notified());
        if (woke.index() == 1) engine_log()->debug("retry_now signalled, skipping reconnect backoff");
        if (woke.index() == 2) engine_log()->debug("engine closed, cancelling reconnect backoff");
    }
    co_return std::unexpected(EngineError::connection(fmt::format("failed to reconnect after {}", reconnect_attempts)));
}

asio::awaitable<void> RtcEngine::pause_after_quick_loss(std::uint32_t quick_losses, bool full) {
    using namespace asio::experimental::awaitable_operators;
    engine_log()->warn(
        "the connection was lost again right after its recovery ({} in a row): the next one "
        "follows a back-off",
        quick_losses);
    // Told first: the room would show the connection up for the whole wait.
    auto [tx, rx] = RecoveryReply::make();
    auto op = full ? tell_room(EngineEvent{ee::Restarting{std::move(tx)}}, std::move(rx))
                   : tell_room(EngineEvent{ee::Resuming{std::move(tx)}}, std::move(rx));
    co_await std::move(op);
    // Only the close cuts this wait short: every leave of the server asks for a retry
    // now, and it is the server's drops that are being paced. One asked meanwhile is
    // taken here, not kept to cut a later back-off.
    const auto executor = co_await asio::this_coro::executor;
    const auto until = std::chrono::steady_clock::now() + backoff_delay(timings_, quick_losses);
    for (;;) {
        asio::steady_timer pause(executor, until);
        auto woke = co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || retry_now_.notified() ||
                              close_notifier_.notified());
        if (woke.index() != 1) break;
    }
}

asio::awaitable<std::expected<void, EngineError>> RtcEngine::restart_session(const std::string& url,
                                                                             const std::string& token) {
    auto options = [&] {
        std::shared_lock lock(state_mutex_);
        return state_.session ? state_.session->options : EngineOptions{};
    }();
    std::shared_ptr<base::TaskHandle<void>> teardown;
    {
        std::unique_lock lock(state_mutex_);
        // The new session gathers on the networks as they are now.
        state_.network_changed = false;
        auto old = state_.session;
        auto task = std::exchange(state_.engine_task_handle, std::nullopt);
        if (old) {
            std::erase_if(state_.replaced_sessions, [](const auto& gone) { return gone.expired(); });
            state_.replaced_sessions.push_back(old);
        }
        // The old session's task is gone before the new one starts: two would both handle
        // the room's events. The teardown is published with the task taken, so that a
        // close never finds the task gone and no teardown to wait for.
        if (task) {
            state_.old_session = old;
            teardown = std::make_shared<base::TaskHandle<void>>(base::spawn_detached(
                executor_,
                [](std::shared_ptr<RtcEngine> e, EngineTask t, std::shared_ptr<RtcSession> s,
                   CloseDeadline deadline) -> asio::awaitable<void> {
                    auto ending = e->end_engine_task(std::move(t), std::move(s),
                                                     proto::DisconnectReason::ClientInitiated, "restart", deadline);
                    co_await std::move(ending);
                }(shared_from_this(), std::move(*task), std::move(old),
                                           std::chrono::steady_clock::now() + timings_.close_bound),
                "rtc_engine", "restart's close of the old session"));
            state_.old_session_close = teardown;
        }
    }
    if (teardown) {
        // A cancel of this wait (the close ending the loop) leaves the teardown running.
        (void)co_await teardown->join();
        // A close that came meanwhile has waited for the teardown and ends the engine: a
        // session joined now would only be left again.
        if (closed())
            co_return std::unexpected(EngineError::connection("engine closed while the restart left the old session"));
    }
    if (!factory_) co_return std::unexpected(EngineError::internal("no peer connection factory to restart with"));
    // The connect is a task of its own, so that a close cancelling this restart does not
    // cut it off half-way: the server would keep what it joined until its departure
    // timeout. Whatever this restart joined and did not install is left instead, and the
    // connect, once cut off, leaves by the close's deadline.
    const auto cut_deadline = std::make_shared<std::atomic<CloseDeadline>>(CloseDeadline::max());
    options.signal.cut_deadline = cut_deadline;
    std::optional<Connecting> connecting = base::spawn(executor_, session_connect(url, token, options, *factory_));
    std::shared_ptr<RtcSession> session;
    std::optional<SessionConnected> connected;
    try {
        auto joining = connecting->join();
        auto joined = co_await std::move(joining);
        connecting.reset();
        if (!joined)
            co_return std::unexpected(EngineError::internal("restart connect ended: " + joined.error().message));
        if (!*joined) co_return std::unexpected(std::move(joined->error()));
        connected.emplace(std::move(**joined));
        session = connected->session;
        {
            auto [tx, rx] = RecoveryReply::make();
            auto join = session->signal_client->inner()->join_response;
            auto op = tell_room(EngineEvent{ee::SignalRestarted{std::move(join), std::move(tx)}}, std::move(rx));
            co_await std::move(op);
        }
        auto finishing = finish_session_connect(session, options.timings.publisher_wait);
        auto ready = co_await std::move(finishing);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
    } catch (...) {
        // What this restart joined, or may have, is left before the close returns: the
        // server would list the session until its departure timeout, and the others
        // would see a member who has gone.
        CloseDeadline deadline = std::chrono::steady_clock::now() + timings_.close_bound;
        {
            std::shared_lock lock(state_mutex_);
            if (state_.close_deadline) deadline = *state_.close_deadline;
        }
        cut_deadline->store(deadline);
        auto leaving = std::make_shared<base::TaskHandle<void>>(
            base::spawn_detached(executor_, leave_unused_session(std::move(connecting), std::move(session), deadline),
                                 "rtc_engine", "leaving a cancelled restart's session"));
        std::unique_lock lock(state_mutex_);
        state_.leaving_tasks.push_back(std::move(leaving));
        throw;
    }
    bool closed_meanwhile = false;
    {
        std::unique_lock lock(state_mutex_);
        // A close that began while this restart finished its connect (it wakes the
        // loop only once it has refused the replaced sessions' waits) has already
        // taken what it ends: a session installed now would never be left, and the
        // server would list the member after the room has gone. It is left instead,
        // by the close's deadline, as a cancelled restart's is.
        if (state_.closed) {
            closed_meanwhile = true;
            const CloseDeadline deadline =
                state_.close_deadline.value_or(std::chrono::steady_clock::now() + timings_.close_bound);
            state_.leaving_tasks.push_back(std::make_shared<base::TaskHandle<void>>(
                base::spawn_detached(executor_, leave_unused_session(std::nullopt, std::move(session), deadline),
                                     "rtc_engine", "leaving a cancelled restart's session")));
        } else {
            state_.session = session;
            state_.full_reconnect = false;
            auto close_tx = std::make_unique<CloseSender>();
            auto new_task = base::spawn(executor_, engine_task(weak_from_this(), std::move(connected->events),
                                                               close_tx->subscribe(), timings_));
            state_.engine_task_handle.emplace(std::move(new_task), std::move(close_tx));
        }
    }
    if (closed_meanwhile)
        co_return std::unexpected(EngineError::connection("engine closed while the restart finished"));
    co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<void, EngineError>> RtcEngine::session_restart_or_resume() {
    std::shared_ptr<RtcSession> s;
    std::uint32_t reconnect_reason;
    {
        std::shared_lock lock(state_mutex_);
        s = state_.session;
        reconnect_reason = state_.reconnect_reason;
    }
    if (!s || !s->signal_client) co_return std::unexpected(EngineError::connection("engine is closed"));
    // Taken first: a transport that changes state during the signalling steps counts.
    const auto before_restart = pc_snapshot(*s);
    // Publishes asked over the stream this resume replaces: their answers may have gone
    // out over it after it broke, and no other answer will come.
    auto asked = co_await session_waiting_tracks(s);
    co_await session_watch_identities(s);
    auto resuming = signal_client::signal_resume(*s->signal_client, static_cast<std::int32_t>(reconnect_reason));
    auto response = co_await std::move(resuming);
    if (!response) {
        auto refusal = resume_refusal(*s->signal_client->inner(), std::move(response.error()),
                                      static_cast<std::int32_t>(reconnect_reason));
        auto reason = co_await std::move(refusal);
        co_return std::unexpected(EngineError{engine_error::Signal{std::move(reason)}});
    }
    session_detail::debug_server_text("received reconnect response", [&] { return proto::text_form(*response); });
    // Its ICE servers as a join's: one beyond its bounds or of no known form is left out.
    auto config = rtc_config_from(response->ice_servers, response->client_configuration, s->options.rtc_config);
    const auto bound = s->options.timings.library_call;
    {
        auto setting = set_configuration_off_runtime(s->publisher->peer_connection(), config, bound);
        if (auto set = co_await std::move(setting); !set) co_return std::unexpected(std::move(set.error()));
    }
    if (s->subscriber) {
        auto setting = set_configuration_off_runtime(s->subscriber->peer_connection(), config, bound);
        if (auto set = co_await std::move(setting); !set) co_return std::unexpected(std::move(set.error()));
    }
    if (!s->dc_tx.send(DataChannelEvent{dc_event::RetryReliable{response->last_message_seq, DataPacketKind::Reliable}}))
        session_log()->error("Failed to request reliable retry: SendError { .. }");
    {
        auto [tx, rx] = RecoveryReply::make();
        auto op = tell_room(EngineEvent{ee::SignalResumed{std::move(*response), std::move(tx)}}, std::move(rx));
        co_await std::move(op);
    }
    {
        // A network change noticed up to here is followed by this resume's ICE restart:
        // the server restarts the subscriber's once it has answered the resume, and the
        // publisher's offer comes next, both gathering on the networks as they are now.
        // (Each connection reports the same change: both reports land here.) One
        // noticed later needs another restart.
        std::unique_lock lock(state_mutex_);
        state_.network_changed = false;
    }
    // The publisher restarts ICE once it has been asked to negotiate (or is the only
    // connection): a drop during its first negotiation, before it left New, needs the
    // restart as much as one after.
    auto viewing = session_sync_view(s);
    const bool publisher_needed = (co_await std::move(viewing)).has_published;
    if (s->single_pc_active || publisher_needed) {
        const OfferRequest restart{.ice_restart = true};
        // Made on the strand, as every other offer: a section queued to stop is stopped
        // only once the check made there finds that no other track has taken it.
        auto offering = on_strand(*s, s->publisher->munge_offer_sdp(restart));
        auto offered = co_await std::move(offering);
        if (!offered) co_return offered;
    }
    auto waited =
        co_await wait_pc_connection(s, s->options.timings.publisher_wait, std::chrono::seconds(3), before_restart);
    if (!waited) co_return waited;
    // The new signalling stream may have ended during the steps above; a resume over
    // it would look connected while the server no longer hears from us.
    if (!co_await signal_client::signal_is_connected(*s->signal_client))
        co_return std::unexpected(EngineError::connection("signal connection severed during resume"));
    {
        // Still queued, a publish never went out over the old stream: the queue sends it
        // now, once.
        auto& inner = *s->signal_client->inner();
        auto guard = co_await inner.queue_lock.lock();
        for (const auto& queued : inner.queue)
            if (const auto* add = std::get_if<proto::signal_request::AddTrack>(&queued.message)) asked.erase(add->cid);
    }
    co_await signal_client::signal_finish_resume(*s->signal_client);
    // Asked again over the new stream: the server answers a track it already added
    // for the same cid with that track's record.
    for (auto& request : co_await session_track_requests(s, std::move(asked))) {
        session_log()->debug("asking again for the answer to the publish of {}", request.cid);
        proto::SignalRequest add;
        add.message.emplace<proto::signal_request::AddTrack>(std::move(request));
        auto sending = s->signal_client->send(std::move(add));
        co_await std::move(sending);
    }
    auto seen = co_await session_take_identities(s);
    if (seen) (void)events_.send(EngineEvent{ee::ParticipantReconcile{std::move(*seen)}});
    co_return std::expected<void, EngineError>{};
}

}  // namespace oru::room::rtc_engine

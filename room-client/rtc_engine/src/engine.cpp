#include "oru/room/rtc_engine/engine.hpp"
#include "logs.hpp"

#include "oru/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fmt/format.h>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<void> engine_task(std::weak_ptr<RtcEngine> weak, base::ChannelReceiver<SessionEvent> events,
                                  CloseSignal close, EngineTimings timings) {
    auto* input = &events;
    for (;;) {
        auto next = co_await next_event(input, close);
        if (next.kind == NextEvent<SessionEvent>::Kind::closed) break;
        if (next.kind == NextEvent<SessionEvent>::Kind::ended) {
            input = nullptr;
            continue;
        }
        auto engine = weak.lock();
        if (!engine) break;
        const auto what = next.event->watched();
        auto handler = engine->on_session_event(std::move(*next.event));
        auto outcome = co_await run_watched(std::move(handler), engine_log(),
                                            "session_event is taking too much time: {}", what, timings);
        if (outcome.kind == HandlerOutcome::Kind::failed) {
            // The engine cannot go on without its handler: close it with the error
            // rather than leave the room's events unread.
            engine_log()->error("session event handler panicked: {}", outcome.failure);
            (void)base::spawn_detached(
                engine->executor(),
                [](std::shared_ptr<RtcEngine> e) -> asio::awaitable<void> {
                    co_await e->close(proto::DisconnectReason::UnknownReason);
                }(engine),
                "rtc_engine", "engine close");
            break;
        }
    }
    engine_log()->debug("engine task closed");
}

std::pair<std::shared_ptr<RtcEngine>, base::ChannelReceiver<EngineEvent>> RtcEngine::start(
    const asio::any_io_executor& executor, std::shared_ptr<RtcSession> session,
    base::ChannelReceiver<SessionEvent> session_events, EngineTimings timings,
    std::optional<webrtc_binding::PeerConnectionFactory> factory) {
    auto [events_tx, events_rx] = base::make_channel<EngineEvent>();
    auto engine = std::make_shared<RtcEngine>(executor, std::move(events_tx), timings);
    engine->factory_ = std::move(factory);
    if (engine->factory_)
        if (auto runtime = webrtc_binding::Runtime::current();
            runtime && runtime->peer_connection_factory() == engine->factory_->handle())
            engine->runtime_ = std::move(runtime);
    auto close_tx = std::make_unique<CloseSender>();
    auto task = base::spawn(executor, engine_task(engine, std::move(session_events), close_tx->subscribe(), timings));
    {
        std::unique_lock lock(engine->state_mutex_);
        engine->state_.session = std::move(session);
        engine->state_.engine_task_handle.emplace(std::move(task), std::move(close_tx));
    }
    return {engine, std::move(events_rx)};
}

asio::awaitable<std::expected<std::pair<std::shared_ptr<RtcEngine>, base::ChannelReceiver<EngineEvent>>, EngineError>>
RtcEngine::connect(std::string url, std::string token, EngineOptions options,
                   webrtc_binding::PeerConnectionFactory factory) {
    auto timings = options.timings;
    auto connecting = session_connect(std::move(url), std::move(token), std::move(options), factory);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto session = connected->session;
    std::exception_ptr cut;
    try {
        auto ready = co_await finish_session_connect(session, timings.publisher_wait);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
    } catch (...) {
        cut = std::current_exception();
    }
    if (cut) {
        // Cancelled while its connection came up: the session, never installed, is left
        // and closed, or its signalling would keep a member on the server that nobody runs.
        co_await asio::this_coro::reset_cancellation_state();
        auto closing = session_close(session, proto::DisconnectReason::ClientInitiated);
        co_await std::move(closing);
        std::rethrow_exception(cut);
    }
    co_return start(co_await asio::this_coro::executor, session, std::move(connected->events), timings,
                    std::move(factory));
}

RtcEngine::~RtcEngine() {
    // The last owner is gone, so nothing else reads the state now. A close that began
    // (or ended) already saw to the session.
    if (state_.closed) return;
    auto session = std::move(state_.session);
    if (auto task = std::exchange(state_.engine_task_handle, std::nullopt)) task->second->fire();
    if (!session) return;
    engine_log()->warn("engine released without its close: leaving the room");
    session->leaving_with_engine = true;
    // The session's own close, left to run on the executor: its tasks end there, and the
    // leave goes out within the close's bound, so the server lets the member go at once.
    (void)base::spawn_detached(
        executor_,
        [](std::shared_ptr<RtcSession> s) -> asio::awaitable<void> {
            auto closing = session_close(std::move(s), proto::DisconnectReason::ClientInitiated);
            co_await std::move(closing);
        }(std::move(session)),
        "rtc_engine", "close of a released engine");
}

std::shared_ptr<RtcSession> RtcEngine::session() const {
    std::shared_lock lock(state_mutex_);
    return state_.session;
}

bool RtcEngine::running() const {
    std::shared_lock lock(state_mutex_);
    return state_.running;
}

bool RtcEngine::closed() const {
    std::shared_lock lock(state_mutex_);
    return state_.closed;
}

void RtcEngine::set_disconnect_handler(DisconnectHandler handler) {
    std::lock_guard lock(handler_mutex_);
    disconnect_handler_ = std::move(handler);
}

asio::awaitable<std::expected<base::AsyncRwLock::ReadGuard, EngineError>> RtcEngine::wait_for_reconnect_gate() {
    auto share = co_await reconnect_gate_.read();
    if (closed()) co_return std::unexpected(EngineError::connection("engine is closed"));
    co_return std::move(share);
}

asio::awaitable<void> RtcEngine::on_session_event(SessionEvent event) {
    auto self = shared_from_this();
    if (auto* close_event = std::get_if<se::Close>(&event.value)) {
        if (close_event->action == CloseAction::Disconnect) {
            {
                std::unique_lock lock(state_mutex_);
                state_.running = false;
            }
            // Detached: the close waits for the engine task, which waits for this handler.
            (void)base::spawn_detached(
                executor_,
                [](std::shared_ptr<RtcEngine> e, proto::DisconnectReason reason) -> asio::awaitable<void> {
                    co_await e->close(reason);
                }(self, close_event->reason),
                "rtc_engine", "engine close");
            co_return;
        }
        {
            // Only a loss that may still be recovered is worth the warning.
            std::shared_lock lock(state_mutex_);
            if (!state_.running || !state_.reconnect_allowed || state_.closed) co_return;
        }
        engine_log()->warn("received session close: {} {} {}", close_event->source, enum_debug(close_event->reason),
                           debug_name(close_event->action));
        bool full = close_event->action == CloseAction::Reconnect;
        bool started_now = false;
        {
            std::unique_lock lock(state_mutex_);
            // A session torn down by the close reports its end too: that is no loss to recover.
            if (!state_.running || !state_.reconnect_allowed || state_.closed) co_return;
            if (state_.reconnecting && close_event->network_change) {
                // The running recovery restarts ICE unless it has begun to already;
                // then one more restart follows it. Either way no full reconnect, and
                // however many changes come, one restart at a time.
                state_.network_changed = true;
            } else if (state_.reconnecting) {
                state_.full_reconnect = true;
            } else {
                started_now = true;
                state_.reconnecting = true;
                if (full) state_.full_reconnect = true;
                state_.reason = close_event->reason;
                state_.reconnect_reason = close_event->reconnect_reason;
            }
        }
        DisconnectHandler handler;
        {
            std::lock_guard lock(handler_mutex_);
            handler = disconnect_handler_;
        }
        if (handler) {
            handler(close_event->retry_now, full, close_event->reason, close_event->reconnect_reason);
            co_return;
        }
        if (started_now) {
            // Recorded for the close to wait for. The close looks for it only once the
            // engine task, which runs this handler, has ended: it finds it recorded.
            auto recovery = std::make_shared<base::TaskHandle<void>>(base::spawn_detached(
                executor_,
                [](std::shared_ptr<RtcEngine> e, bool network_change) -> asio::awaitable<void> {
                    co_await e->reconnect_outcome(network_change);
                }(self, close_event->network_change),
                "rtc_engine", "reconnect"));
            std::unique_lock lock(state_mutex_);
            state_.reconnect_task = std::move(recovery);
        } else if (close_event->retry_now) {
            retry_now_.notify_one();
        }
        co_return;
    }
    if (auto forwarded = engine_event_from(std::move(event))) (void)events_.send(std::move(*forwarded));
    co_return;
}

asio::awaitable<std::expected<void, EngineError>> RtcEngine::publish_data(proto::DataPacket packet, DataPacketKind kind,
                                                                          bool keep_sender_fields) {
    std::optional<base::AsyncRwLock::ReadGuard> gate;
    std::shared_ptr<RtcSession> s;
    while (!gate) {
        auto waited = co_await wait_for_reconnect_gate();
        if (!waited) co_return std::unexpected(std::move(waited.error()));
        s = session();
        if (!s) co_return std::unexpected(EngineError::connection("engine is closed"));
        // The wait for the channel is not made under the gate: over a lost connection only
        // a reconnect can bring the channel back, and it would wait for the gate until the
        // publish gave up.
        waited->unlock();
        auto ready = co_await ensure_publisher_connected(s, kind);
        if (!ready) co_return ready;
        auto again = co_await wait_for_reconnect_gate();
        if (!again) co_return std::unexpected(std::move(again.error()));
        // A full reconnect meanwhile replaced the session: its channel is waited for anew.
        if (session() == s) gate.emplace(std::move(*again));
    }
    if (!keep_sender_fields) {
        packet.participant_identity = s->join_participant_identity;
        packet.participant_sid = s->join_participant_sid;
    }
    // The sender fields stay in the clear; only the content is sealed.
    if (auto sealed = seal_data_packet(packet, s->options.e2ee.get(), s->join_participant_identity); !sealed)
        co_return std::unexpected(std::move(sealed.error()));
    auto [reply, answer] = base::make_oneshot<std::expected<void, EngineError>>();
    if (!s->dc_tx.send(DataChannelEvent{dc_event::PublishData{{std::move(packet), std::move(reply), kind}}}))
        co_return std::unexpected(EngineError::internal("Failed to enqueue publish packet request: SendError { .. }"));
    // Handed over, in order, to the data-channel task: the verdict may wait for a full
    // lane to drain, which needs the connection a reconnect may have to restore. The
    // session's end still ends the wait (its task drops the reply).
    gate->unlock();
    auto verdict = co_await answer.receive();
    if (!verdict)
        co_return std::unexpected(EngineError::internal("failed to receive data from dc_task: RecvError(())"));
    co_return std::move(*verdict);
}

asio::awaitable<void> RtcEngine::close(proto::DisconnectReason reason) {
    auto closing = close(reason, std::chrono::steady_clock::now() + timings_.close_bound);
    co_await std::move(closing);
}

asio::awaitable<void> RtcEngine::close(proto::DisconnectReason reason, CloseDeadline deadline) {
    auto closing = close_session(reason, deadline);
    co_await std::move(closing);
    // The close above woke the reconnect loop, which ends at the wait it is in. It holds
    // the engine and its session: an owner that stops the runtime once the close has
    // returned would otherwise leave it parked for good, its session never left.
    std::shared_ptr<base::TaskHandle<void>> recovery;
    {
        std::shared_lock lock(state_mutex_);
        recovery = state_.reconnect_task;
    }
    if (recovery) {
        auto ending = end_task(std::move(recovery), "reconnect loop", deadline);
        co_await std::move(ending);
    }
    // Whatever the loop's cancelled restart had joined is being left meanwhile. The waits
    // share the one deadline, and the short wait past it that a task ending on the close's
    // wake-up gets is one for them all: however many there are, the close ends by the
    // deadline plus one cancelled handler's wait.
    std::vector<std::shared_ptr<base::TaskHandle<void>>> leaving;
    {
        std::shared_lock lock(state_mutex_);
        leaving = state_.leaving_tasks;
    }
    for (auto& task : leaving) {
        auto ending = end_task(std::move(task), "leave of a cancelled restart's session", deadline);
        co_await std::move(ending);
    }
}

asio::awaitable<void> RtcEngine::end_task(std::shared_ptr<base::TaskHandle<void>> task, std::string_view what,
                                          CloseDeadline deadline) {
    const auto bound = [&] { return std::min(timings_.close_task_bound, close_time_left(deadline)); };
    // A close whose earlier steps used up its time still gives the task a short wait: one
    // already ending on the close's wake-up would otherwise be cancelled at once and
    // reported left behind. That wait ends a cancelled handler's wait past the deadline,
    // shared by every task of the close and by the waits before and after the cancel.
    const CloseDeadline grace_until = deadline < CloseDeadline::max() - timings_.handler_cancel_wait
                                          ? deadline + timings_.handler_cancel_wait
                                          : CloseDeadline::max();
    const auto first = [&] {
        if (const auto b = bound(); b.count() > 0) return b;
        // Half of what is left for the task to end on its own, the rest once cancelled.
        return close_time_left(grace_until) / 2;
    }();
    auto waiting = task->join_for(first);
    auto ended = co_await std::move(waiting);
    // A result already taken by another close's wait counts as ended.
    if (ended || ended.error().kind != base::TaskError::Kind::timed_out) co_return;
    task->cancel();
    const auto second = std::max(bound(), std::min(timings_.handler_cancel_wait, close_time_left(grace_until)));
    auto again = task->join_for(second);
    if (auto stopped = co_await std::move(again); !stopped && stopped.error().kind == base::TaskError::Kind::timed_out)
        engine_log()->warn("the {} did not end within {} ms of its cancel; left behind", what, second.count());
    else
        engine_log()->warn("the {} did not end within {} ms of the close; cancelled", what, first.count());
}

asio::awaitable<void> RtcEngine::close_session(proto::DisconnectReason reason, CloseDeadline deadline) {
    std::shared_ptr<RtcSession> session;
    std::optional<EngineTask> task;
    std::vector<std::weak_ptr<RtcSession>> replaced;
    std::optional<base::WatchReceiver<bool>> earlier;
    std::optional<base::WatchSender<bool>> over;
    std::shared_ptr<base::TaskHandle<void>> restart_teardown;
    std::shared_ptr<RtcSession> restart_old;
    {
        std::unique_lock lock(state_mutex_);
        state_.closed = true;
        if (state_.close_over) {
            earlier = *state_.close_over;
        } else {
            over.emplace(false);
            state_.close_over = over->subscribe();
            state_.close_deadline = deadline;
            session = state_.session;
            task = std::exchange(state_.engine_task_handle, std::nullopt);
            replaced = std::exchange(state_.replaced_sessions, {});
            restart_teardown = state_.old_session_close;
            restart_old = state_.old_session.lock();
        }
    }
    if (earlier) {
        if (!earlier->borrow()) {
            // Another close is taking the session down (the engine's own after the server
            // ended the session, or the room's): this one ends with it, by its own deadline
            // at the latest, and its Disconnected is the one the room hears.
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer limit(co_await asio::this_coro::executor, close_time_left(deadline));
            (void)co_await (earlier->changed() || limit.async_wait(asio::use_awaitable));
            co_return;
        }
        // Closed before: nothing is left to close, and the end is reported again.
        (void)events_.send(EngineEvent{engine_event::Disconnected{reason}});
        close_notifier_.notify_waiters();
        co_return;
    }
    // Marked over however this close ends, so that no later close waits for it in vain.
    struct MarkOver {
        base::WatchSender<bool>& over;
        ~MarkOver() { over.send(true); }
    } mark_over{*over};
    if (session) session->leaving_with_engine = true;
    // A publish still waiting on a session a restart replaced (or is replacing) would
    // otherwise sit out its time limit after the room has gone.
    for (const auto& weak : replaced)
        if (auto old = weak.lock()) {
            auto refusing = session_refuse_tracks(std::move(old));
            co_await std::move(refusing);
        }
    if (task) {
        auto ending = end_engine_task(std::move(*task), std::move(session), reason, "close", deadline);
        co_await std::move(ending);
    }
    // A restart holding the engine task is taking the current session down: the close
    // is that teardown's, by this close's deadline. Waking the loop first would not end
    // it, but the room would hear of the end before the member has left.
    // A teardown still running when only the leave's share of this close is left is
    // cancelled, and this close takes the session's remaining steps itself (its
    // connection, the leave and the signalling), in that share: the teardown keeps the
    // deadline of the restart, which may come after this one's.
    if (restart_teardown && !restart_teardown->is_finished()) {
        const CloseDeadline teardown_by = deadline - std::min(close_leave_share, close_time_left(deadline) / 2);
        auto waited = std::min(timings_.close_task_bound, close_time_left(teardown_by));
        auto waiting = restart_teardown->join_for(waited);
        auto ended = co_await std::move(waiting);
        // A teardown past the old session's tasks is sending its leave or closing the
        // signalling: cut off now, the leave in flight would be lost. It has what is
        // left of this close to end on its own.
        if (!ended && ended.error().kind == base::TaskError::Kind::timed_out && restart_old &&
            restart_old->close_past_tasks.load()) {
            const auto rest_bound = close_time_left(deadline);
            waited += rest_bound;
            auto rest = restart_teardown->join_for(rest_bound);
            ended = co_await std::move(rest);
        }
        if (!ended && ended.error().kind == base::TaskError::Kind::timed_out) {
            restart_teardown->cancel();
            // With this close's time for that wait used up, there was no wait to speak of.
            if (waited.count() == 0)
                engine_log()->warn(
                    "the restart's close of the old session was still running when the close had no time left to "
                    "wait for it; cancelled, the close ends that session");
            else
                engine_log()->warn(
                    "the restart's close of the old session did not end within {} ms of the close; cancelled, the "
                    "close ends that session",
                    waited.count());
            // The cancelled teardown hands the old session's tasks back as it unwinds:
            // the close below then waits for them as for the current session's.
            const auto unwind = std::min(timings_.handler_cancel_wait, close_time_left(deadline));
            auto unwinding = restart_teardown->join_for(unwind);
            (void)co_await std::move(unwinding);
            if (restart_old) {
                auto closing = session_close(std::move(restart_old), reason, deadline);
                co_await std::move(closing);
            }
        }
    }
    (void)events_.send(EngineEvent{engine_event::Disconnected{reason}});
    close_notifier_.notify_waiters();
}

asio::awaitable<void> RtcEngine::end_engine_task(EngineTask task, std::shared_ptr<RtcSession> session,
                                                 proto::DisconnectReason reason, std::string_view during,
                                                 CloseDeadline deadline) {
    if (session) {
        auto closing = session_close(session, reason, deadline);
        co_await std::move(closing);
    }
    task.second->fire();
    // The engine task ends between events; a handler stuck past the bound is cancelled.
    // A session close that used up the deadline still leaves the task a short wait to
    // end on its signal: cancelling it at once would cut the handler of the event in
    // hand, and every such close would report a stuck task.
    const auto bound = [&] { return std::min(timings_.close_task_bound, close_time_left(deadline)); };
    const bool spent = close_time_left(deadline) < timings_.handler_cancel_wait;
    const auto first = spent ? timings_.handler_cancel_wait : bound();
    auto waiting = task.first.join_for(first);
    if (auto ended = co_await std::move(waiting); ended || ended.error().kind != base::TaskError::Kind::timed_out)
        co_return;
    task.first.cancel();
    auto again = task.first.join_for(bound());
    (void)co_await std::move(again);
    if (spent)
        engine_log()->warn(
            "the engine task did not end within {} ms of the {}, whose session close had taken its time; cancelled",
            first.count(), during);
    else
        engine_log()->warn("the engine task did not end within {} ms of the {}; cancelled", first.count(), during);
}

}  // namespace oru::room::rtc_engine

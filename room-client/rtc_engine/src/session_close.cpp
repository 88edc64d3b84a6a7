#include "session_internal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// A session's end: its tasks, its transports, the leave message and the signalling.

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;

// Beyond a cancelled task's wait for its handler: the task's own end after it.
constexpr std::chrono::milliseconds cancel_end_slack{100};

void refuse_waiting_tracks(RtcSession::State& state) {
    state.tracks_refused = true;
    auto waiting = std::exchange(state.pending_tracks, {});
    for (auto& [cid, pending] : waiting)
        (void)std::move(pending.reply).send(std::unexpected(std::string(session_closed_before_answer)));
}

asio::awaitable<void> refuse_tracks_on_strand(std::shared_ptr<RtcSession> s) {
    refuse_waiting_tracks(s->state());
    co_return;
}

asio::awaitable<void> close_on_strand(std::shared_ptr<RtcSession> s, proto::DisconnectReason reason,
                                      CloseDeadline deadline) {
    const auto total = close_time_left(deadline);
    const CloseDeadline before_leave = deadline - std::min(close_leave_share, total / 2);
    // A cancelled task waits `handler_cancel_wait` for its handler before it ends: that
    // wait, and a little for the task's own end, is kept out of the wait before the cancel,
    // or the close would go on to the transports with the handler still running.
    const auto after_cancel = s->options.timings.handler_cancel_wait + cancel_end_slack;
    const auto bound = [&] { return std::min(s->options.timings.close_task_bound, close_time_left(before_leave)); };
    const auto before_cancel = [&] {
        const auto left = close_time_left(before_leave);
        return std::min(s->options.timings.close_task_bound,
                        left > after_cancel ? left - after_cancel : std::chrono::milliseconds(0));
    };
    const auto cancel_bound = [&] { return std::max(bound(), std::min(after_cancel, close_time_left(deadline))); };
    // On the room's leave the publishes still waiting for the server end first: the
    // tasks' ends and the leave below can take seconds, and a publish's owner waits on
    // it meanwhile.
    if (s->leaving_with_engine.load()) refuse_waiting_tracks(s->state());
    std::optional<SessionHandle> handle = std::exchange(s->state().handle, std::nullopt);
    // A close cut off while it waits for the tasks leaves none of them running unseen:
    // each one still running is cancelled, and the handle goes back to the session so
    // that the close taking this one over waits for them with its own bound.
    struct HandBack {
        RtcSession& s;
        std::optional<SessionHandle>& handle;
        ~HandBack() {
            if (!handle) return;
            for (auto* task : {&handle->rtc_session_task, &handle->rtc_data_task, &handle->signal_task,
                               &handle->data_channel_task, &handle->dc_send_task})
                if (*task) (*task)->cancel();
            // (A frame destroyed with its executor, not unwound on the strand, only cancels.)
            if (s.strand().running_in_this_thread() && !s.state().handle) s.state().handle = std::move(handle);
        }
    } hand_back{*s, handle};
    if (handle) {
        handle->close_signal->fire();
        // Each task ends on the close signal between events; one stuck in a handler
        // is cancelled after a bound, so leaving never hangs.
        for (auto* task : {&handle->rtc_session_task, &handle->rtc_data_task, &handle->signal_task,
                           &handle->data_channel_task, &handle->dc_send_task}) {
            if (!*task) continue;
            const auto waited = before_cancel();
            auto ended = co_await (*task)->join_for(waited);
            if (!ended && ended.error().kind == base::TaskError::Kind::timed_out) {
                // With the close's time for these waits used up, there was no wait to speak of.
                if (waited.count() == 0)
                    session_log()->warn(
                        "a session task was still running when the close had no time left to wait for it; cancelled");
                else
                    session_log()->warn("a session task did not end within {} ms of the close; cancelled",
                                        waited.count());
                (*task)->cancel();
                const auto after = cancel_bound();
                auto stopped = co_await (*task)->join_for(after);
                // With no time left the cancel was not waited for: nothing is known of its end.
                if (!stopped && stopped.error().kind == base::TaskError::Kind::timed_out && after.count() > 0)
                    session_log()->warn("a session task did not end within {} ms of its cancel; left behind",
                                        after.count());
            }
        }
        handle.reset();
    }
    s->close_past_tasks = true;
    auto& state = s->state();
    // An earlier close cut off half-way has done some of the steps below: they are not
    // taken twice. A close after a finished one takes them all again.
    const auto done = state.shutdown.unfinished ? state.shutdown : RtcSession::State::Shutdown{};
    state.shutdown = {.unfinished = true};
    state.negotiation_debouncer.reset();
    state.closed = true;
    s->close_notifier.notify_waiters();
    s->connection_changed.notify_waiters();
    if (!done.transports_closed) {
        auto closing_publisher = s->publisher->close(close_time_left(before_leave));
        co_await std::move(closing_publisher);
        if (s->subscriber) {
            auto closing_subscriber = s->subscriber->close(close_time_left(before_leave));
            co_await std::move(closing_subscriber);
        }
    }
    state.shutdown.transports_closed = true;
    if (done.leave_started) state.shutdown.leave_started = true;
    if (!state.disconnect_requested && !done.leave_started) {
        state.shutdown.leave_started = true;
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, close_time_left(deadline));
        auto op = s->signal_client->send(signal_client::leave_request(reason));
        (void)co_await (std::move(op) || limit.async_wait(asio::use_awaitable));
    }
    auto closing = signal_client::signal_close(*s->signal_client, close_time_left(deadline));
    co_await std::move(closing);
    state.shutdown.unfinished = false;
}

}  // namespace

asio::awaitable<void> session_close(std::shared_ptr<RtcSession> s, proto::DisconnectReason reason) {
    const auto deadline = std::chrono::steady_clock::now() + s->options.timings.close_bound;
    co_await session_close(std::move(s), reason, deadline);
}

asio::awaitable<void> session_refuse_tracks(std::shared_ptr<RtcSession> s) {
    auto& session = *s;
    co_await on_strand(session, refuse_tracks_on_strand(std::move(s)));
}

asio::awaitable<void> session_close(std::shared_ptr<RtcSession> s, proto::DisconnectReason reason,
                                    CloseDeadline deadline) {
    auto& session = *s;
    co_await on_strand(session, close_on_strand(std::move(s), reason, deadline));
}

void session_emit_close(RtcSession& session, std::string source, proto::DisconnectReason reason,
                        std::uint32_t reconnect_reason, CloseAction action, bool retry_now) {
    if (action == CloseAction::Disconnect) session.state().disconnect_requested = true;
    session_detail::raise(session, {se::Close{std::move(source), reason, reconnect_reason, action, retry_now}});
}

}  // namespace oru::room::rtc_engine

#include "session_internal.hpp"

// A session's end: its tasks, its transports, the leave message and the signalling.

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
const auto& session_log = session_detail::log;

asio::awaitable<void> close_on_strand(std::shared_ptr<RtcSession> s, proto::DisconnectReason reason) {
    auto handle = std::exchange(s->state().handle, std::nullopt);
    if (handle) {
        handle->close_signal->fire();
        // Each task ends on the close signal between events; one stuck in a handler
        // is cancelled after a bound, so leaving never hangs.
        for (auto* task :
             {&handle->rtc_session_task, &handle->signal_task, &handle->data_channel_task, &handle->dc_send_task}) {
            if (!*task) continue;
            auto ended = co_await (*task)->join_for(s->options.timings.close_task_bound);
            if (!ended && ended.error().kind == base::TaskError::Kind::timed_out) {
                session_log()->warn("a session task did not end within {} ms of the close; cancelled",
                                    s->options.timings.close_task_bound.count());
                (*task)->cancel();
                (void)co_await (*task)->join_for(s->options.timings.close_task_bound);
            }
        }
    }
    auto& state = s->state();
    state.negotiation_debouncer.reset();
    state.closed = true;
    s->close_notifier.notify_waiters();
    s->connection_changed.notify_waiters();
    auto closing_publisher = s->publisher->close();
    co_await std::move(closing_publisher);
    if (s->subscriber) {
        auto closing_subscriber = s->subscriber->close();
        co_await std::move(closing_subscriber);
    }
    if (!state.disconnect_requested) {
        auto op = s->signal_client->send(signal_client::leave_request(reason));
        co_await std::move(op);
    }
    auto closing = signal_client::signal_close(*s->signal_client);
    co_await std::move(closing);
}

}  // namespace

asio::awaitable<void> session_close(std::shared_ptr<RtcSession> s, proto::DisconnectReason reason) {
    auto& session = *s;
    co_await on_strand(session, close_on_strand(std::move(s), reason));
}

void session_emit_close(RtcSession& session, std::string source, proto::DisconnectReason reason,
                        std::uint32_t reconnect_reason, CloseAction action, bool retry_now) {
    if (action == CloseAction::Disconnect) session.state().disconnect_requested = true;
    session_detail::raise(session, {se::Close{std::move(source), reason, reconnect_reason, action, retry_now}});
}

}  // namespace oru::room::rtc_engine

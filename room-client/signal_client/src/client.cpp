#include "oru/room/signal_client/client.hpp"

#include "closing.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/utf8.hpp"
#include "oru/room/proto/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>

namespace oru::room::signal_client {

namespace asio = boost::asio;
namespace e = signal_error;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Kind = SignalLifecycleState::Kind;
using Input = SignalLifecycleInput::Kind;

namespace {

const auto& log() {
    static auto logger = base::logger("signal_client");
    return logger;
}

}  // namespace

std::string signal_url(const SignalClientInner& inner) { return inner.url; }

std::string signal_token(const SignalClientInner& inner) {
    std::lock_guard lock(inner.token_mutex);
    return inner.token;
}

void signal_set_token(SignalClientInner& inner, std::string token) {
    std::lock_guard lock(inner.token_mutex);
    inner.token = std::move(token);
}

bool is_pass_through(const proto::SignalRequest& request) {
    namespace r = proto::signal_request;
    switch (request.message.index()) {
        case r::Offer:
        case r::Answer:
        case r::Trickle:
        case r::Leave:
        case r::SyncState:
        case r::Simulate: return true;
        default: return false;
    }
}

// ---- Sending ----------------------------------------------------------------------

namespace {

asio::awaitable<void> queue_or_drop(SignalClientInner& inner, proto::SignalRequest request, std::string_view reason) {
    if (is_pass_through(request)) {
        log()->warn("dropping pass-through signal: {}", reason);
        co_return;
    }
    auto guard = co_await inner.queue_lock.lock();
    if (inner.queue.size() >= pending_queue_limit) {
        // A caller that goes on sending while the queue is full would write a line per
        // request: the first drop says why, the rest are counted and told in one line
        // once the queue has room again or the client closes.
        if (inner.queue_drops.fetch_add(1) == 0) log()->warn("dropping signal, pending queue full: {}", reason);
        co_return;
    }
    inner.queue.push_back(std::move(request));
}

}  // namespace

void signal_report_queue_drops(SignalClientInner& inner) {
    const auto dropped = inner.queue_drops.exchange(0);
    if (dropped > 1) log()->warn("dropped {} more signals, pending queue full", dropped - 1);
}

SignalClientInner::~SignalClientInner() { signal_report_queue_drops(*this); }

asio::awaitable<void> signal_flush_queue(SignalClientInner& inner, const SignalStream& stream) {
    auto guard = co_await inner.queue_lock.lock();
    std::deque<proto::SignalRequest> entries;
    entries.swap(inner.queue);
    // The queue has room again: what was dropped while it was full is told now.
    signal_report_queue_drops(inner);
    // A writer that is gone fails every entry alike: the first failure is told with its
    // error, the others in one line with their number and the last error.
    std::size_t more_lost = 0;
    std::optional<SignalError> last_error;
    for (auto& entry : entries) {
        auto sent = co_await closing::write_unless_close_overdue(inner, stream, std::move(entry));
        if (sent) continue;
        if (last_error)
            ++more_lost;
        else
            log()->error("failed to send queued signal: {}", sent.error().text());
        last_error = std::move(sent.error());
    }
    if (more_lost > 0) log()->error("failed to send queued signals, {} more lost: {}", more_lost, last_error->text());
}

asio::awaitable<void> signal_send(SignalClientInner& inner, proto::SignalRequest request) {
    // Once a close has begun a send finds no transport, as it would once the close's
    // transition is made: it neither waits for the state behind the close (and takes it
    // first, should the close's wait run out) nor is written after the close.
    if (inner.close_started) {
        co_await queue_or_drop(inner, std::move(request), "no confirmed transport");
        co_return;
    }
    auto read = co_await inner.state_lock.read();
    const auto& state = inner.state;
    if (state.kind == Kind::Connected && state.stream) {
        co_await signal_flush_queue(inner, *state.stream);
        // The stream gets a copy, so a failed write can queue the request unchanged.
        proto::SignalRequest copy = request;
        auto sent = co_await closing::write_unless_close_overdue(inner, *state.stream, std::move(copy));
        if (!sent) co_await queue_or_drop(inner, std::move(request), "send failed");
    } else if (state.kind == Kind::Reconnecting && state.stream && is_pass_through(request)) {
        proto::SignalRequest copy = request;
        auto sent = co_await closing::write_unless_close_overdue(inner, *state.stream, std::move(copy));
        if (!sent) co_await queue_or_drop(inner, std::move(request), "send failed");
    } else {
        co_await queue_or_drop(inner, std::move(request), "no confirmed transport");
    }
}

// ---- Connecting --------------------------------------------------------------------

asio::awaitable<std::optional<SignalError>> signal_validate(std::string join_url, std::string token,
                                                            std::chrono::milliseconds bound) {
    auto client = lookup_http_client();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, bound);
    std::string validate_url = signal_validate_url(join_url);
    HeaderList headers = bearer_auth_header(token);
    auto request =
        asio::co_spawn(executor, http_get(*client, std::move(validate_url), std::move(headers)), use_awaitable);
    auto first = co_await (std::move(request) || timer.async_wait(use_awaitable));
    if (first.index() == 1) co_return std::nullopt;
    auto& reply = std::get<0>(first);
    if (!reply) co_return std::nullopt;
    std::uint16_t status = reply->status >= 100 && reply->status <= 999 ? reply->status : 502;
    std::string body = base::peer_text(
        base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size())),
        kServerBodyShown);
    if (status >= 400 && status <= 499) co_return SignalError{e::Client{status, std::move(body)}};
    if (status >= 500 && status <= 599) co_return SignalError{e::Server{status, std::move(body)}};
    co_return std::nullopt;
}

namespace {

bool is_token_format(const SignalError& error) { return std::holds_alternative<e::TokenFormat>(error.value); }

bool is_handshake(const SignalError& error, std::uint16_t status) {
    const auto* h = std::get_if<e::Handshake>(&error.value);
    return h && h->status == status;
}

// The JoinResponse as the first meaningful message, within `bound`.
asio::awaitable<std::expected<proto::JoinResponse, SignalError>> wait_for_join(SignalMessageReceiver& messages,
                                                                               std::chrono::milliseconds bound) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, bound);
    for (;;) {
        auto first = co_await (messages.receive_held() || timer.async_wait(use_awaitable));
        if (first.index() == 1)
            co_return std::unexpected(SignalError{e::Timeout{"failed to receive room_protocol::JoinResponse"}});
        auto& item = std::get<0>(first);
        if (!item) co_return std::unexpected(SignalError{e::Closed{}});
        if (item->refused && item->refused->variant == proto::signal_response::Join)
            co_return std::unexpected(SignalError{e::ProtoParse{std::move(item->refused->error)}});
        if (auto* join = std::get_if<proto::signal_response::Join>(&item->response.message)) co_return std::move(*join);
    }
}

using OpenedStream = std::expected<std::pair<SignalStream, SignalMessageReceiver>, SignalError>;

// Opens a resume's stream in a task of its own. A cancel (a close cutting the resume
// off) is caught into `cut`: when the client is closing, the opening is still waited
// for, until the close's deadline, so that the caller can leave on the stream; else,
// or once that time is up, the opening is cancelled, and a stream it made meanwhile is
// closed at once. A second cancel ends the wait the same way.
asio::awaitable<OpenedStream> open_resume_stream(SignalClientInner& inner, std::string url, std::exception_ptr& cut) {
    auto executor = co_await asio::this_coro::executor;
    auto opening =
        base::spawn(executor, signal_stream_connect(std::move(url), signal_token(inner), inner.options.connect_timeout,
                                                    inner.options.timings.write_limit));
    std::optional<std::expected<OpenedStream, base::TaskError>> joined;
    try {
        joined.emplace(co_await opening.join());
    } catch (...) {
        cut = std::current_exception();
    }
    if (cut) {
        co_await asio::this_coro::reset_cancellation_state();
        std::optional<std::chrono::steady_clock::time_point> closed_by;
        {
            auto read = co_await inner.state_lock.read();
            if (inner.state.kind == Kind::Disconnecting || inner.state.kind == Kind::Closed)
                closed_by = inner.closed_by;
        }
        if (closed_by) {
            try {
                auto waited = co_await opening.join_for(closing::time_left(*closed_by));
                if (waited || waited.error().kind != base::TaskError::Kind::timed_out)
                    joined.emplace(std::move(waited));
            } catch (...) {
                // Cancelled once more: given up below.
            }
        }
        if (!joined) {
            opening.cancel();
            co_await asio::this_coro::reset_cancellation_state();
            auto late = co_await opening.join();
            if (late && *late) {
                late->value().second.close();
                co_await signal_stream_close(std::move(late->value().first), true, std::chrono::milliseconds(0));
            }
            co_return std::unexpected(SignalError{e::Closed{}});
        }
    }
    if (!*joined) co_return std::unexpected(SignalError{e::Closed{}});
    co_return std::move(**joined);
}

}  // namespace

asio::awaitable<std::expected<SignalConnected, SignalError>> signal_connect(
    std::string url, std::string token, SignalOptions options,
    std::optional<proto::SessionDescription> publisher_offer) {
    SignalLifecycleState machine;
    auto fail = [&](SignalError error) -> std::expected<SignalConnected, SignalError> {
        (void)signal_lifecycle_step(machine, SignalLifecycleInput{Input::ConnectFailed, std::nullopt});
        return std::unexpected(std::move(error));
    };
    const bool v1 = options.single_pc_mode;
    const std::string_view path = v1 ? "v1" : "v0";
    auto first_url =
        signal_join_url(url, options, JoinUrlRequest{.use_v1 = v1, .publisher_offer = std::move(publisher_offer)});
    if (!first_url) co_return fail(first_url.error());
    auto attempt =
        co_await signal_stream_connect(*first_url, token, options.connect_timeout, options.timings.write_limit);
    bool single_pc = v1;
    if (attempt) {
        log()->debug("signal connection successful: path={}, single_pc_mode={}", path, v1);
    } else {
        SignalError first_error = attempt.error();
        log()->warn("signal connection failed on {} path: {}", path, first_error.debug());
        if (is_token_format(first_error)) co_return fail(first_error);
        if (!(v1 && is_handshake(first_error, 404))) {
            auto better = co_await signal_validate(*first_url, token, options.timings.validate);
            co_return fail(better ? std::move(*better) : std::move(first_error));
        }
        auto plain_url = signal_join_url(url, options, JoinUrlRequest{});
        if (!plain_url) co_return fail(plain_url.error());
        log()->warn("v1 path not found (404), falling back to v0 path");
        attempt =
            co_await signal_stream_connect(*plain_url, token, options.connect_timeout, options.timings.write_limit);
        if (!attempt) {
            SignalError fallback_error = attempt.error();
            log()->error("v0 fallback also failed: {}", fallback_error.debug());
            if (is_token_format(fallback_error)) co_return fail(fallback_error);
            auto better = co_await signal_validate(*plain_url, token, options.timings.validate);
            co_return fail(better ? std::move(*better) : std::move(fallback_error));
        }
        single_pc = false;
    }
    auto [stream, messages] = std::move(*attempt);
    std::optional<std::expected<proto::JoinResponse, SignalError>> waited;
    std::exception_ptr cut;
    try {
        waited.emplace(co_await wait_for_join(messages, options.timings.join_wait));
    } catch (...) {
        cut = std::current_exception();
    }
    if (cut || !*waited) {
        messages.close();
        // Nothing may stay open after a failed or cancelled connect: a stream only let go
        // keeps its tasks, and the server a participant nobody runs, until its ping
        // timeout. A cancel is over once caught, so the bounded leave and close can run.
        // A stream that has ended takes no leave.
        if (cut) co_await asio::this_coro::reset_cancellation_state();
        const auto grace =
            cut ? cut_bound(options.cut_deadline, options.timings.close_grace) : options.timings.close_grace;
        if (cut || !std::holds_alternative<e::Closed>(waited->error().value))
            co_await closing::leave_and_close(std::move(stream), grace);
        else
            co_await signal_stream_close(std::move(stream), true, grace);
        if (cut) std::rethrow_exception(cut);
        co_return fail(waited->error());
    }
    auto& join = *waited;
    auto outcome = signal_lifecycle_step(machine, SignalLifecycleInput{Input::ConnectComplete, std::move(stream)});
    if (!accepted(outcome)) throw std::logic_error("a fresh machine is Connecting and accepts its transport");
    auto inner = std::make_shared<SignalClientInner>();
    inner->join_response = *join;
    inner->url = std::move(url);
    inner->options = std::move(options);
    inner->single_pc = single_pc;
    inner->state = std::move(machine);
    inner->token = std::move(token);
    co_return SignalConnected{std::move(inner), std::move(*join), std::move(messages)};
}

// ---- The client and its ping task ----------------------------------------------------

SignalClient::SignalClient(std::shared_ptr<SignalClientInner> inner, base::ChannelSender<SignalEvent> events,
                           base::TaskHandle<void> task)
    : inner_(std::move(inner)), events_(std::move(events)), task_(std::move(task)) {}

void SignalClient::replace_task(base::TaskHandle<void> task) {
    std::lock_guard lock(task_mutex_);
    task_.emplace(std::move(task));
}

std::pair<std::shared_ptr<SignalClient>, SignalEventReceiver> start_signal_client(const asio::any_io_executor& executor,
                                                                                  SignalConnected connected) {
    auto [events_tx, events_rx] = base::make_channel<SignalEvent>();
    auto task = base::spawn(executor, signal_ping_task(connected.inner, events_tx, std::move(connected.messages)));
    auto client = std::make_shared<SignalClient>(std::move(connected.inner), std::move(events_tx), std::move(task));
    return {std::move(client), std::move(events_rx)};
}

std::pair<std::chrono::seconds, std::chrono::seconds> effective_ping_times(const proto::JoinResponse& join) {
    // A zero or negative period would make a busy loop of pings; a huge one, or a huge
    // timeout, would never notice a dead server.
    std::chrono::seconds interval(std::clamp<std::int64_t>(join.ping_interval, 1, max_ping_interval.count()));
    std::chrono::seconds timeout(join.ping_timeout > 0 ? std::chrono::seconds(join.ping_timeout) : interval * 3);
    return {interval, std::min(timeout, max_ping_timeout)};
}

namespace {

std::int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// What the ping task's loop waits on, in one FIFO so no source is read in a race.
struct PingInput {
    enum class Kind { Message, StreamEnded, Tick, Deadline } kind;
    std::optional<proto::SignalResponse> message;
    std::optional<base::SemaphorePermit> budget = std::nullopt;
};

asio::awaitable<void> pump_messages(SignalMessageReceiver messages, base::ChannelSender<PingInput> inbox) {
    for (;;) {
        auto next = co_await messages.receive_held();
        if (!next) break;
        if (next->refused) continue;  // its line is written; nothing waits for it here
        (void)inbox.send(PingInput{PingInput::Kind::Message, std::move(next->response), std::move(next->budget)});
    }
    (void)inbox.send(PingInput{PingInput::Kind::StreamEnded, std::nullopt});
}

asio::awaitable<void> tick_every(std::chrono::seconds interval, base::ChannelSender<PingInput> inbox) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(use_awaitable);
        if (!inbox.send(PingInput{PingInput::Kind::Tick, std::nullopt})) co_return;
        next += interval;
    }
}

asio::awaitable<void> watch_deadline(std::shared_ptr<std::atomic<std::int64_t>> deadline,
                                     base::ChannelSender<PingInput> inbox) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline->load()));
        if (std::chrono::steady_clock::now() >= at) break;
        timer.expires_at(at);
        co_await timer.async_wait(use_awaitable);
    }
    (void)inbox.send(PingInput{PingInput::Kind::Deadline, std::nullopt});
}

}  // namespace

asio::awaitable<void> signal_ping_task(std::shared_ptr<SignalClientInner> inner,
                                       base::ChannelSender<SignalEvent> events, SignalMessageReceiver messages,
                                       std::vector<InboundSignal> replay) {
    namespace sr = proto::signal_response;
    auto executor = co_await asio::this_coro::executor;
    auto [interval, timeout] = effective_ping_times(inner->join_response);
    auto deadline = std::make_shared<std::atomic<std::int64_t>>();
    auto move_deadline = [&] {
        deadline->store((std::chrono::steady_clock::now() + timeout).time_since_epoch().count());
    };
    move_deadline();
    std::int64_t rtt = 0;

    auto handle = [&](proto::SignalResponse message, std::optional<base::SemaphorePermit> budget) {
        // The echoed time is the server's to write: one so far off that the difference
        // leaves 64 bits is no time this side sent, and the last round trip stands.
        if (const auto* pong = std::get_if<sr::PongResp>(&message.message)) {
            std::int64_t round_trip = 0;
            if (!__builtin_sub_overflow(wall_ms(), pong->last_ping_timestamp, &round_trip)) rtt = round_trip;
        }
        if (const auto* token = std::get_if<sr::RefreshToken>(&message.message)) signal_set_token(*inner, *token);
        // A room move carries the token of the new room: kept like a refreshed one, so
        // a later resume presents a token the server accepts.
        if (const auto* moved = std::get_if<sr::RoomMoved>(&message.message); moved && !moved->token.empty())
            signal_set_token(*inner, moved->token);
        move_deadline();
        (void)events.send(SignalEvent{SignalEvent::Message{std::move(message), std::move(budget)}});
    };
    for (auto& held : replay) handle(std::move(held.response), std::move(held.budget));
    replay.clear();

    auto [inbox_tx, inbox_rx] = base::make_channel<PingInput>();
    auto pump = base::spawn(executor, pump_messages(std::move(messages), inbox_tx));
    auto ticker = base::spawn(executor, tick_every(interval, inbox_tx));
    auto watcher = base::spawn(executor, watch_deadline(deadline, inbox_tx));
    std::string reason;
    try {
        while (reason.empty()) {
            auto input = co_await inbox_rx.receive();
            if (!input) break;
            switch (input->kind) {
                case PingInput::Kind::Message: handle(std::move(*input->message), std::move(input->budget)); break;
                case PingInput::Kind::Tick: {
                    proto::SignalRequest ping;
                    ping.message.emplace<proto::signal_request::PingReq>(proto::PingRequest{wall_ms(), rtt});
                    co_await signal_send(*inner, std::move(ping));
                    break;
                }
                case PingInput::Kind::Deadline: {
                    auto at =
                        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline->load()));
                    if (std::chrono::steady_clock::now() >= at) {
                        reason = "ping timeout";
                    } else {
                        watcher = base::spawn(executor, watch_deadline(deadline, inbox_tx));
                    }
                    break;
                }
                case PingInput::Kind::StreamEnded: reason = "stream closed"; break;
            }
        }
    } catch (...) {
        // Cancelled (a resume replaces this task): stop the helpers, keep the state.
        pump.cancel();
        ticker.cancel();
        watcher.cancel();
        throw;
    }
    pump.cancel();
    ticker.cancel();
    watcher.cancel();
    (void)co_await pump.join();
    (void)co_await ticker.join();
    (void)co_await watcher.join();
    (void)events.send(SignalEvent{SignalEvent::Close{reason.empty() ? std::string("stream closed") : reason}});

    std::optional<SignalStream> stream;
    {
        auto write = co_await inner->state_lock.write();
        auto outcome = signal_lifecycle_step(inner->state, SignalLifecycleInput{Input::TransportFailed, std::nullopt});
        stream = handed_back(outcome);
    }
    if (stream) co_await signal_stream_close(std::move(*stream), true, inner->options.timings.close_grace);
}

// ---- Resume ------------------------------------------------------------------------

asio::awaitable<std::expected<proto::ReconnectResponse, SignalError>> signal_resume(SignalClient& client,
                                                                                    std::int32_t reconnect_reason) {
    auto& inner = *client.inner();
    const auto grace = inner.options.timings.close_grace;
    std::optional<base::TaskHandle<void>> old_task;
    {
        std::lock_guard lock(client.task_mutex_);
        old_task.swap(client.task_);
    }
    if (old_task) {
        old_task->cancel();
        (void)co_await old_task->join();
    }
    std::optional<SignalStream> old_stream;
    {
        auto write = co_await inner.state_lock.write();
        const bool after_close = inner.state.kind == Kind::Closed;
        auto outcome = signal_lifecycle_step(inner.state, SignalLifecycleInput{Input::Reconnect, std::nullopt});
        if (!accepted(outcome))
            co_return std::unexpected(
                SignalError{e::InvalidState{"resume the signal session from " + inner.state.debug()}});
        if (after_close) {
            // The close that ended the client is over: what it set to keep sends off its
            // stream would otherwise hold every later request and ping in the queue, and
            // the server would drop a member it never hears from. A close that began
            // meanwhile and waits for the state will end this resume: its marks stay.
            if (inner.closes_in_flight == 0) {
                inner.close_started = false;
                inner.close_overdue.send(false);
            }
            inner.closed_by.reset();
        }
        old_stream = handed_back(outcome);
    }
    if (old_stream) co_await signal_stream_close(std::move(*old_stream), false, grace);

    auto failed = [&](SignalError error) -> asio::awaitable<std::expected<proto::ReconnectResponse, SignalError>> {
        std::optional<SignalStream> dropped;
        {
            auto write = co_await inner.state_lock.write();
            auto outcome =
                signal_lifecycle_step(inner.state, SignalLifecycleInput{Input::ReconnectFailed, std::nullopt});
            dropped = handed_back(outcome);
        }
        if (dropped) co_await signal_stream_close(std::move(*dropped), false, grace);
        co_return std::unexpected(std::move(error));
    };

    JoinUrlRequest rejoin{.use_v1 = inner.single_pc, .reconnect = true, .reconnect_reason = reconnect_reason};
    if (inner.join_response.participant) rejoin.participant_sid = inner.join_response.participant->sid;
    auto url = signal_join_url(inner.url, inner.options, rejoin);
    if (!url) co_return co_await failed(url.error());
    std::exception_ptr cut;
    auto opened = co_await open_resume_stream(inner, std::move(*url), cut);
    if (!opened) {
        if (cut) std::rethrow_exception(cut);
        co_return co_await failed(opened.error());
    }
    auto [stream, messages] = std::move(*opened);
    std::optional<SignalStream> unwanted;
    std::chrono::milliseconds leave_bound = grace;
    {
        auto write = co_await inner.state_lock.write();
        auto outcome =
            signal_lifecycle_step(inner.state, SignalLifecycleInput{Input::ReconnectComplete, std::move(stream)});
        // The lock is not held across the opening, so a close may have ended the client
        // meanwhile: the new stream is not wanted any more and must not stay open.
        if (auto* refused = std::get_if<LifecycleRefused>(&outcome)) unwanted = std::move(refused->input.stream);
        if (inner.closed_by) leave_bound = std::min(grace, closing::time_left(*inner.closed_by));
    }
    if (unwanted) {
        // The server took the member back with the upgrade: the close's leave, dropped
        // while no stream was open, goes on this one, within what is left of the close.
        messages.close();
        co_await closing::leave_and_close(std::move(*unwanted), leave_bound);
        if (cut) std::rethrow_exception(cut);
        co_return std::unexpected(SignalError{e::Closed{}});
    }
    // Cut off, the resume goes no further; the stream it gave the client is the client's
    // to close.
    if (cut) std::rethrow_exception(cut);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, inner.options.timings.join_wait);
    auto first = co_await (signal_handle_reconnect_response(messages) || timer.async_wait(use_awaitable));
    if (first.index() == 1) {
        SignalError timeout{e::Timeout{"failed to receive room_protocol::ReconnectResponse"}};
        co_return co_await failed(std::move(timeout));
    }
    auto& waited = std::get<0>(first);
    if (!waited) co_return co_await failed(waited.error());
    // The stream stays unconfirmed (Reconnecting) until the engine has seen the whole
    // resume through: a drop before then must be noticed by signal_is_connected, not
    // covered by a Connected state over a dead socket.
    client.replace_task(base::spawn(
        executor, signal_ping_task(client.inner(), client.events(), std::move(messages), std::move(waited->held))));
    co_return std::move(waited->response);
}

asio::awaitable<bool> signal_is_connected(SignalClient& client) {
    auto& inner = *client.inner();
    auto read = co_await inner.state_lock.read();
    co_return inner.state.kind == Kind::Connected || (inner.state.kind == Kind::Reconnecting && inner.state.stream);
}

asio::awaitable<void> signal_finish_resume(SignalClient& client) {
    auto& inner = *client.inner();
    auto write = co_await inner.state_lock.write();
    (void)signal_lifecycle_step(inner.state, SignalLifecycleInput{Input::Reconnected, std::nullopt});
    if (inner.state.kind == Kind::Connected && inner.state.stream)
        co_await signal_flush_queue(inner, *inner.state.stream);
}

// ---- Resume routing --------------------------------------------------------------------

std::string signal_message_name(const proto::SignalResponse& message) {
    return std::string(proto::message_kind(message));
}

asio::awaitable<std::expected<ReconnectWait, SignalError>> signal_handle_reconnect_response(
    SignalMessageReceiver& messages) {
    namespace sr = proto::signal_response;
    // Held with their share of the stream's budget: a server that floods the wait
    // pauses the reading instead of making this side hold without end.
    std::vector<InboundSignal> held;
    for (;;) {
        auto next = co_await messages.receive_held();
        if (!next) co_return std::unexpected(SignalError{e::Closed{}});
        if (next->refused) {
            if (next->refused->variant == sr::Reconnect)
                co_return std::unexpected(SignalError{e::ProtoParse{std::move(next->refused->error)}});
            continue;
        }
        if (auto* reconnect = std::get_if<sr::Reconnect>(&next->response.message))
            co_return ReconnectWait{std::move(*reconnect), std::move(held)};
        if (auto* leave = std::get_if<sr::Leave>(&next->response.message)) {
            co_return std::unexpected(
                SignalError{e::LeaveRequest{proto::leave_request_reason(*leave), proto::leave_request_action(*leave)}});
        }
        if (log()->should_log(spdlog::level::debug))
            log()->debug("signal message arrived before ReconnectResponse, holding: {}",
                         signal_message_name(next->response));
        held.push_back(std::move(*next));
    }
}

}  // namespace oru::room::signal_client

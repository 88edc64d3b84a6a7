#include "oru/room/signal_client/stream.hpp"

#include "oru/room/signal_client/join_url.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/room/proto/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace oru::room::signal_client {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

const auto& stream_log() {
    static auto logger = base::logger("signal_client::signal_stream");
    return logger;
}

using Reply = std::expected<void, SignalError>;

// The time limit of each wait on the peer (one message's write, the closing
// handshake): past it the connection is dropped, which ends the wait. A peer that has
// stopped reading would otherwise hold the writer, and every sender and close behind
// it, for as long as it likes. One timer serves every write of the stream, and the
// write itself runs in the write task: when that task ends, no write of it is left
// running that could still reach the peer.
class WriteDeadline {
public:
    WriteDeadline(const asio::any_io_executor& executor, std::shared_ptr<WebSocketConnection> connection,
                  std::chrono::milliseconds limit)
        : timer_(executor), connection_(std::move(connection)), limit_(limit) {}

    // Starts the limit for the wait about to begin.
    void arm() {
        state_->armed = ++state_->generation;
        state_->expired = false;
        timer_.expires_after(limit_);
        // The timer runs on the write task's own strand, so the handler and the task
        // never touch the state at once. A handler already queued when its wait ended
        // finds another generation (or none) armed and does nothing.
        timer_.async_wait([state = state_, connection = connection_,
                           generation = state_->generation](const boost::system::error_code& ec) {
            if (ec || state->armed != generation) return;
            state->expired = true;
            connection->abort();
        });
    }

    // Ends the limit of the wait that just ended; true when it had passed and the
    // connection was dropped.
    [[nodiscard]] bool disarm() {
        state_->armed = 0;
        timer_.cancel();
        return state_->expired;
    }

    [[nodiscard]] std::chrono::milliseconds limit() const { return limit_; }

private:
    struct State {
        std::uint64_t generation = 0;
        std::uint64_t armed = 0;  // the generation whose wait runs, 0 when none does
        bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<WebSocketConnection> connection_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

asio::awaitable<void> write_task(base::ChannelReceiver<StreamCommand> commands,
                                 std::shared_ptr<WebSocketConnection> connection,
                                 std::chrono::milliseconds write_limit) {
    WriteDeadline deadline(co_await asio::this_coro::executor, connection, write_limit);
    for (;;) {
        auto next = co_await commands.receive();
        if (!next) break;
        next->room.release();
        if (std::holds_alternative<StreamClose>(next->value)) break;
        auto& signal = std::get<StreamSignal>(next->value);
        // Arguments of coroutine calls are named first: g++ 12 destroys some temporaries
        // of a co_await expression twice.
        Bytes bytes = proto::encode_SignalRequest(signal.request);
        // The stream's close cancels this task: the cancel reaches the write, and the
        // task ends only once the write has.
        deadline.arm();
        auto sending = connection->send(std::move(bytes));
        auto sent = co_await std::move(sending);
        if (deadline.disarm()) {
            stream_log()->error("websocket write took longer than {} ms, dropping the connection",
                                deadline.limit().count());
            (void)std::move(signal.reply)
                .send(std::unexpected(SignalError{signal_error::Timeout{"signal write timed out"}}));
            break;
        }
        if (!sent) {
            (void)std::move(signal.reply).send(std::unexpected(signal_error_from_transport(sent.error())));
            break;
        }
        (void)std::move(signal.reply).send(Reply{});
    }
    // Senders that still wait learn at once that nothing more is written.
    commands.close();
    deadline.arm();
    co_await connection->close();
    if (deadline.disarm())
        stream_log()->error("websocket write took longer than {} ms, dropping the connection",
                            deadline.limit().count());
}

asio::awaitable<void> read_task(std::shared_ptr<WebSocketConnection> connection, StreamRequestSender requests,
                                base::ChannelSender<InboundSignal> messages, std::shared_ptr<base::Semaphore> budget) {
    const auto note_paused = [&] {
        ORU_LOG_LIMITED(stream_log(), spdlog::level::warn,
                        "server messages arrive faster than they are handled, reading paused ({} bytes queued)",
                        signal_inbound_budget_bytes - budget->available());
    };
    for (;;) {
        // Nothing more is read while the budget is spent: a message that weighs it all
        // (one that holds more decoded is weighed as the whole) is let go before the
        // next is decoded, so beyond the budget at most the one being decoded is held.
        if (budget->available() == 0) {
            note_paused();
            auto room = budget->acquire(1);
            (void)co_await std::move(room);
        }
        auto received = co_await connection->recv();
        if (!received) {
            stream_log()->error("websocket recv error: {}", received.error().debug());
            break;
        }
        if (!*received) break;
        const auto& bytes = **received;
        auto decoded = proto::decode_SignalResponse_measured(bytes);
        if (!decoded) {
            ORU_LOG_LIMITED(base::logger("signal_client"), spdlog::level::err, "failed to decode SignalResponse: {}",
                            base::peer_text(decoded.error().debug()));
            // A join or resume answer can never come right after this one: whoever waits
            // for it learns why now.
            if (const auto named = proto::signal_response_refused_answer(decoded.error()))
                (void)messages.send(InboundSignal{{}, std::nullopt, RefusedAnswer{named, std::move(decoded.error())}});
            continue;
        }
        if (decoded->response.message.index() == 0) continue;
        // Reading waits while the consumer is behind: a server cannot make this side
        // hold more than the budget, however fast it sends. A message weighs what it
        // holds decoded, its lists' records included, not only its wire bytes, and at
        // least the record it is held in: a message of three wire bytes takes over a
        // kilobyte in the channel, and weighed by its bytes alone a stream of them would
        // fill hundreds of times the budget before the reading paused.
        const auto weight =
            std::min(bytes.size() + decoded->list_bytes + sizeof(InboundSignal), signal_inbound_budget_bytes);
        auto permit = budget->try_acquire(weight);
        if (!permit) {
            note_paused();
            auto acquiring = budget->acquire(weight);
            permit.emplace(co_await std::move(acquiring));
        }
        (void)messages.send(InboundSignal{std::move(decoded->response), std::move(permit)});
    }
    std::variant<StreamSignal, StreamClose> close{StreamClose{}};
    (void)co_await requests.put(std::move(close));
}

}  // namespace

asio::awaitable<std::expected<proto::SignalResponse, base::ChannelError>> SignalMessageReceiver::receive() {
    for (;;) {
        auto next = co_await rx_.receive();
        if (!next) co_return std::unexpected(next.error());
        if (!next->refused) co_return std::move(next->response);
    }
}

asio::awaitable<std::expected<InboundSignal, base::ChannelError>> SignalMessageReceiver::receive_held() {
    auto next = co_await rx_.receive();
    if (!next) co_return std::unexpected(next.error());
    co_return std::move(*next);
}

std::expected<proto::SignalResponse, base::ChannelError> SignalMessageReceiver::try_receive() {
    for (;;) {
        auto next = rx_.try_receive();
        if (!next) return std::unexpected(next.error());
        if (!next->refused) return std::move(next->response);
    }
}

std::pair<SignalMessageSender, SignalMessageReceiver> make_signal_message_channel() {
    auto [tx, rx] = base::make_channel<InboundSignal>();
    return {SignalMessageSender{std::move(tx)},
            SignalMessageReceiver(std::move(rx), std::make_shared<base::Semaphore>(signal_inbound_budget_bytes))};
}

asio::awaitable<bool> StreamRequestSender::put(std::variant<StreamSignal, StreamClose> command) const {
    if (channel.is_closed()) co_return false;
    auto permit = co_await room->acquire();
    StreamCommand item{std::move(command), std::move(permit)};
    co_return channel.send(std::move(item)).has_value();
}

std::pair<SignalStream, SignalMessageReceiver> signal_stream_spawn(const asio::any_io_executor& executor,
                                                                   std::shared_ptr<WebSocketConnection> connection,
                                                                   std::chrono::milliseconds write_limit) {
    auto [message_tx, message_rx] = base::make_channel<InboundSignal>();
    auto budget = std::make_shared<base::Semaphore>(signal_inbound_budget_bytes);
    auto [command_tx, command_rx] = base::make_channel<StreamCommand>();
    StreamRequestSender sender{std::move(command_tx), std::make_shared<base::Semaphore>(stream_request_capacity)};
    auto writer = base::spawn(executor, write_task(std::move(command_rx), connection, write_limit));
    auto reader = base::spawn(executor, read_task(std::move(connection), sender, std::move(message_tx), budget));
    return {SignalStream{std::move(sender), std::move(reader), std::move(writer)},
            SignalMessageReceiver(std::move(message_rx), std::move(budget))};
}

std::string url_for_log(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return std::string(url.substr(0, url.find_first_of("?#")));
    boost::urls::url u = *parsed;
    u.remove_userinfo();
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
}

asio::awaitable<std::expected<std::pair<SignalStream, SignalMessageReceiver>, SignalError>> signal_stream_connect(
    std::string url, std::string token, std::chrono::nanoseconds timeout, std::chrono::milliseconds write_limit) {
    using namespace asio::experimental::awaitable_operators;
    stream_log()->info("connecting to {}", url_for_log(url));
    auto bearer = bearer_header_value(token);
    if (!bearer) co_return std::unexpected(bearer.error());
    auto connector = lookup_websocket_connector();
    auto timeout_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timeout);
    HeaderList headers = bearer_auth_header(token);
    auto connecting = asio::co_spawn(executor, connector->connect(url, std::move(headers), timeout_ms), use_awaitable);
    auto first = co_await (std::move(connecting) || timer.async_wait(use_awaitable));
    if (first.index() == 1)
        co_return std::unexpected(SignalError{signal_error::Timeout{"signal connection timed out"}});
    auto& connected = std::get<0>(first);
    if (!connected) co_return std::unexpected(signal_error_from_transport(connected.error()));
    co_return signal_stream_spawn(executor, std::move(*connected), write_limit);
}

asio::awaitable<std::expected<void, SignalError>> signal_stream_send(const SignalStream& stream,
                                                                     proto::SignalRequest request) {
    auto [reply_tx, reply_rx] = base::make_oneshot<Reply>();
    std::variant<StreamSignal, StreamClose> command{StreamSignal{std::move(request), std::move(reply_tx)}};
    if (!co_await stream.sender.put(std::move(command)))
        co_return std::unexpected(SignalError{signal_error::SendError{}});
    auto reply = co_await reply_rx.receive();
    if (!reply) co_return std::unexpected(SignalError{signal_error::SendError{}});
    co_return std::move(*reply);
}

asio::awaitable<void> signal_stream_close(SignalStream stream, bool send_close, std::chrono::milliseconds grace) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // One bound for the whole close: the wait for the channel and the write task's end share it.
    const auto by = std::chrono::steady_clock::now() + grace;
    if (send_close) {
        // A write task stuck on a full channel must not hold the close forever.
        asio::steady_timer timer(executor, grace);
        std::variant<StreamSignal, StreamClose> close{StreamClose{}};
        (void)co_await (stream.sender.put(std::move(close)) || timer.async_wait(use_awaitable));
    }
    { auto released = std::move(stream.sender); }
    stream.read_task.cancel();
    (void)co_await stream.read_task.join();
    const auto now = std::chrono::steady_clock::now();
    const auto left = by > now ? std::chrono::ceil<std::chrono::milliseconds>(by - now) : std::chrono::milliseconds(0);
    auto ended = co_await stream.write_task.join_for(left);
    if (!ended && ended.error().kind == base::TaskError::Kind::timed_out) {
        // The cancel stops a write in progress, and the task ends only after it: once
        // this returns, nothing of the stream reaches the peer. The wait has a bound even
        // where a transport ignores the cancel: each write's own limit drops the
        // connection.
        stream.write_task.cancel();
        (void)co_await stream.write_task.join();
    }
}

}  // namespace oru::room::signal_client

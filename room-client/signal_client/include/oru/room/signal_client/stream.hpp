#pragma once

// One open signalling websocket: a write task that encodes and writes requests from a
// channel of 8, and a read task that decodes every server message onto a channel
// bounded by bytes. A message that cannot be decoded is dropped with a line; when it
// was a join or resume answer, the channel says so.

#include "oru/room/signal_client/join_url.hpp"
#include "oru/room/signal_client/net.hpp"
#include "oru/room/signal_client/signal_error.hpp"

#include "oru/base/channel.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/semaphore.hpp"
#include "oru/base/task.hpp"
#include "oru/room/proto/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace oru::room::signal_client {

// The request channel holds this many commands before senders wait for room.
inline constexpr std::size_t stream_request_capacity = 8;

struct StreamSignal {
    proto::SignalRequest request;
    base::OneshotSender<std::expected<void, SignalError>> reply;
};
struct StreamClose {};

struct StreamCommand {
    std::variant<StreamSignal, StreamClose> value;
    base::SemaphorePermit room;  // one of the channel's 8 places, given back when taken
};

// The sending side of the bounded request channel.
struct StreamRequestSender {
    base::ChannelSender<StreamCommand> channel;
    std::shared_ptr<base::Semaphore> room;

    // Waits for room, then queues; false when the write task is gone.
    [[nodiscard]] boost::asio::awaitable<bool> put(std::variant<StreamSignal, StreamClose> command) const;
};

// What the server's messages may hold in the message channel before the read task
// stops reading the websocket (the server then meets back-pressure on its socket),
// each weighed by its wire bytes and the records its lists make. A message larger
// than this (up to the transport's 16 MiB, its lists up to the decoder's 64 MiB)
// still passes, alone.
inline constexpr std::size_t signal_inbound_budget_bytes = 16 * 1024 * 1024;

// An answer the client waits for (the join's or a resume's) that the server sent and
// the client could not read, or refused to build (a list over its bound). The wait
// ends with it at once instead of at its time limit.
struct RefusedAnswer {
    std::size_t variant = 0;  // proto::signal_response::Join or Reconnect
    proto::DecodeError error;
};

// A message of the channel with its share of the byte budget, given back when it is
// received; or, with an empty response, an awaited answer that was refused.
struct InboundSignal {
    proto::SignalResponse response;
    std::optional<base::SemaphorePermit> budget;
    std::optional<RefusedAnswer> refused = std::nullopt;
};

// The receiving side of the message channel.
class SignalMessageReceiver {
public:
    SignalMessageReceiver(base::ChannelReceiver<InboundSignal> rx, std::shared_ptr<base::Semaphore> budget)
        : rx_(std::move(rx)), budget_(std::move(budget)) {}

    // The next message; an error once the read task has ended and all is received.
    // Refused answers are passed over (their line is already written).
    [[nodiscard]] boost::asio::awaitable<std::expected<proto::SignalResponse, base::ChannelError>> receive();
    // The same with its share of the budget, for a consumer that hands the message on:
    // reading stays paused until whoever ends up with it lets the share go. Refused
    // answers come too, for the waits that end with them.
    [[nodiscard]] boost::asio::awaitable<std::expected<InboundSignal, base::ChannelError>> receive_held();
    // The next message if one is queued; refused answers are passed over.
    [[nodiscard]] std::expected<proto::SignalResponse, base::ChannelError> try_receive();
    void close() { rx_.close(); }
    // Bytes of the budget not taken by queued messages.
    [[nodiscard]] std::size_t budget_available() const { return budget_->available(); }

private:
    base::ChannelReceiver<InboundSignal> rx_;
    std::shared_ptr<base::Semaphore> budget_;
};

// A message channel fed by hand (messages held back and replayed, tests): what is sent
// takes no share of the budget.
struct SignalMessageSender {
    base::ChannelSender<InboundSignal> channel;
    // False once the receiver is gone or the channel closed.
    [[nodiscard]] bool send(proto::SignalResponse response) const {
        return channel.send(InboundSignal{std::move(response), std::nullopt}).has_value();
    }
};
std::pair<SignalMessageSender, SignalMessageReceiver> make_signal_message_channel();

// The handle of one open stream; whoever holds it owns the stream, and closing
// consumes it. Releasing it without a close detaches the tasks, which end with the
// connection.
struct SignalStream {
    StreamRequestSender sender;
    base::TaskHandle<void> read_task;
    base::TaskHandle<void> write_task;

    // A held stream prints as its type name, with none of its contents.
    static constexpr std::string_view text_form = "SignalStream";
};

// Opens the websocket at `url` with the bearer token, bounded by `timeout`. A token
// that cannot travel in a header fails with TokenFormat before anything is sent.
[[nodiscard]] boost::asio::awaitable<std::expected<std::pair<SignalStream, SignalMessageReceiver>, SignalError>>
signal_stream_connect(std::string url, std::string token, std::chrono::nanoseconds timeout,
                      std::chrono::milliseconds write_limit = SignalTimings{}.write_limit);

// Starts the two tasks over an open connection. A write (or the closing handshake)
// that takes longer than `write_limit` fails and drops the connection: a peer that stops reading would
// otherwise hold every sender, and the close behind them, for as long as it likes.
std::pair<SignalStream, SignalMessageReceiver> signal_stream_spawn(
    const boost::asio::any_io_executor& executor, std::shared_ptr<WebSocketConnection> connection,
    std::chrono::milliseconds write_limit = SignalTimings{}.write_limit);

// Writes one request and waits for its outcome; SendError once the writer is gone.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SignalError>> signal_stream_send(const SignalStream& stream,
                                                                                          proto::SignalRequest request);

// Closes the stream: with `send_close` the write task is told to close the websocket
// (after what is already queued); the read task is cancelled; the write task gets
// `grace` (3 s) to end before it is cancelled, and a write it still has in progress is
// stopped and waited for: nothing of the stream reaches the peer once this returns.
// Never fails and never hangs: putting the Close message also waits at most `grace`
// for room, and a write ignoring the cancel ends at its own limit.
boost::asio::awaitable<void> signal_stream_close(SignalStream stream, bool send_close,
                                                 std::chrono::milliseconds grace = std::chrono::seconds(3));

// The URL without user name, password, query and fragment, as log lines show it.
std::string url_for_log(std::string_view url);

}  // namespace oru::room::signal_client

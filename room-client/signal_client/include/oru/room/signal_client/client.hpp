#pragma once

// The signalling client: the connection attempt, the client's shared state with its
// pending queue, sending, the ping task that forwards the server's messages, the
// resume's wait for the ReconnectResponse, and closing.

#include "oru/room/signal_client/join_url.hpp"
#include "oru/room/signal_client/lifecycle.hpp"
#include "oru/room/signal_client/stream.hpp"

#include "oru/base/async_mutex.hpp"
#include "oru/base/async_rw_lock.hpp"
#include "oru/base/channel.hpp"
#include "oru/base/task.hpp"
#include "oru/base/watch.hpp"
#include "oru/room/proto/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace oru::room::signal_client {

// Requests that wait for a confirmed connection are kept up to this many; later ones
// are dropped with a warning rather than grow the queue without end.
inline constexpr std::size_t pending_queue_limit = 1024;

// The shared state of one connected client.
struct SignalClientInner {
    // Tells the drops that nothing told: those after the close, or of a client let go
    // without one.
    ~SignalClientInner();

    proto::JoinResponse join_response;
    std::string url;  // exactly as given to signal_connect
    SignalOptions options;
    bool single_pc = false;  // the connect ended on the v1 path

    base::AsyncRwLock state_lock;
    SignalLifecycleState state;  // under state_lock
    // Set by the client's close (under state_lock): the moment its waits end. A resume's
    // stream that opens after the close is left by then.
    std::optional<std::chrono::steady_clock::time_point> closed_by;
    // Set when a close begins, before it asks for the state: a send from then on finds no
    // transport, as it would once the close's transition is made, instead of taking the
    // state ahead of the close or being written after it. A resume of the closed client
    // clears it, and close_overdue, unless another close is in flight: that close still
    // keeps sends off (it will end the resumed client). The resume clears closed_by.
    std::atomic<bool> close_started{false};
    // Closes begun whose step is not decided yet: counted from their start until their
    // close is refused or has ended the client.
    std::atomic<int> closes_in_flight{0};
    // Raised when a close's deadline passes before it could take the state: the sends
    // still writing give their writes up, so that the close takes it by then.
    base::WatchSender<bool> close_overdue{false};

    mutable std::mutex token_mutex;
    std::string token;  // under token_mutex

    base::AsyncMutex queue_lock;
    std::deque<proto::SignalRequest> queue;  // under queue_lock
    // Requests dropped since the queue was last full and not yet told in a line.
    std::atomic<std::uint64_t> queue_drops{0};
};

std::string signal_url(const SignalClientInner& inner);
std::string signal_token(const SignalClientInner& inner);
void signal_set_token(SignalClientInner& inner, std::string token);

// Offer, Answer, Trickle, Leave, SyncState and Simulate belong to one connection and
// are never queued.
bool is_pass_through(const proto::SignalRequest& request);

// Writes the request now on a confirmed connection (after what is queued), queues it,
// or drops it; never reports a failure. Once a close has begun nothing is written (as
// with no confirmed transport), and a write still running when a close runs out of
// time is given up (as a failed write).
boost::asio::awaitable<void> signal_send(SignalClientInner& inner, proto::SignalRequest request);
// Writes every queued request to `stream`, oldest first; a failed one is lost. The first
// failure of a flush is logged with its error, the rest in one line with their number.
boost::asio::awaitable<void> signal_flush_queue(SignalClientInner& inner, const SignalStream& stream);
// Logs in one line how many requests were dropped for a full queue after the first one
// (which is logged as it happens), and starts the count again.
void signal_report_queue_drops(SignalClientInner& inner);

// What the ping task hands to the session.
struct SignalEvent {
    struct Message {
        proto::SignalResponse response;
        // The message's share of the stream's inbound budget: the session hands it on
        // with the events the message becomes, and it is let go once the room has
        // handled them, so a consumer that falls behind anywhere on the way pauses the
        // reading instead of queueing without end.
        std::optional<base::SemaphorePermit> budget = std::nullopt;
    };
    struct Close {
        std::string reason;
    };  // "ping timeout" or "stream closed"
    std::variant<Message, Close> value;
};
using SignalEventReceiver = base::ChannelReceiver<SignalEvent>;

struct SignalConnected {
    std::shared_ptr<SignalClientInner> inner;
    proto::JoinResponse join_response;
    SignalMessageReceiver messages;
};

// Opens the signalling connection: the v1 path in single-PC mode (falling back once
// to v0 on 404), a validate request for the reason of any other failure, then the
// JoinResponse within 5 seconds. A connect that fails or is cancelled after the upgrade
// sends a leave on its stream (bounded by the close grace) before it closes it.
[[nodiscard]] boost::asio::awaitable<std::expected<SignalConnected, SignalError>> signal_connect(
    std::string url, std::string token, SignalOptions options,
    std::optional<proto::SessionDescription> publisher_offer = std::nullopt);

// The server's reason for a failed attempt: Client for 4xx, Server for 5xx, nothing
// otherwise (or after `bound`).
[[nodiscard]] boost::asio::awaitable<std::optional<SignalError>> signal_validate(std::string join_url,
                                                                                 std::string token,
                                                                                 std::chrono::milliseconds bound);

class SignalClient {
public:
    SignalClient(std::shared_ptr<SignalClientInner> inner, base::ChannelSender<SignalEvent> events,
                 base::TaskHandle<void> task);

    const std::shared_ptr<SignalClientInner>& inner() const { return inner_; }
    boost::asio::awaitable<void> send(proto::SignalRequest request) { return signal_send(*inner_, std::move(request)); }

    // After a resume: the ping task of the new stream, in place of the old one.
    void replace_task(base::TaskHandle<void> task);
    const base::ChannelSender<SignalEvent>& events() const { return events_; }

private:
    friend boost::asio::awaitable<void> signal_close(SignalClient& client);
    friend boost::asio::awaitable<void> signal_close(SignalClient& client, std::chrono::milliseconds bound);
    friend boost::asio::awaitable<std::expected<proto::ReconnectResponse, SignalError>> signal_resume(
        SignalClient& client, std::int32_t reconnect_reason);
    std::shared_ptr<SignalClientInner> inner_;
    base::ChannelSender<SignalEvent> events_;
    std::mutex task_mutex_;
    std::optional<base::TaskHandle<void>> task_;
};

// Starts the ping task over the connected stream and completes the client.
std::pair<std::shared_ptr<SignalClient>, SignalEventReceiver> start_signal_client(
    const boost::asio::any_io_executor& executor, SignalConnected connected);

// The ping task: forwards every message as an event, pings every ping_interval,
// stores refreshed (and room-move) tokens, and ends with a Close event on silence
// longer than ping_timeout or at the end of the stream. Messages held back by a
// resume (`replay`) are forwarded first.
boost::asio::awaitable<void> signal_ping_task(std::shared_ptr<SignalClientInner> inner,
                                              base::ChannelSender<SignalEvent> events, SignalMessageReceiver messages,
                                              std::vector<InboundSignal> replay = {});

// The longest ping period and liveness timeout taken from a server.
inline constexpr std::chrono::seconds max_ping_interval{60};
inline constexpr std::chrono::seconds max_ping_timeout{120};

// The effective ping period and liveness timeout of a JoinResponse: an interval of 0
// or less becomes 1 s, a timeout of 0 or less becomes three intervals, and neither
// goes beyond its maximum.
std::pair<std::chrono::seconds, std::chrono::seconds> effective_ping_times(const proto::JoinResponse& join);

// Moves the lifecycle to Disconnecting, closes the stream, moves on to Closed and waits
// for the ping task, all within the options' close grace, whatever sends race it. Never
// fails; harmless twice.
boost::asio::awaitable<void> signal_close(SignalClient& client);
// The same within `bound`, when that is shorter (a close with a deadline).
boost::asio::awaitable<void> signal_close(SignalClient& client, std::chrono::milliseconds bound);

// The leave a session sends when it closes: can_reconnect false, action Disconnect.
proto::SignalRequest leave_request(proto::DisconnectReason reason);

// The resume's wait for the ReconnectResponse. Messages that come before it are kept
// (in order) for the new ping task to forward, not dropped: a server that answers late
// may already send news of the room (a join, a leave) that nothing would repeat. Each
// keeps its share of the stream's inbound budget until it is forwarded, so the held
// messages never exceed that budget (the reading pauses, and a wait that cannot end
// runs into the resume's time limit). A Leave ends the wait with LeaveRequest, the end
// of the stream with Closed.
struct ReconnectWait {
    proto::ReconnectResponse response;
    std::vector<InboundSignal> held;
};
[[nodiscard]] boost::asio::awaitable<std::expected<ReconnectWait, SignalError>> signal_handle_reconnect_response(
    SignalMessageReceiver& messages);

// Resumes the client over a new stream: the old ping task and stream are retired, the
// rejoin URL (same path as the first connect, reconnect=1, the participant's sid) is
// opened, the ReconnectResponse awaited (join_wait), and a new ping task forwards what
// came meanwhile, in order. The new stream is left unconfirmed (Reconnecting): only
// pass-through requests use it until signal_finish_resume. A close that lands while the
// new stream opens wins: the stream is left (a bounded Leave on it, then closed) once
// open, and the resume fails (Closed). A cancel that comes with the close (the engine's
// close cuts its recovery off) still waits for the opening, until the close's own
// deadline, so that the server, which takes the member back with the upgrade, is told
// that it left instead of listing it until its departure timeout.
[[nodiscard]] boost::asio::awaitable<std::expected<proto::ReconnectResponse, SignalError>> signal_resume(
    SignalClient& client, std::int32_t reconnect_reason);

// Whether the client still has a usable stream: Connected, or Reconnecting with one.
// A stream that ended since the resume leaves the client Offline, and this false.
[[nodiscard]] boost::asio::awaitable<bool> signal_is_connected(SignalClient& client);

// Confirms the resumed stream (Reconnected) and sends what was queued meanwhile; in any
// other state nothing changes.
boost::asio::awaitable<void> signal_finish_resume(SignalClient& client);

// The name of the variant a message holds ("Offer", "Pong", "RefreshToken").
std::string signal_message_name(const proto::SignalResponse& message);

}  // namespace oru::room::signal_client

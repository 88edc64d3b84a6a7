#pragma once

// One media session: the signalling client, the publisher and subscriber peer
// transports, the publisher's three data channels and the session's tasks (signal
// events, peer-connection events, the data channels), each event handled under a
// watchdog. Raises SessionEvent values for the engine.

#include "oru/base/loop_bound.hpp"
#include "oru/base/notify.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/run_on.hpp"
#include "oru/room/rtc_engine/bounds.hpp"
#include "oru/room/rtc_engine/data_channel_task.hpp"
#include "oru/room/rtc_engine/data_encryption.hpp"
#include "oru/room/rtc_engine/dc_sender.hpp"
#include "oru/room/rtc_engine/debouncer.hpp"
#include "oru/room/rtc_engine/events.hpp"
#include "oru/room/rtc_engine/peer_transport.hpp"
#include "oru/room/signal_client/client.hpp"

#include <boost/asio/strand.hpp>

#include <cassert>
#include <expected>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

namespace oru::room::rtc_engine {

struct EngineOptions {
    signal_client::SignalOptions signal = signal_client::signal_sdk_options_default();
    webrtc_binding::RtcConfiguration rtc_config;
    EngineTimings timings;
    // The room's end-to-end encryption, for data packets; none without it.
    std::shared_ptr<DataPacketEncryption> e2ee;
};

class RtcSession;

// What an add-track request comes to: the server's record of the track, or its refusal.
using TrackReply = std::expected<proto::TrackInfo, std::string>;
// What a publish still waiting for the server's answer ends with when its session closes.
inline constexpr std::string_view session_closed_before_answer = "the session closed before the server answered";

// The tasks of a session with the sender of their close signal; taken out once by the close.
struct SessionHandle {
    std::unique_ptr<CloseSender> close_signal;
    std::optional<base::TaskHandle<void>> signal_task;
    std::optional<base::TaskHandle<void>> rtc_session_task;
    // The same task over the data channels' messages alone, so that connection events
    // never wait behind data.
    std::optional<base::TaskHandle<void>> rtc_data_task;
    std::optional<base::TaskHandle<void>> data_channel_task;
    std::optional<base::TaskHandle<void>> dc_send_task;
};

// Requests that wait for the server's answer, by request id: the answer goes to the
// one waiter of its id, and an answer nobody waits for is dropped.
template <class Reply>
class ReplyTable {
public:
    // The answer to request `id`; a second wait for the same id replaces the first,
    // whose receiver then ends without one.
    base::OneshotReceiver<Reply> wait(std::uint32_t id) {
        auto [tx, rx] = base::make_oneshot<Reply>();
        std::lock_guard lock(mutex_);
        waiting_.insert_or_assign(id, std::move(tx));
        return std::move(rx);
    }
    // False when nobody waits for `id`.
    bool deliver(std::uint32_t id, Reply reply) {
        std::optional<base::OneshotSender<Reply>> waiter;
        {
            std::lock_guard lock(mutex_);
            auto it = waiting_.find(id);
            if (it == waiting_.end()) return false;
            waiter.emplace(std::move(it->second));
            waiting_.erase(it);
        }
        (void)std::move(*waiter).send(std::move(reply));  // a waiter that gave up is no error
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, base::OneshotSender<Reply>> waiting_;
};

using TrackKey = std::pair<std::string, std::string>;  // mid, stream id

// Bytes that incoming data-channel messages of one kind may hold, from the library's
// callback until the room has handled what they became. A participant the server
// forwards can send faster than the room takes it in; this caps what waits. Reliable
// data past it is lost data and costs a reconnect, so its budget is the signal stream's
// (16 MiB: hundreds of the largest messages, 64 KiB, a burst a busy room takes in
// later); lossy data past it is only dropped, and 4 MiB still holds dozens of the
// largest and tens of thousands of small ones.
inline constexpr std::size_t kInboundReliableBudgetBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kInboundLossyBudgetBytes = 4 * 1024 * 1024;
// What a message weighs beyond its bytes: the events that carry it on the way.
inline constexpr std::size_t kInboundDataEventBytes = 256;
[[nodiscard]] std::size_t inbound_data_weight(std::size_t bytes, DataPacketKind kind);

// The budgets, one per kind, so that a flood of lossy data cannot spend the one of
// the reliable data.
struct InboundDataBudget {
    base::Semaphore lossy{kInboundLossyBudgetBytes};
    base::Semaphore reliable{kInboundReliableBudgetBytes};
    // Set once a reliable message was dropped: none after it is delivered either, so
    // nothing is taken out of order before the session starts again.
    std::atomic<bool> reliable_overrun{false};
};

// One media session, bound to its strand. What the join decides (the options, the
// signalling client, the transports, the publisher's channels, the participant) is set
// before the session's tasks start and only read after; everything that changes while
// the session runs is in `state()`, which only the strand touches: every handler, task
// and entry point of the session runs there, and the library's callbacks post to it.
class RtcSession : public std::enable_shared_from_this<RtcSession> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    // Fast publish: one negotiation loop at a time; requests that come while it runs
    // make it take exactly one more pass.
    enum class NegotiationState { Idle, Negotiating, RetryPending };

    struct State {
        bool publisher_negotiation_requested = false;
        bool closed = false;
        bool disconnect_requested = false;
        NegotiationState negotiation = NegotiationState::Idle;
        bool negotiation_task_running = false;
        bool awaiting_answer = false;
        std::optional<Debouncer> negotiation_debouncer;
        std::optional<SessionHandle> handle;
        // The (mid, stream id) pairs announced with a MediaTrack event, by the
        // peer-connection handler or by the synthesis after a single-connection answer.
        std::set<TrackKey> emitted_track_mids;
        std::optional<webrtc_binding::DataChannel> remote_lossy, remote_reliable, remote_data_track;
        // Single connection: the track id of each media section, as the server's
        // answers name them (entries are added or replaced, never removed).
        std::map<std::string, std::string> track_ids_by_mid;
        // Add-track requests waiting for the server's TrackInfo, by the track's cid; a
        // refusal the server echoes the request in ends the wait with the server's text.
        // The request is kept to be asked again when its answer may have been lost.
        struct PendingTrack {
            base::OneshotSender<TrackReply> reply;
            proto::AddTrackRequest request;
            // Marked when the publish that asked is cancelled: it waits for nobody then,
            // even before it has unwound and forgotten the entry.
            std::shared_ptr<const std::atomic<bool>> abandoned;
        };
        std::map<std::string, PendingTrack> pending_tracks;
        // Set when a close for the room's leave begins: no answer reaches it, so a
        // publish from then on fails at once instead of waiting out its time limit.
        bool tracks_refused = false;
        // While a resume runs: the identities of every participant the server reports.
        std::optional<std::set<std::string>> seen_identities;
        // A close cut off after its tasks' step: the next close goes on from where it
        // stopped, closing no connection twice and queueing no leave behind its leave.
        struct Shutdown {
            bool unfinished = false;
            bool transports_closed = false;
            bool leave_started = false;
        } shutdown;
    };

    RtcSession(const boost::asio::any_io_executor& executor, base::ChannelSender<DataChannelEvent> dc,
               base::ChannelSender<SessionEvent> events)
        : dc_tx(std::move(dc)), session_tx(std::move(events)), strand_(boost::asio::make_strand(executor)) {}

    [[nodiscard]] const Strand& strand() const { return strand_; }
    // Checked in debug builds: only the strand may look.
    [[nodiscard]] State& state() {
        assert(strand_.running_in_this_thread());
        return state_;
    }
    [[nodiscard]] const State& state() const {
        assert(strand_.running_in_this_thread());
        return state_;
    }

    EngineOptions options;
    std::shared_ptr<signal_client::SignalClient> signal_client;
    std::unique_ptr<PeerTransport> publisher;
    std::unique_ptr<PeerTransport> subscriber;  // none in single-connection mode
    std::string join_participant_sid, join_participant_identity;
    std::chrono::steady_clock::time_point connect_started_at;
    std::optional<webrtc_binding::DataChannel> lossy_dc, reliable_dc, data_track_dc;
    std::shared_ptr<DataPathState> data = std::make_shared<DataPathState>();
    std::shared_ptr<InboundDataBudget> inbound_data = std::make_shared<InboundDataBudget>();
    std::shared_ptr<DataTrackSendQueue> data_track_queue = std::make_shared<DataTrackSendQueue>();
    base::ChannelSender<DataChannelEvent> dc_tx;
    base::ChannelSender<SessionEvent> session_tx;
    // Feeds rtc_session_task; the server's data channels report through it too.
    std::optional<base::ChannelSender<RtcEvent>> rtc_tx;
    bool single_pc_active = false;
    bool subscriber_primary = false;
    bool fast_publish = false;
    // Set by the engine's own close (the room leaving) before the session's close: only
    // then do the publishes waiting for the server end at once. A session a restart
    // replaces leaves them to their time limit, as the server may yet answer late.
    std::atomic<bool> leaving_with_engine{false};
    // Set by a close once the session's tasks have ended: from then on a close that
    // takes the rest of it over would cut a leave or signalling close in flight.
    std::atomic<bool> close_past_tasks{false};
    // Waited on from the strand; notified there.
    base::Notify answer_notify;
    base::Notify close_notifier;
    base::Notify connection_changed;

    // Requests answered by a RequestResponse, and the data-blob stores and fetches.
    ReplyTable<proto::RequestResponse> pending_requests;
    ReplyTable<proto::StoreDataBlobResponse> blob_store_waiters;
    ReplyTable<proto::GetDataBlobResponse> blob_fetch_waiters;

private:
    Strand strand_;
    State state_;
};

// Runs `work` on the session's strand, where its state may be touched.
template <class T>
[[nodiscard]] boost::asio::awaitable<T> on_strand(const RtcSession& session, boost::asio::awaitable<T> work) {
    return base::run_on(session.strand(), std::move(work));
}

struct SessionConnected {
    std::shared_ptr<RtcSession> session;
    base::ChannelReceiver<SessionEvent> events;
};

// Joins: the signalling connection, the two transports, the data channels and the
// session tasks. The connection setup time is logged once both transports are up.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionConnected, EngineError>> session_connect(
    std::string url, std::string token, EngineOptions options, webrtc_binding::PeerConnectionFactory factory);

// The moment by which a close has ended, each of its waits cut to what is left of it.
using CloseDeadline = std::chrono::steady_clock::time_point;
// What is left until `deadline` (none once it has passed).
inline std::chrono::milliseconds close_time_left(CloseDeadline deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// The share of a close's time kept for the leave and the signalling's close (half the
// close at most), which the steps before them cannot take: a stuck task or library must
// not cost the leave.
inline constexpr std::chrono::milliseconds close_leave_share{1000};

// Closes the session: its tasks (each awaited with a bound, then cancelled), the peer
// connections, the leave message (unless the server asked to leave) and the signalling,
// all by `deadline` (the session's close bound from now without one). The steps before
// the leave keep a share of the time for it.
boost::asio::awaitable<void> session_close(std::shared_ptr<RtcSession> session, proto::DisconnectReason reason);
boost::asio::awaitable<void> session_close(std::shared_ptr<RtcSession> session, proto::DisconnectReason reason,
                                           CloseDeadline deadline);

// On the strand: raises the Close event (a Disconnect marks the session as asked to leave).
void session_emit_close(RtcSession& session, std::string source, proto::DisconnectReason reason,
                        std::uint32_t reconnect_reason, CloseAction action, bool retry_now);

// Asks for a publisher offer: with fast publish at once, and requests made while that
// offer awaits its answer make one more offer after it; else one offer 150 ms after
// the last of a burst of requests. Callable from anywhere: the work goes to the strand.
void queue_negotiation(const std::shared_ptr<RtcSession>& session);

[[nodiscard]] bool is_publisher_connected(const RtcSession& session);

// On the strand: the track id the server gave the media section `mid`, when it named one.
[[nodiscard]] std::optional<std::string> session_track_id_for_mid(const RtcSession& session, const std::string& mid);
// On the strand: keeps what a single-connection answer says of its media sections.
void session_store_track_ids(RtcSession& session, const std::map<std::string, std::string>& mid_to_track_id,
                             std::string_view answer_sdp);

// The engine's entries into the session's state; each runs on the strand.
// An add-track request that waits for its TrackInfo; false when one for its cid waits
// already. An entry whose publish is gone, or marked `abandoned` by its cancel, waits for
// nobody: the new request takes its place.
[[nodiscard]] boost::asio::awaitable<bool> session_expect_track(
    std::shared_ptr<RtcSession> session, proto::AddTrackRequest request, base::OneshotSender<TrackReply> reply,
    std::shared_ptr<const std::atomic<bool>> abandoned = nullptr);
// The cids of the add-track requests that wait for their answer now.
[[nodiscard]] boost::asio::awaitable<std::set<std::string>> session_waiting_tracks(std::shared_ptr<RtcSession> session);
// The requests of those of `cids` that still wait for their answer.
[[nodiscard]] boost::asio::awaitable<std::vector<proto::AddTrackRequest>> session_track_requests(
    std::shared_ptr<RtcSession> session, std::set<std::string> cids);
// The waiting request for `cid`, if any, ends without an answer.
boost::asio::awaitable<void> session_forget_track(std::shared_ptr<RtcSession> session, std::string cid);
// The requests waiting end at once as closed before an answer, and so does every one
// made from now on: for the room's leave, which no answer reaches.
boost::asio::awaitable<void> session_refuse_tracks(std::shared_ptr<RtcSession> session);
// From now until taken, every participant the server reports is noted.
boost::asio::awaitable<void> session_watch_identities(std::shared_ptr<RtcSession> session);
[[nodiscard]] boost::asio::awaitable<std::optional<std::set<std::string>>> session_take_identities(
    std::shared_ptr<RtcSession> session);
// The connections' current descriptions, as a state sync reports them.
struct SessionDescriptions {
    std::optional<webrtc_binding::SessionDescription> publisher_local, publisher_remote;
    std::optional<webrtc_binding::SessionDescription> subscriber_local, subscriber_remote;
};
// What a state sync needs of the session beyond what the join fixed.
struct SessionSyncView {
    bool has_published = false;
    std::optional<webrtc_binding::DataChannel> remote_reliable, remote_lossy;
    // Left empty by session_sync_view; session_descriptions fills it.
    SessionDescriptions descriptions;
};
[[nodiscard]] boost::asio::awaitable<SessionSyncView> session_sync_view(std::shared_ptr<RtcSession> session);
// Read on the library's signalling thread (from another thread each read waits until
// it is free); one the library did not give within the call bound is left out.
[[nodiscard]] boost::asio::awaitable<SessionDescriptions> session_descriptions(std::shared_ptr<RtcSession> session);

// The peer connections' configuration from the server's answer: its ICE servers unless
// the options name some, and relay only when the server forces it.
webrtc_binding::RtcConfiguration rtc_config_from(const std::vector<proto::IceServer>& ice_servers,
                                                 const std::optional<proto::ClientConfiguration>& client_configuration,
                                                 webrtc_binding::RtcConfiguration config);
// Waits (bounded) until the publisher connection is up and the channel of `kind` open.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> ensure_publisher_connected(
    std::shared_ptr<RtcSession> session, DataPacketKind kind);
// The same for one of the publisher's channels, the "_data_track" one among them.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> ensure_publisher_channel(
    std::shared_ptr<RtcSession> session, std::optional<webrtc_binding::DataChannel> channel);

// The transports' counts of changes into Connected and into any other state.
struct PcSnapshot {
    std::uint32_t publisher_connected = 0, publisher_other = 0;
    std::uint32_t subscriber_connected = 0, subscriber_other = 0;
};
PcSnapshot pc_snapshot(const RtcSession& session);

// Every transport the session needs Connected, within `bound`: the subscriber of a
// subscriber-primary session, the publisher of a single-connection session or of one
// that asked for a negotiation. With a snapshot taken before an ICE restart, a
// transport counts when it came back to Connected since, or when it never changed
// state and `grace` has passed since the wait began.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> wait_pc_connection(
    std::shared_ptr<RtcSession> session, std::chrono::milliseconds bound,
    std::chrono::milliseconds grace = std::chrono::milliseconds(0), std::optional<PcSnapshot> snapshot = std::nullopt);

// A new session's last step before it is used: its primary connection up within
// `bound` (else the session is closed and the error returned), the setup time logged
// and given to the publisher's start bitrate.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> finish_session_connect(
    std::shared_ptr<RtcSession> session, std::chrono::milliseconds bound);

// The two handlers, exposed for the tasks.
boost::asio::awaitable<std::expected<void, EngineError>> session_on_signal_event(std::shared_ptr<RtcSession> session,
                                                                                 proto::SignalResponse response);
boost::asio::awaitable<std::expected<void, EngineError>> session_on_rtc_event(std::shared_ptr<RtcSession> session,
                                                                              RtcEvent event);

// The tasks that run them, one event at a time, each under the watchdog: until the
// close signal fires. A handler that overruns the hard limit is cancelled and the
// session asked to resume; one that fails asks for a full reconnect and ends the task.
boost::asio::awaitable<void> signal_task(std::shared_ptr<RtcSession> session, signal_client::SignalEventReceiver events,
                                         CloseSignal close);
boost::asio::awaitable<void> rtc_session_task(std::shared_ptr<RtcSession> session,
                                              base::ChannelReceiver<RtcEvent> events, CloseSignal close);

// A channel the server opened on `target`: announced to the session task, and what it
// receives is forwarded from this moment on. The server may send as soon as the channel
// opens, before the task has looked at it, and a message nobody listens to is lost.
// Posts every binary message of a "_data_track" channel to the session's events as a
// remote data-track packet, within the session's lossy budget (the channel is lossy:
// past it a packet is dropped); holds the session only weakly, and only while `loop`
// lives.
void install_data_track_handler(const webrtc_binding::DataChannel& channel, std::weak_ptr<RtcSession> session,
                                const boost::asio::any_io_executor& loop);

// An RpcResponse packet as the event the RPC client takes.
session_event::RpcResponse rpc_response_event(proto::RpcResponse response);

// The library's threads reach the session's events only while its loop lives.
using LibraryEvents = base::LoopBound<base::ChannelSender<RtcEvent>>;

// Where the data channels' messages go: their own channel, the budget they draw on,
// and the session's other events (for the overrun).
struct InboundData {
    LibraryEvents data;
    LibraryEvents control;
    std::shared_ptr<InboundDataBudget> budget;
};

// Forwards a "_reliable" or "_lossy" channel's messages within the budget: a lossy
// one over it is dropped; a reliable one over it is dropped with all after it and
// the session asked to reconnect.
void forward_data_channel_messages(const webrtc_binding::DataChannel& dc, DataPacketKind kind, const InboundData& data);
// The same for one of the session's own channels, whose buffered amount also goes to
// the session's events.
void forward_data_channel_events(const webrtc_binding::DataChannel& dc, DataPacketKind kind, const InboundData& data);

void on_remote_data_channel(webrtc_binding::DataChannel channel, proto::SignalTarget target,
                            const LibraryEvents& rtc_tx, const InboundData& data);

// Receive-only sections: `audio` audio transceivers, then `video` video ones. The
// first failure stops it; the transceivers added before it stay.
[[nodiscard]] std::expected<void, EngineError> add_transceiver(const webrtc_binding::PeerConnection& pc,
                                                               std::uint32_t audio, std::uint32_t video);

// add_transceiver made on the library's signalling thread (a call from another thread
// waits there until that thread is free); with `bounded`, refused when the sections
// would be more than a connection takes.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> add_transceiver_off_runtime(
    const webrtc_binding::PeerConnection& pc, std::uint32_t audio, std::uint32_t video, bool bounded,
    std::chrono::milliseconds bound);

// The server asked for more media sections on the single connection: adds them to the
// publisher and asks for a negotiation, so the next offer carries them.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> session_add_recvonly_transceivers(
    std::shared_ptr<RtcSession> session, std::uint32_t audio, std::uint32_t video);

// After an answer on the single connection: announces every remote track present on
// `pc` that has no MediaTrack event yet, and forgets pairs that are gone, so a track
// that comes back is announced again. The connection's tracks are read on the
// library's signalling thread; a read that does not come within the call bound
// announces nothing.
[[nodiscard]] boost::asio::awaitable<void> session_synthesize_media_track(std::shared_ptr<RtcSession> session,
                                                                          webrtc_binding::PeerConnection pc);

// The synthesis's bookkeeping: `emitted` keeps only the keys of `present` and gains
// the new ones, which are returned in the order of `present`.
std::vector<TrackKey> update_emitted_tracks(std::set<TrackKey>& emitted, const std::vector<TrackKey>& present);

// The fields of a trickled candidate's JSON. All three are required, none may be
// given twice, other keys are skipped; the index is a whole number in the signed
// 32-bit range. Nothing when the text is not such an object.
struct IceCandidateJson {
    std::string sdp_mid;
    std::int32_t sdp_mline_index = 0;
    std::string candidate;
};
[[nodiscard]] std::optional<IceCandidateJson> read_ice_candidate_json(std::string_view text);

// {"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:..."}
std::string candidate_init_json(std::string_view mid, std::int32_t mline_index, std::string_view candidate);

}  // namespace oru::room::rtc_engine

#pragma once

// The engine behind a room: one session at a time, the engine task that hands the
// session's events to the room one at a time under a watchdog, data publishing, and
// the close (bounded in time: leaving never hangs).

#include "oru/base/async_rw_lock.hpp"
#include "oru/base/watch.hpp"
#include "oru/room/rtc_engine/session.hpp"
#include "oru/webrtc_binding/runtime.hpp"

#include <atomic>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace oru::room::rtc_engine {

// A session's engine task and the signal that tells it to stop.
using EngineTask = std::pair<base::TaskHandle<void>, std::unique_ptr<CloseSender>>;

struct EngineState {
    std::shared_ptr<RtcSession> session;
    std::optional<EngineTask> engine_task_handle;
    proto::DisconnectReason reason = proto::DisconnectReason::UnknownReason;
    std::uint32_t reconnect_reason = 0;
    bool closed = false;
    bool reconnecting = false;
    bool running = true;
    bool full_reconnect = false;
    // A network change came during a recovery after its ICE restart had begun: the
    // recovery runs one more resume when it is done.
    bool network_changed = false;
    // Cleared for good once the server refused the credentials or asked the client to go.
    bool reconnect_allowed = true;
    // When the latest recovery succeeded, and how many recoveries in a row were lost
    // again sooner than `EngineTimings::recovery_lasting`: the next one waits the back-off
    // of that count, or a server that drops the client right after every recovery would
    // have it reconnect at network speed for as long as it kept doing so.
    std::optional<std::chrono::steady_clock::time_point> recovered_at;
    std::uint32_t quick_losses = 0;
    // The engine's latest reconnect loop, and the leaves of the sessions its cancelled
    // restarts had joined: the close waits for them, so that none outlives the engine's
    // end holding the engine or a session.
    std::shared_ptr<base::TaskHandle<void>> reconnect_task;
    std::vector<std::shared_ptr<base::TaskHandle<void>>> leaving_tasks;
    // A restart's close of the session it replaces, run apart from the loop: a close
    // that ends the loop meanwhile would otherwise cut it short, and the old session
    // would never leave. The engine's close waits for it before it reports its end.
    std::shared_ptr<base::TaskHandle<void>> old_session_close;
    // The session that teardown closes: a close that must cut the teardown off closes
    // what it did not reach itself.
    std::weak_ptr<RtcSession> old_session;
    // The deadline of the latest close: the leave of a restart it cut off keeps to it.
    std::optional<CloseDeadline> close_deadline;
    // Set by the first close, true once its teardown is over. A close that comes while
    // it runs waits for it: returning at once would let an owner stop the runtime with
    // the session still up and its member still on the server.
    std::optional<base::WatchReceiver<bool>> close_over;
    // The sessions restarts have replaced: a publish may still wait on one for the
    // server's late answer, and the room's close ends those waits at once too.
    std::vector<std::weak_ptr<RtcSession>> replaced_sessions;
};

// The wait after failed reconnect attempt `attempt` (1-based) is at most this:
// 300 ms doubled per attempt, capped at 7 s; never overflows.
std::chrono::milliseconds reconnect_backoff_cap(std::uint32_t attempt);
// A delay in [0, cap] taken from the sub-second part of the wall clock.
std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t attempt);
inline constexpr std::uint32_t reconnect_attempts = 10;

// What the engine does with a Close it cannot act on itself (the reconnect loop
// belongs to the room); called under no lock.
using DisconnectHandler = std::function<void(bool retry_now, bool full_restart, proto::DisconnectReason reason,
                                             std::uint32_t reconnect_reason)>;

class RtcEngine : public std::enable_shared_from_this<RtcEngine> {
public:
    // Joins the room and starts the engine task; returns with both transports up.
    [[nodiscard]] static boost::asio::awaitable<
        std::expected<std::pair<std::shared_ptr<RtcEngine>, base::ChannelReceiver<EngineEvent>>, EngineError>>
    connect(std::string url, std::string token, EngineOptions options, webrtc_binding::PeerConnectionFactory factory);

    // Starts the engine task over a session's events (also usable with a session made
    // elsewhere, as tests do). `factory` is what a full restart joins with; without one a
    // restart fails.
    static std::pair<std::shared_ptr<RtcEngine>, base::ChannelReceiver<EngineEvent>> start(
        const boost::asio::any_io_executor& executor, std::shared_ptr<RtcSession> session,
        base::ChannelReceiver<SessionEvent> session_events, EngineTimings timings,
        std::optional<webrtc_binding::PeerConnectionFactory> factory = std::nullopt);

    // Sends one packet over the publisher's data channel of `kind` and waits for the
    // data-channel task's verdict. A running reconnect is waited out before, but neither
    // the wait for the channel to open nor the verdict holds it off: a channel or a full
    // lane over a dropped connection must not stall the recovery that would restore it.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> publish_data(
        proto::DataPacket packet, DataPacketKind kind, bool keep_sender_fields = false);

    // Waits out a reconnect in progress; fails once the engine is closed.
    [[nodiscard]] boost::asio::awaitable<std::expected<base::AsyncRwLock::ReadGuard, EngineError>>
    wait_for_reconnect_gate();

    // Closes the session and ends the engine task; returns once the reconnect loop, if
    // one runs, has ended too (a loop that ignores its cancel is left behind after a bound).
    boost::asio::awaitable<void> close(proto::DisconnectReason reason);
    // The same, ended by `deadline`, every wait of it included (the reconnect loop, the
    // leaves of what a cancelled restart joined, the session's own close).
    boost::asio::awaitable<void> close(proto::DisconnectReason reason, CloseDeadline deadline);

    // Announces a track to the server and waits for its TrackInfo, at most
    // `timings.publish_timeout`. Waits out a running reconnect first, but does not hold
    // the reconnect gate across the server's answer: a reconnect must never stall
    // behind a server that does not answer. A publish of the same track still waiting on
    // a session a restart replaced is let go as this one is asked (see below).
    // The server's record of the track, and the session whose server gave it: the sid
    // names the track on that session only.
    struct AnsweredTrack {
        proto::TrackInfo info;
        std::weak_ptr<RtcSession> session;
    };
    [[nodiscard]] boost::asio::awaitable<std::expected<AnsweredTrack, EngineError>> add_track(
        proto::AddTrackRequest request);
    // The publishes of the tracks `cids` that still wait on sessions restarts replaced
    // end at once, as cancelled, and are never asked again: a newer publish of the same
    // track has overtaken them, and no answer can come over a session that was closed.
    boost::asio::awaitable<void> let_go_overtaken_publishes(std::set<std::string> cids);
    // Which of the tracks `cids` still wait for an answer on a session a restart replaced.
    [[nodiscard]] boost::asio::awaitable<std::set<std::string>> publishes_on_replaced_sessions(
        std::set<std::string> cids);
    // What a video sender needs beyond its encodings: the publisher's start-bitrate
    // target, the encoder backend pinned on it and its codec order (from the factory's
    // sender capabilities).
    struct VideoSenderSetup {
        bool screen_share = false;
        webrtc_binding::VideoEncoderBackend encoder_backend = webrtc_binding::VideoEncoderBackend::Auto;
        std::function<std::vector<webrtc_binding::RtpCodecCapability>(
            const std::vector<webrtc_binding::RtpCodecCapability>&)>
            order_codecs;
    };
    // A send-only transceiver for `track` on the publisher connection. With
    // `answered_on` (the session that answered the track's publish), it fails without
    // a sender when a restart has replaced that session meanwhile: the new session's
    // server never heard of the track.
    [[nodiscard]] boost::asio::awaitable<std::expected<webrtc_binding::RtpTransceiver, EngineError>> create_sender(
        webrtc_binding::MediaStreamTrack track, std::vector<webrtc_binding::RtpEncodingParameters> encodings,
        std::vector<std::string> stream_ids, std::optional<VideoSenderSetup> video = std::nullopt,
        std::optional<std::weak_ptr<RtcSession>> answered_on = std::nullopt);
    // Takes a sender off the publisher connection.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> remove_sender(
        webrtc_binding::RtpSender sender);
    // Takes the sender of `section`, which sends the track `track_id`, off the publisher
    // connection; the sender is asked on the library's thread, so the caller's never waits
    // there. The server learns of a removal only from an offer that stops sending the
    // track: with `server_keeps` (the server still lists the track) a section that no
    // offer has carried yet goes out in one first, waited for up to
    // `timings.unoffered_removal_wait`. Without it (the room is left, or its server's room
    // is a new one) the sender goes at once. With `by` (a close's deadline) the library's
    // removal is waited for until then at most: a busy library must not make the close
    // overrun, and the connection is closed right after anyway.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> remove_sender(
        webrtc_binding::RtpTransceiver section, std::string track_id, bool server_keeps = true,
        std::optional<CloseDeadline> by = std::nullopt);
    // Asks for a publisher negotiation once no reconnect runs; does not wait for it.
    void publisher_negotiation_needed();
    // On one connection: the section a remote track `track_sid` arrived in (the one
    // whose receiver's track is `receiver_track_id`) stops with an offer made now, as
    // the server's own offer stops it on two connections; nothing when that section
    // has been given another track meanwhile. Does not wait for it.
    void release_remote_track(std::string receiver_track_id, std::string track_sid);
    // Sends a signalling request on the current session once no reconnect runs;
    // "engine is closed" once the engine is closed.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> send_request(proto::SignalRequest request);
    // Sends a signalling request on the current session at once, reconnect or not
    // (queued by the signalling client while it has no confirmed stream). What the
    // room sends from inside a recovery goes this way: the recovery holds the gate.
    boost::asio::awaitable<void> send_request_direct(proto::SignalRequest request);
    std::shared_ptr<RtcSession> session() const;
    void set_disconnect_handler(DisconnectHandler handler);
    bool running() const;
    const boost::asio::any_io_executor& executor() const { return executor_; }
    bool closed() const;

    // Used by the engine task.
    boost::asio::awaitable<void> on_session_event(SessionEvent event);

    RtcEngine(boost::asio::any_io_executor executor, base::ChannelSender<EngineEvent> events, EngineTimings timings)
        : executor_(std::move(executor)), events_(std::move(events)), timings_(timings) {}
    // An engine let go without its close leaves as the close would, without waiting
    // here: its session's tasks hold the session, and only a close can end them.
    ~RtcEngine();
    RtcEngine(const RtcEngine&) = delete;
    RtcEngine& operator=(const RtcEngine&) = delete;

private:
    // The recovery of a lost connection: resume the session, else restart it.
    // `network_change`: the recovery follows a change of the machine's networks.
    boost::asio::awaitable<void> reconnect_outcome(bool network_change);
    boost::asio::awaitable<std::expected<void, EngineError>> reconnect_loop();
    // The wait before the recovery of a loss that came right after the previous recovery
    // (`quick_losses` in a row), once the room has heard that the connection is being
    // recovered (`Restarting` when `full`, else `Resuming`). Only the close cuts it short.
    boost::asio::awaitable<void> pause_after_quick_loss(std::uint32_t quick_losses, bool full);
    boost::asio::awaitable<std::expected<void, EngineError>> restart_session(const std::string& url,
                                                                             const std::string& token);
    boost::asio::awaitable<std::expected<void, EngineError>> session_restart_or_resume();
    // The close without the wait for the reconnect loop: the one the loop itself makes.
    boost::asio::awaitable<void> close_session(proto::DisconnectReason reason, CloseDeadline deadline);
    // Waits for `task` up to the close bound, then cancels it and waits that long again,
    // never past `deadline`; a warning names `what` when it had to be cancelled.
    boost::asio::awaitable<void> end_task(std::shared_ptr<base::TaskHandle<void>> task, std::string_view what,
                                          CloseDeadline deadline);
    // Ends a session's engine task: the session is closed with `reason`, the task told
    // to stop and waited for; one stuck past the close bound is cancelled (a warning
    // names `during`), so that neither leaving nor a restart hangs or runs two tasks.
    boost::asio::awaitable<void> end_engine_task(EngineTask task, std::shared_ptr<RtcSession> session,
                                                 proto::DisconnectReason reason, std::string_view during,
                                                 CloseDeadline deadline);
    // Sends a recovery event to the room and waits for its answer (at once when the
    // room is gone).
    boost::asio::awaitable<void> tell_room(EngineEvent event, base::OneshotReceiver<bool> reply);
    // The add-track exchange on `s`: the ask entered in the session's table, sent, and
    // its answer awaited. `abandoned` is marked by a cancel of the publish the moment
    // the cancel comes (see add_track).
    boost::asio::awaitable<std::expected<AnsweredTrack, EngineError>> ask_for_track(
        std::shared_ptr<RtcSession> s, proto::AddTrackRequest request, std::shared_ptr<std::atomic<bool>> abandoned);
    // Until an offer carries `section` (renegotiating for it), bounded.
    boost::asio::awaitable<void> offer_before_removal(std::shared_ptr<RtcSession> s,
                                                      webrtc_binding::RtpTransceiver section, std::string track_id);

    boost::asio::any_io_executor executor_;
    base::ChannelSender<EngineEvent> events_;
    EngineTimings timings_;
    mutable std::shared_mutex state_mutex_;
    EngineState state_;
    base::AsyncRwLock reconnect_gate_;
    base::Notify close_notifier_;
    base::Notify retry_now_;
    // The process's runtime when `factory_` is its factory, held for the engine's life:
    // let go by everyone else meanwhile, it would be dropped and the next user would build
    // a second factory beside the one the engine's connections run on.
    std::shared_ptr<webrtc_binding::Runtime> runtime_;
    // What a full restart joins with; set when the engine starts.
    std::optional<webrtc_binding::PeerConnectionFactory> factory_;
    std::mutex handler_mutex_;
    DisconnectHandler disconnect_handler_;
};

// The engine task: one handler per session event, one at a time, under the watchdog.
boost::asio::awaitable<void> engine_task(std::weak_ptr<RtcEngine> engine, base::ChannelReceiver<SessionEvent> events,
                                         CloseSignal close, EngineTimings timings);

}  // namespace oru::room::rtc_engine

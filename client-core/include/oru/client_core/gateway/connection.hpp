#pragma once

// One attempt of the gateway connection as a state machine without input or output:
// the driver feeds it what arrived (frames, control messages, the passing of time on
// the monotonic clock) and carries out the steps it returns (frames to send, events to
// apply, the end of the attempt). Tests drive it with scripted frames on a manual clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "oru/base/clock.hpp"
#include "oru/client_core/gateway/frames.hpp"
#include "oru/client_core/gateway/hold_limits.hpp"

namespace oru::client_core::gateway {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Exponential back-off with half jitter.
struct Backoff {
    Duration base = std::chrono::milliseconds(500);
    Duration max = std::chrono::seconds(30);
    std::uint32_t attempts = 0;
    // The next delay; `random` gives a number in [0, 1).
    Duration next(const std::function<double()>& random);
};

// A message on the session's control channel (stop is also what a closed channel means).
struct Control {
    bool stop = false;
    std::optional<bool> idle;
    std::optional<model::StatusSetting> status;
};

// What outlives one attempt: the resume state, presence and the back-off.
struct SessionState {
    std::string token;  // secret
    std::optional<std::string> session_id;
    std::uint64_t last_sequence = 0;
    std::optional<model::ClientInfo> client_info;
    Backoff backoff;
    std::optional<TimePoint> ready_deadline;
    bool idle = false;
    bool presence_live = false;
    std::optional<model::StatusSetting> pending_status;
    // Frames that did not decode, over the life of the session.
    std::uint64_t undecodable_frames = 0;
    // The last frame the socket could not read: the failure and the sequence number
    // it came after. A resume replays that frame, so the same failure at the same
    // sequence means resuming cannot get past it.
    struct UnreadableFrame {
        std::uint64_t after_sequence = 0;
        std::string failure;
    };
    std::optional<UnreadableFrame> unreadable;
};

// A ready held until the snapshots of its guilds are in.
struct PendingReady {
    ReadyPayload ready;                      // without its guild list, which lives in `expected`
    std::vector<model::Snowflake> expected;  // each once
    // The same ids, for the look-ups a ready of many guilds makes per snapshot.
    std::unordered_set<model::Snowflake> expected_index;
    std::size_t missing = 0;
    std::vector<model::Snowflake> order;
    std::map<model::Snowflake, model::GuildSnapshot> snapshots;
    std::vector<model::Event> buffered;
    TimePoint deadline;
    // What it holds against its `HoldLimits`: the dispatches besides its own guilds'
    // snapshots, and the bytes of every dispatch frame since the ready.
    std::size_t held = 0;
    std::uint64_t held_bytes = 0;

    // The expected ids without a snapshot, in ready order, each once.
    [[nodiscard]] std::vector<model::Snowflake> missing_ids() const;
    // Adds a dispatch; true when no expected guild is missing any more.
    bool add(model::Event event);
    // The snapshots in guild order: the ready's guilds first, then others in arrival order.
    [[nodiscard]] std::vector<model::GuildSnapshot> ordered_snapshots() const;
};

struct Timings {
    Duration ready_timeout = std::chrono::seconds(30);
    Duration check_timeout = std::chrono::seconds(5);
    // A session counts as up, for the back-off and for reconnecting at once, only once
    // it has lasted this long after its ready or resumed: a server that brings every
    // session up and drops it again at once would otherwise drive new connections and
    // identifies (each carrying the token) at the rate of the round trip.
    Duration settle_time = std::chrono::seconds(5);
    Duration snapshot_wait = std::chrono::seconds(10);
    CloseWaits close_waits;
    HoldLimits hold;
};

// Steps for the driver, carried out in order. A failed send ends the attempt with the
// send's `on_failure` and the steps after it are not carried out.
struct SendFrame {
    std::string text;
    ConnectionEnd on_failure;
    Duration delay_before{0};
    // The pending status this frame carries; put back when the send fails.
    std::optional<model::StatusSetting> carried_status;
    // An identify or a resume: the server's answer is awaited from its send on.
    bool awaits_answer = false;
    // `delay_before` was drawn from the reconnect back-off, which grows with each such
    // wait: it is the client's own time and is not counted against the ready time-out.
    bool backoff_wait = false;
};
struct CloseSocket {
    std::uint16_t code = 1000;
    std::string reason;
};
struct ApplyEvent {
    model::Event event;
};
// Fetch these snapshots beside the connection and hand the result to
// `on_snapshots_fetched` with the same round.
struct FetchSnapshots {
    std::uint64_t round = 0;
    std::vector<model::Snowflake> ids;
};
// Install the ready and apply the buffered events; then report connected when
// `report` is set (the ready answers an identify or resume this attempt sent).
struct CompleteReady {
    PendingReady ready;
    bool report = true;
};
struct RecordLatency {
    std::uint32_t round_trip_ms = 0;
};
struct RefreshRest {};
struct ReportResumed {};
using Action = std::variant<SendFrame, CloseSocket, ApplyEvent, FetchSnapshots, CompleteReady, RecordLatency,
                            RefreshRest, ReportResumed>;

struct Step {
    std::vector<Action> actions;
    std::optional<ConnectionEnd> end;  // after the actions
};

// The longest heartbeat interval a server's hello may set: a longer one (or a value
// past what a duration holds) would leave a dead server unnoticed for as long.
inline constexpr std::chrono::milliseconds max_heartbeat_interval{60'000};

class Connection {
public:
    Connection(SessionState& state, const base::Clock& clock, Timings timings, std::function<double()> random);
    // An attempt that ends with its ready not yet installed (its snapshots awaited or
    // being fetched, or handed to the driver behind a send that failed) leaves no
    // session to resume: a resume would replay only what came after the ready, and the
    // ready itself (the user, the direct messages, the guilds) would never reach the
    // store. The next attempt identifies afresh.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The attempt starts: the ready deadline is set.
    void begin();

    // Before the main loop (connecting, waiting for hello): a control message. Returns
    // the end (Stop) or nothing when the wait goes on.
    std::optional<ConnectionEnd> on_control_before_hello(const Control& control);
    // The first text message. No step and no end: the text did not decode, keep waiting.
    Step on_first_text(std::string_view text);
    [[nodiscard]] bool in_main_loop() const { return main_loop_; }

    // The main loop.
    Step on_text(std::string_view text);
    Step on_control(const Control& control);
    Step on_close(std::optional<std::uint16_t> code, std::string_view reason);
    Step on_read_failure(std::string_view text);
    // The socket could not read a frame the server sent (not text, too big, broken
    // framing). Reconnects; when the same failure comes at the same sequence after a
    // resume, identifies afresh instead, since a resume would replay the frame.
    Step on_unreadable_frame(std::string_view text);
    Step on_stream_end();
    // Whatever deadline has passed by the clock's now.
    Step on_timer();
    // The snapshots a FetchSnapshots of `round` got: the ready is completed with them
    // and what was buffered while they were fetched. A round no longer waited for (a
    // newer ready or an invalid session replaced it) gives an empty step.
    Step on_snapshots_fetched(std::uint64_t round,
                              std::vector<std::pair<model::Snowflake, model::GuildSnapshot>> snapshots);
    // The earliest deadline of the main loop.
    [[nodiscard]] std::optional<TimePoint> next_deadline() const;

    // The driver failed to carry out a send: restores what it carried.
    void send_failed(const SendFrame& frame);
    // The driver sent the frame. The ready time-out counts from the first identify or
    // resume sent since the attempt began or the session last came up, so the wait
    // before it does not eat it; one the server answers with a refusal does not start
    // the count again, only a back-off wait before it is added.
    void frame_sent(const SendFrame& frame);
    // The driver installed the ready of a `CompleteReady`: the session may be resumed
    // from here, and the reconnect back-off starts over once it has settled.
    void ready_installed();
    // The driver carried out a step: its list of actions is kept for the next text's
    // step, which then allocates nothing.
    void reuse(Step&& done);

    // Test view.
    [[nodiscard]] TimePoint next_beat() const { return next_beat_; }
    [[nodiscard]] Duration interval() const { return interval_; }
    [[nodiscard]] std::optional<TimePoint> check_deadline() const { return check_deadline_; }
    [[nodiscard]] const std::optional<PendingReady>& pending_ready() const { return pending_; }
    [[nodiscard]] const std::optional<PendingReady>& fetching_ready() const { return fetching_; }

private:
    void store_control(const Control& control);
    SendFrame identify() const;
    SendFrame heartbeat(ConnectionEnd on_failure) const;
    void presence_update(Step& step, bool include_idle);
    void handle_ready(Step& step, ReadyPayload&& payload);
    void handle_dispatch(Step& step, DispatchPayload&& payload, std::size_t frame_bytes);
    [[nodiscard]] bool holds_too_much(const PendingReady& ready) const;
    // A waiting ready took in more than its limits: it and what it held are dropped.
    void give_up_ready(Step& step);
    void complete_ready(Step& step, PendingReady ready);
    // The ready goes to the driver to be installed, with the report it owes.
    void hand_out(Step& step, PendingReady ready);
    void drop_fetch();
    void note_undecodable(std::string_view text);
    bool sleep_check();
    void wait_in_step(Duration delay);
    // The session came up: it settles after the settle time.
    void came_up();
    // True once the session that came up has lasted the settle time; the back-off
    // starts over at that moment.
    bool settled();
    // Whether a reconnect (asked for, or after a failed beat) may come at once: the
    // session has settled, or it is the resume of one that had.
    bool lasting();

    SessionState& state_;
    std::vector<Action> spare_actions_;  // empty, its storage kept
    const base::Clock& clock_;
    Timings timings_;
    std::function<double()> random_;
    bool main_loop_ = false;

    Duration interval_{0};
    TimePoint next_beat_{};
    std::optional<TimePoint> sent_at_;
    std::optional<TimePoint> check_deadline_;
    std::int64_t watch_wall_ms_ = 0;
    TimePoint watch_mono_{};
    std::optional<PendingReady> pending_;
    // A ready whose missing snapshots are being fetched; dispatches queue on it meanwhile.
    std::optional<PendingReady> fetching_;
    bool resume_sent_ = false;             // a resume this attempt sent, not yet answered by resumed
    bool answer_awaited_ = false;          // an identify or resume this attempt sent, not yet answered
    bool report_owed_ = false;             // a ready answered it: the next one installed reports connected
    bool report_handed_out_ = false;       // the `CompleteReady` handed out reports connected
    bool asked_ = false;                   // an identify or resume went out since the last ready or resumed
    bool ready_handed_out_ = false;        // a `CompleteReady` not yet installed by the driver
    bool healthy_ = false;                 // this attempt's ready or resume has lasted the settle time
    std::optional<TimePoint> settles_at_;  // when the session that came up counts as healthy
    bool refused_unsettled_ = false;       // a session this attempt brought up was refused before it settled
    bool beat_forgiven_ = false;           // a wait forgave an unanswered beat, and no acknowledgement came since
    bool lasting_refused_ = false;  // the session refused as resumable had settled; its resume is not yet answered
    bool lasting_resumed_ = false;  // the session resumed is that settled one, refused once since
    std::uint64_t fetch_round_ = 0;

    TimePoint last_undecodable_log_{};
    std::uint64_t undecodable_unlogged_ = 0;
    bool logged_undecodable_ = false;
};

// True when the wall clock ran more than 5 s further than the monotonic clock between
// the marks and now. A wall clock that went backwards is never sleep.
[[nodiscard]] bool slept_between(std::int64_t wall_before_ms, TimePoint mono_before, std::int64_t wall_now_ms,
                                 TimePoint mono_now);

}  // namespace oru::client_core::gateway

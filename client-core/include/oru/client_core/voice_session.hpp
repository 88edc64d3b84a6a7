#pragma once

// The user's one voice session: joining a channel (grant, engine, room), leaving and
// tearing its media down, mute and deafen with the server's mute, audio settings and
// volumes, the media events (reconnecting, speaking, statistics), following what the
// server says about the user's own voice state (moves, disconnects, another device)
// and rejoining after a dropped room. The media room itself comes from a connector
// the host installs; the session holds the rules and the state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "oru/base/async_mutex.hpp"
#include "oru/base/notify.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/shell/replies.hpp"
#include "oru/model/shell/snapshot.hpp"
#include "oru/model/voice/grants.hpp"
#include "oru/model/voice/stats.hpp"
#include "oru/model/voice/voice.hpp"

namespace oru::client_core {

// What a join hands to the media side for one room connection.
struct VoiceRoomParams {
    std::string url;
    std::string token;
    std::vector<model::IceServer> ice_servers;
    bool bitrate_limit_on = true;
    std::uint32_t max_bitrate_kbps = 0;
    bool can_publish_microphone = false;
    std::uint8_t audio_profile = 0;
    std::uint8_t jitter_mode = 1;
    AudioEnginePtr engine;
    // The connection the room's events belong to, and where they go.
    std::uint64_t generation = 0;
    std::optional<MediaEventSender> events;
};
// Connects a room; the room (its connection is a `RoomConnection`) or the error's text.
using VoiceRoomConnector =
    std::function<boost::asio::awaitable<std::expected<VoiceRoomHandle, std::string>>(VoiceRoomParams params)>;

enum class VoiceHealthGrade : std::uint8_t { good = 0, fair = 1, poor = 2 };

// One sample as the statistics window keeps it.
struct StatsSample {
    std::optional<float> rtt_ms;
    float loss_in_pct = 0;
    float loss_out_pct = 0;
    float jitter_ms = 0;
};
// The averaged numbers of one report.
struct StatsReport {
    std::optional<double> rtt_ms;
    double loss_in_pct = 0;
    double loss_out_pct = 0;
    double jitter_ms = 0;
    VoiceHealthGrade health = VoiceHealthGrade::good;
};
struct StatsWindow {
    using Clock = std::chrono::steady_clock;
    std::vector<StatsSample> pending_samples;
    std::deque<std::pair<Clock::time_point, VoiceHealthGrade>> health_history;
    VoiceHealthGrade health = VoiceHealthGrade::good;
    std::optional<Clock::time_point> last_report;
    std::uint64_t window_generation = 0;
    bool reporting_stopped = false;

    void reset();
};
// Whether the history holds at least two grades reaching back about `span`.
[[nodiscard]] bool history_covers(const StatsWindow& window, StatsWindow::Clock::time_point now,
                                  std::chrono::seconds span);
// Grades one sample and moves the window's health with hysteresis.
VoiceHealthGrade grade_voice_health(StatsWindow& window, float rtt_ms, float loss_pct,
                                    StatsWindow::Clock::time_point now);
// Feeds one sample; report numbers at most every 4.5 s (the first sample reports).
std::optional<StatsReport> aggregate_voice_stats(StatsWindow& window, std::uint64_t generation,
                                                 const StatsSample& sample, StatsWindow::Clock::time_point now);
// The body of the statistics report: {"rttMs","lossInPct","lossOutPct","jitterMs","health"[,"connectionId"]}.
[[nodiscard]] std::string voice_stats_report_body(const StatsReport& report,
                                                  std::optional<model::Snowflake> connection_id);

// The user a stream key belongs to, when it is known.
using StreamUserLookup = std::function<std::optional<model::Snowflake>(std::string_view stream_key)>;
// Names the sender of every incoming stream from the streams being watched; a stream
// no watch knows has no user.
void attribute_streams(model::VoiceStatsSample& sample, const StreamUserLookup& watched);
// The sharers of the watched streams by the keys their pictures are received under.
[[nodiscard]] StreamUserLookup watched_stream_users(
    const std::map<model::Snowflake, std::shared_ptr<FrameSource>>& watched);

// The cameras of the voice room by user: the identities that publish one ("{id}" for
// the user's own participant, "{id}#cam" for the user's phone), each with whether its
// track is muted (its member paused it).
using RoomCameras = std::map<std::uint64_t, std::map<std::string, bool, std::less<>>>;
// A camera of `identity` published or gone: the user's new camera record when the
// user's set changed, none otherwise (an identity that names no user included). A
// camera published again is a new track, which runs until told otherwise.
[[nodiscard]] std::optional<model::RoomCamera> apply_room_camera(RoomCameras& cameras, std::string_view identity,
                                                                 bool published);
// The camera track of `identity` muted or unmuted: the user's new camera record when
// what it shows changed (the camera it names went from running to paused or back),
// none otherwise; a camera the room has not announced is left alone.
[[nodiscard]] std::optional<model::RoomCamera> apply_room_camera_muted(RoomCameras& cameras, std::string_view identity,
                                                                       bool muted);
// The periodic diagnostic lines of one sample: every 30th sample that shows a share or
// incoming streams (the counter moves with each of them; a sample with neither resets
// it). `cameras` labels an unattributed stream that is a received camera.
[[nodiscard]] std::vector<std::string> stats_log_lines(const model::VoiceStatsSample& sample,
                                                       const StreamUserLookup& cameras,
                                                       std::atomic<std::uint32_t>& counter);

// Settings as they are stored: gains and volumes finite and in range, an empty device
// name the default device, a manual threshold within -100..0 dB.
[[nodiscard]] model::AudioSettings clean_audio_settings(model::AudioSettings settings);

// Disconnect reasons after which the room is not joined again.
[[nodiscard]] bool rejoin_allowed(std::string_view reason);
// Whether a failed rejoin attempt is worth another one.
[[nodiscard]] bool rejoin_retryable(const model::ClientError& error);

using GuildChannel = std::pair<model::Snowflake, model::Snowflake>;

// An external engine's answer to a connect: success, or its error text.
using ExternalConnectAnswer = std::expected<void, std::string>;
// The join waiting for that answer, by the room id (generation) it gave the engine.
// Dropping the last reference to the reply wakes the join with "connect cancelled".
struct PendingConnect {
    std::uint64_t generation = 0;
    std::shared_ptr<base::OneshotSender<ExternalConnectAnswer>> reply;
};

struct VoiceSessionState {
    using Clock = std::chrono::steady_clock;
    std::optional<GuildChannel> channel;
    std::optional<GuildChannel> target_channel;
    std::optional<model::Snowflake> connection_id;
    std::deque<std::uint64_t> own_connection_ids;          // at most 32, oldest first
    std::vector<model::VoiceState> deferred_voice_states;  // at most 16
    bool join_pending = false;
    std::optional<model::VoiceGrants> voice_grants;
    bool force_push_to_talk = false;
    bool can_publish_camera = false;
    model::VoiceConnectionState connection_state = model::VoiceConnectionState::idle;
    std::optional<std::pair<bool, bool>> server_mute;  // (mute, deafen)
    VoiceRoomHandle voice_room;
    std::uint64_t connection_generation = 0;
    std::uint64_t join_generation = 0;
    std::optional<Clock::time_point> reconnecting_since;
    // The self (mute, deafen) the service had been told when a connected room began to
    // reconnect; a change meanwhile is sent nowhere until the room is back.
    std::optional<std::pair<bool, bool>> self_told_before_reconnect;
    bool local_speaking = false;
    std::set<std::uint64_t> speaking_users;
    std::set<std::uint64_t> live_streams;
    RoomCameras room_cameras;
    StatsWindow stats_window;
    std::deque<model::Snowflake> recent_voice_channels;  // distinct, oldest first
    // Only with an external engine: the join waiting for its connect's answer.
    std::optional<PendingConnect> pending_connect;

    // Sets the connection id and remembers it as this device's.
    void record_connection_id(std::optional<model::Snowflake> id);
    // In no channel and on no connection: what a leave, a failed join and a rejoin that
    // gave up leave behind, so the next join starts with nothing of the last one.
    void become_idle();
    [[nodiscard]] bool is_own_connection(std::uint64_t id) const;
};

inline constexpr std::size_t recent_voice_channel_limit = 32;
// Sets the current channel (none clears it) and remembers a channel joined for the
// first time among the last 32.
void note_voice_channel(VoiceSessionState& state, std::optional<GuildChannel> channel);

struct VoiceSessionOptions {
    std::chrono::nanoseconds rejoin_backoff_base = std::chrono::seconds(1);
    std::chrono::nanoseconds rejoin_backoff_max = std::chrono::seconds(10);
    // A stuck room close never holds a leave longer than this.
    std::chrono::nanoseconds close_limit = std::chrono::seconds(5);
    // How long a join waits for an external engine's answer to its connect.
    std::chrono::nanoseconds external_connect_limit = std::chrono::seconds(30);
};

class VoiceShare;

// The result of a switch: joined, or the account's other device is in that room.
using SwitchOutcome = model::VoiceJoinOutcome;

class CameraCore;
struct VoiceMedia;

class VoiceSession final : public VoiceBackend, public std::enable_shared_from_this<VoiceSession> {
public:
    explicit VoiceSession(VoiceRoomConnector connector, VoiceSessionOptions options = {});
    // Detaches the camera, which may outlive the session in another holder.
    ~VoiceSession() override;
    VoiceSession(const VoiceSession&) = delete;
    VoiceSession& operator=(const VoiceSession&) = delete;

    // The session installed in a client (none when the client has another backend).
    static VoiceSession* of(Client& client);

    // The `join_voice` command: checks, the previous session ended, the join.
    boost::asio::awaitable<std::expected<model::VoiceJoinOutcome, model::ClientError>> join_voice(
        ClientPtr client, model::Snowflake channel_id, bool replace_other_device);
    // The whole leave under the voice operation lock; never fails.
    boost::asio::awaitable<void> leave_voice_channel(ClientPtr client);
    // The leave without the lock (the caller holds it).
    boost::asio::awaitable<void> leave_voice_body(ClientPtr client);
    // The media teardown alone.
    boost::asio::awaitable<void> unpublish_voice_media(ClientPtr client);
    // Grant, engine, room, installed; the caller holds the lock and prepared the record.
    boost::asio::awaitable<std::expected<void, model::ClientError>> join_voice_channel(ClientPtr client,
                                                                                       model::Snowflake guild_id,
                                                                                       model::Snowflake channel_id,
                                                                                       bool replace_other_device);
    boost::asio::awaitable<std::expected<SwitchOutcome, model::ClientError>> switch_voice_channel(
        ClientPtr client, model::Snowflake channel_id, bool replace_other_device);
    boost::asio::awaitable<void> rejoin_voice(ClientPtr client, std::uint64_t generation, std::string reason);

    // Stores and applies the settings; a changed device is reopened on the audio threads,
    // changes one after another in the order they were stored.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, model::ClientError>> apply_audio_settings(
        ClientPtr client, model::AudioSettings settings);
    void push_engine_settings(const ClientPtr& client);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, model::ClientError>> toggle_mic_test(ClientPtr client,
                                                                                                  bool on);
    void apply_effective_mute(const ClientPtr& client);
    // Our own tracks in the room.
    enum class OwnTrack : std::uint8_t { microphone, camera };
    // The room's report of our own track's mute: an unmute while the user's switches (or
    // the service's mute) hold the track muted is undone.
    void own_track_reported(const ClientPtr& client, OwnTrack track, bool muted);
    void apply_server_voice_state(const ClientPtr& client, model::Snowflake channel_id, bool server_mute,
                                  bool server_deaf);
    void push_own_voice_state(const ClientPtr& client, model::Snowflake guild_id, bool self_mute, bool self_deaf);
    // Tells the service the user's switches again when its record of them differs; true
    // when it did.
    bool restate_self_state_if_differs(const ClientPtr& client, const model::VoiceState& state);

    model::VoiceStatus voice_snapshot(const ClientPtr& client);
    void emit_voice_state(const ClientPtr& client);

    // A room's event, in queue order.
    void handle_session_event(const ClientPtr& client, const MediaSessionEvent& event);
    void set_remote_speaking(const ClientPtr& client, const std::string& identity, bool speaking);
    void sample_voice_stats(const ClientPtr& client, const model::VoiceStatsSample& sample);
    // An external engine's event, in queue order.
    void handle_external_event(const ClientPtr& client, const MediaExternalEvent& event);
    // The signed-in user's own speaking flag, reported on every call.
    void set_local_speaking(const ClientPtr& client, bool speaking);
    // Tells the own speaking flag again, as a join lands in a room.
    void report_local_speaking(const ClientPtr& client);

    // Wakes a rejoin waiting between attempts.
    void wake_rejoin() { retry_signal_.notify_waiters(); }

    // VoiceBackend.
    void on_voice_state_update(const ClientPtr& client, const model::VoiceState& state) override;
    void on_ready_applied(const ClientPtr& client) override;
    void on_guild_snapshot_applied(const ClientPtr& client, model::Snowflake guild_id) override;
    void on_media_session_event(const ClientPtr& client, const MediaSessionEvent& event) override {
        handle_session_event(client, event);
    }
    void on_external_voice_event(const ClientPtr& client, const MediaExternalEvent& event) override {
        handle_external_event(client, event);
    }
    void on_local_speaking(const ClientPtr& client, bool speaking) override { set_local_speaking(client, speaking); }
    void self_mute_deaf_changed(const ClientPtr& client, bool mute, bool deaf) override;
    void user_volume_changed(const ClientPtr& client, model::Snowflake user_id, bool stream, float volume) override;
    void sync_watched_streams(const ClientPtr& client) override;
    void drop_watched_stream(const ClientPtr& client, model::Snowflake sharer_id, bool watching) override;
    [[nodiscard]] bool holds_voice() override;
    [[nodiscard]] VoiceRoomHandle voice_room() override;
    [[nodiscard]] VoiceRoomHandle release_voice_room() override;
    [[nodiscard]] base::AsyncMutex* share_announce_lock() override { return &announce_lock_; }
    // The direct share's state ended (the service ended it, or its renewal was
    // refused): the capture stops too.
    void local_share_stopped(const ClientPtr& client) override;

    // Ends the program when the caller is not on that client's strand (see
    // `check_on_strand`); the voice owner's parts beside the session (share, camera)
    // check through it. Unchecked while the session is installed in no client.
    void check_strand(std::source_location where = std::source_location::current()) const;
    void bind_owner(MediaPart* owner) override { owner_ = owner; }
    base::AsyncMutex& operation_lock() { return operation_lock_; }
    // The operation lock, or none when the waits were ended meanwhile (`end_voice_waits`):
    // an operation given none ends without running.
    [[nodiscard]] boost::asio::awaitable<std::optional<base::AsyncMutex::Guard>> operation_turn();
    // Another lock of the voice owner's (the camera's), taken unless the waits end first.
    [[nodiscard]] boost::asio::awaitable<std::optional<base::AsyncMutex::Guard>> lock_unless_ended(
        base::AsyncMutex& lock, bool past_close = false);
    // The session the waiting operations belonged to ended (sign-out, shutdown): every
    // one parked now for the operation lock or the announce lock ends unrun, so that
    // none outlives the session or keeps the client it holds alive past the runtime.
    // One that comes to wait after this, until a session begins, ends at once: it was
    // asked as the session ended, and would only wait behind the session's leave to
    // fail with nobody signed in. The leave itself still takes its turn.
    void end_voice_waits() override {
        waits_closed_ = true;
        waits_ended_.notify_waiters();
    }
    void open_voice_waits() override { waits_closed_ = false; }
    // Completes once the waits end (at once when they have): a holder of the operation
    // lock blocked on a request listens for it, so that the sign-out's or shutdown's
    // leave need not wait out the request's time limit.
    [[nodiscard]] boost::asio::awaitable<void> waits_end() {
        if (waits_closed_) co_return;
        co_await waits_ended_.notified();
    }
    // The operation's result, or none when the waits end first: what a holder of the
    // operation lock awaits from the service goes through this.
    template <typename T>
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> unless_ended(boost::asio::awaitable<T> operation) {
        using namespace boost::asio::experimental::awaitable_operators;
        // Named first: GCC 12 destroys a temporary inside a co_await twice.
        auto ending = waits_end();
        auto first = co_await (std::move(operation) || std::move(ending));
        if (first.index() != 0) co_return std::nullopt;
        co_return std::optional<T>(std::move(std::get<0>(first)));
    }
    // The announce lock for a direct share's announce, whose caller holds the operation
    // lock: none when a leave, a join or switch that ends the session, or a rejoin of the
    // running connection wants that lock, also while this waits (the announce then gives
    // up, so none of them queues behind a withdrawal the service holds for a share it
    // would end anyway). Who ends the session is weighed each time one of them comes
    // while this waits; a join or switch that would change nothing then answers at once.
    boost::asio::awaitable<std::optional<base::AsyncMutex::Guard>> announce_turn();
    // The screen share side, once the host installs its media (none before).
    void set_share(std::shared_ptr<VoiceShare> share) { share_ = std::move(share); }
    [[nodiscard]] const std::shared_ptr<VoiceShare>& share() const { return share_; }
    const VoiceSessionOptions& options() const { return options_; }

    // The local camera beside the session (set once by the host); leaving voice stops it.
    // Its state is the session's, on the same strand.
    void set_camera(std::shared_ptr<CameraCore> camera);
    CameraCore* camera() const { return camera_.get(); }

private:
    // The voice code of this library reaches the records through `MediaAccess`.
    friend struct MediaAccess;

    // The session's state, kept by the voice part of the client it is installed in and
    // reached through that part's strand-checked accessor.
    [[nodiscard]] VoiceSessionState& session_state(std::source_location where = std::source_location::current());
    // Every record of the voice owner, through the same accessor (the camera's among them).
    [[nodiscard]] VoiceMedia& media(std::source_location where = std::source_location::current()) const;

    // The self mute and deafen a join request carried.
    struct SelfState {
        bool mute = false;
        bool deaf = false;
    };
    // The join's rest when the server answered with a direct room.
    boost::asio::awaitable<std::expected<void, model::ClientError>> join_direct_path(
        ClientPtr client, RestHandle handle, model::Snowflake guild_id, model::Snowflake channel_id,
        model::VoiceJoinResponse grant, SelfState sent);
    // Tells the service the self mute and deafen chosen while it could not be told (a
    // join under way, a room reconnecting), when they differ from what it last heard.
    void tell_self_state_chosen_since(const ClientPtr& client, model::Snowflake guild_id, SelfState sent);
    boost::asio::awaitable<void> follow_moderator_move(ClientPtr client, std::optional<model::Snowflake> moved_to);
    boost::asio::awaitable<void> leave_for_other_device(ClientPtr client, std::uint64_t join_generation);
    boost::asio::awaitable<void> report_voice_stats(std::weak_ptr<Client> client, RestHandle handle,
                                                    model::Snowflake channel_id,
                                                    std::optional<model::Snowflake> connection_id,
                                                    std::uint64_t generation, StatsReport report);
    // The external variant of a join's media step: the engine's room, or the text the
    // join fails with, or none when the waits ended first (the room is closed again
    // unless it came).
    boost::asio::awaitable<std::optional<std::expected<VoiceRoomHandle, std::string>>> connect_external(
        std::shared_ptr<ExternalVoiceEngine> engine, std::uint64_t generation, ExternalConnectParams params);
    void finish_join_request(const ClientPtr& client, std::optional<model::Snowflake> connection_id);
    // The store's desktop record of this device in that channel: the current connection's,
    // else one naming no connection or, while none is known, one of an earlier connection
    // of this device (at a join's end only the connection the join made counts).
    std::optional<model::VoiceState> own_voice_record(const ClientPtr& client, GuildChannel where,
                                                      bool this_connection_only);
    // Brings the session in line with the store's own record of the held channel, as an
    // event of it would (server mute and deafen, the share, the user's switches); true
    // when it told the service the switches. At a join's end only the record of the
    // connection the join made counts.
    bool check_own_record(const ClientPtr& client, bool this_connection_only = false);
    // The end of a join, a switch or a rejoin: the own record the store got meanwhile, or
    // else what was chosen since the request, is told to the service.
    void check_own_record_after_join(const ClientPtr& client, model::Snowflake guild_id, SelfState sent);
    void spawn(const ClientPtr& client, boost::asio::awaitable<void> task, std::string what);
    // A leave, join, switch or rejoin waiting for the operation lock, as a direct share's
    // waiting announce weighs it.
    struct TurnWaiter {
        // Whether it ends the session, were it run now.
        std::function<bool()> ends_session;
        // A join's or switch's: told to answer without the lock, while an announce waits
        // and it would change nothing.
        std::shared_ptr<base::Notify> answer_now;
        bool ending = false;  // as last weighed
        // A share's announce gave up its wait while this counted as ending the session.
        bool share_gave_way = false;
        // The waits were ended (`end_voice_waits`) before its turn came: it does nothing.
        bool ended = false;
        // A leave: it waits its turn also once the waits are closed, for it is how the
        // session's end leaves the channel.
        bool leave = false;
    };
    // What a join or switch answers without tearing anything down: none when it goes ahead.
    enum class JoinAnswer { none, connected, consent_missing, phone_here };
    // The operation lock for a join or switch, or none when it is to answer without it
    // (see `TurnWaiter::answer_now`); its answer as read at its turn, which is never
    // none without the lock.
    struct JoinTurn {
        std::optional<base::AsyncMutex::Guard> guard;
        JoinAnswer answer = JoinAnswer::none;
        bool ended = false;  // the waits were ended first: neither lock nor answer
    };
    // Waits for the operation lock as `waiter` (registered meanwhile); none when the
    // waiter is told to answer now and, as it resumes, does not end the session, or when
    // the waits were ended (the waiter's `ended` tells). Its place in the lock's line is
    // kept meanwhile.
    boost::asio::awaitable<std::optional<base::AsyncMutex::Guard>> wait_turn(TurnWaiter& waiter);
    // Weighs every waiter again; whether any ends the session.
    bool weigh_turns();
    // The operation lock for a leave; an announce waiting meanwhile gives up its wait.
    // None when the waits were ended first.
    boost::asio::awaitable<std::optional<base::AsyncMutex::Guard>> preempting_turn();
    // The operation lock for a join or switch into `channel_id`. An announce waiting
    // meanwhile gives up its wait only when the join, run then, would end the session;
    // one that would answer "joined" or be refused answers at once.
    boost::asio::awaitable<JoinTurn> join_turn(const ClientPtr& client, model::Snowflake channel_id, bool replace,
                                               bool switching);

    VoiceRoomConnector connector_;
    VoiceSessionOptions options_;
    // The voice part of the client the session is installed in, while that client lives.
    MediaPart* owner_ = nullptr;
    base::AsyncMutex operation_lock_;
    // Only the direct share's announce and the withdrawal of a share a late renewal
    // revived take it, so a slow withdrawal holds up nothing but an announce (and what
    // waits behind that announce's operation lock, except a leave, a join or a switch,
    // which end its wait).
    base::AsyncMutex announce_lock_;
    // Leaves, joins, switches and rejoins (their first step; the attempts that follow
    // while reconnecting are not weighed) waiting for the operation lock, and the
    // announce waiting its turn (at most one: its caller holds the operation lock),
    // which each of them wakes to weigh them again.
    std::vector<TurnWaiter*> turn_waiters_;
    std::shared_ptr<base::Notify> announce_waiter_;
    base::Notify retry_signal_;
    // Wakes every wait for the operation or announce lock parked when the waits end.
    base::Notify waits_ended_;
    // Set from the end of the waits until the next session begins.
    bool waits_closed_ = false;
    std::shared_ptr<CameraCore> camera_;
    std::shared_ptr<VoiceShare> share_;
};

// The connection of an own room, when the handle holds one.
[[nodiscard]] std::shared_ptr<RoomConnection> room_connection(const VoiceRoomHandle& room);

}  // namespace oru::client_core

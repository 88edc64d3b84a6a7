#pragma once

// The room: connects the engine (with retries), keeps the local participant with its
// publications and the remote participants with theirs, attaches arriving remote
// media, applies the server's updates and mutes, survives a lost connection (a resume
// keeps the participant; a restart republishes every local track) and raises every
// change as one RoomEvent to each subscriber.

#include "oru/base/task.hpp"
#include "oru/base/watch.hpp"
#include "oru/room/data_track/local.hpp"
#include "oru/room/room/events.hpp"
#include "oru/room/room/track_settings.hpp"
#include "oru/room/room/utilities.hpp"
#include "oru/room/rtc_engine/engine.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace oru::room::room {

namespace room_error {
struct Engine {
    rtc_engine::EngineError error;
};
struct RoomFailure {
    std::string text;
};
struct Rtc {
    webrtc_binding::RtcError error;
};
struct TrackAlreadyPublished {};
struct AlreadyClosed {};
struct Request {
    proto::RequestResponseReason reason{};
    std::string message;
};
}  // namespace room_error

struct RoomError {
    std::variant<room_error::Engine, room_error::RoomFailure, room_error::Rtc, room_error::TrackAlreadyPublished,
                 room_error::AlreadyClosed, room_error::Request>
        value;
    // "engine: …", "room failure: …", "rtc: …", "request error: NotAllowed - denied", …
    std::string text() const;
};

// Remote tracks that arrived before their participant's record (or their
// publication) did: each waits a bounded time, and at most `capacity` wait. A track
// whose time is up, or the oldest when a new one finds no room, is given up: handed
// back so the room can report it.
template <class Track>
class BasicHeldTracks {
public:
    using Clock = std::chrono::steady_clock;
    struct Held {
        std::string participant_sid;
        std::string track_sid;
        Track track;
        Clock::time_point until;
    };

    BasicHeldTracks(std::chrono::milliseconds limit, std::size_t capacity) : limit_(limit), capacity_(capacity) {}

    // Holds a track until `now` + the limit; returns the tracks given up to make room,
    // the oldest first (the new one itself when nothing may be held).
    [[nodiscard]] std::vector<Held> hold(std::string participant_sid, std::string track_sid, Track track,
                                         Clock::time_point now) {
        std::vector<Held> given_up;
        Held held{std::move(participant_sid), std::move(track_sid), std::move(track), now + limit_};
        if (capacity_ == 0) {
            given_up.push_back(std::move(held));
            return given_up;
        }
        while (held_.size() >= capacity_) {
            given_up.push_back(std::move(held_.front()));
            held_.pop_front();
        }
        held_.push_back(std::move(held));
        return given_up;
    }
    // The held track of that participant and sid, taken out; none once its time is up.
    std::optional<Track> take(const std::string& participant_sid, const std::string& track_sid, Clock::time_point now) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->participant_sid == participant_sid && it->track_sid == track_sid && now <= it->until) {
                auto track = std::move(it->track);
                held_.erase(it);
                return track;
            }
        }
        return std::nullopt;
    }
    // The tracks whose time is up at `now`, taken out in the order they came.
    [[nodiscard]] std::vector<Held> expire(Clock::time_point now) {
        std::vector<Held> expired;
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->until < now) {
                expired.push_back(std::move(*it));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        return expired;
    }
    // Every held track, taken out: a connection that is gone leaves nothing to attach.
    std::size_t clear() {
        const auto dropped = held_.size();
        held_.clear();
        return dropped;
    }
    std::size_t size() const { return held_.size(); }
    std::chrono::milliseconds limit() const { return limit_; }

private:
    std::chrono::milliseconds limit_;
    std::size_t capacity_;
    std::deque<Held> held_;
};

// A remote track as its connection delivered it.
struct ArrivedTrack {
    webrtc_binding::MediaStreamTrack track;
    std::optional<webrtc_binding::RtpTransceiver> transceiver;
};
using HeldTracks = BasicHeldTracks<ArrivedTrack>;

// Which settings the room's encryption manager is made from: `encryption` (with data
// packets sealed too) when set, else `e2ee` (media only), and whether data packets
// are sealed.
std::pair<std::optional<E2eeOptions>, bool> choose_e2ee_options(const RoomConnectOptions& options);

// The room's engine-event task: events handled one at a time, in the order the engine
// sent them, each by the handler `make_handler` gives for it (none: the room is gone,
// and the task ends). A handler runs as a task of its own; one still running after
// `watchdog` is reported once ("engine_event is taking too much time: {}") and then
// waited for without a limit. A handler that fails ends the task. The task also ends
// after the Disconnected event is handled, or when the engine's channel closes.
using EngineEventHandlerMaker =
    std::function<std::optional<boost::asio::awaitable<void>>(rtc_engine::EngineEvent event)>;
boost::asio::awaitable<void> run_engine_events(base::ChannelReceiver<rtc_engine::EngineEvent> events,
                                               EngineEventHandlerMaker make_handler,
                                               std::chrono::milliseconds watchdog);
// The handlers of a room's engine events: each runs the room's own handling while the
// room lives; it holds the room weakly, so a room the program let go of ends with its
// engine.
class Room;
[[nodiscard]] EngineEventHandlerMaker room_event_handlers(std::weak_ptr<Room> room);

// The remote participants whose identity a resume's complete list no longer names.
// An empty list says nothing (the server sent no update during the resume) and
// removes nobody.
std::vector<std::string> absent_identities(const std::vector<std::string>& known, const std::set<std::string>& seen);

// Writes that the room lets the `absent` participants go: one line for them all,
// naming the first few (each cut short) and counting the rest. A server can name
// thousands on every resume or move, and make the room resume at will.
void log_absent_participants(const std::vector<std::string>& absent);

// What a resume's sync request is made of, read from the session and the room.
struct SyncSources {
    struct Description {
        std::string type;  // "offer", "answer", …
        std::string sdp;
    };
    struct Channel {
        std::string label;
        std::int32_t id = 0;
    };
    bool single_pc = false;
    bool has_subscriber = false;
    std::optional<Description> publisher_local, publisher_remote, subscriber_local, subscriber_remote;
    bool auto_subscribe = true;
    // Every remote publication's sid with whether the program wants it subscribed.
    std::vector<std::pair<std::string, bool>> remote_publications;
    // Whether the publisher connection has been negotiated for: its channels count
    // only then.
    bool has_published = false;
    std::optional<Channel> publisher_reliable, publisher_lossy, subscriber_reliable, subscriber_lossy;
    std::vector<proto::TrackPublishedResponse> publish_tracks;
    // The last reliable sequence received from each sender sid.
    std::map<std::string, std::uint32_t> receive_states;
    std::vector<proto::PublishDataTrackResponse> publish_data_tracks;
};

// The sync request that tells the server the client's side after a resume: the offer
// and answer of the connection that receives media, the subscription exceptions, the
// publications, the data channels and how far reliable data was received. Without the
// offer or answer it needs, the reason it is skipped (the warning to log).
[[nodiscard]] std::expected<proto::SyncState, std::string> make_sync_state(SyncSources sources);
// The local tracks a sync request lists as published: each publication that still
// carries a track, under the native track's id, with the record the server answered
// and the track's own muted flag (the record's may be stale). Read under the room's lock.
std::vector<proto::TrackPublishedResponse> sync_state_published_tracks(const LocalParticipant& participant);

proto::TrackPermission track_permission_to_proto(ParticipantTrackPermission permission);

// The encodings a track is sent with: for audio the one encoding of its bitrate; for
// video the explicit ones when given, else the layers for its source's size.
std::vector<webrtc_binding::RtpEncodingParameters> send_encodings(
    const LocalTrackState& track, const PublishOptions& options,
    const std::optional<std::vector<webrtc_binding::RtpEncodingParameters>>& explicit_encodings);

// What the server is asked for a local track published with `options`: its kind,
// source, muted and encryption state, DTX and RED, stereo, the audio and trailer
// features it brings, and for video its size, layers and simulcast codec.
proto::AddTrackRequest add_track_request(const LocalTrackState& track, const PublishOptions& options,
                                         const std::vector<webrtc_binding::RtpEncodingParameters>& encodings,
                                         proto::EncryptionType encryption);
// The request that tells the server who may subscribe to the local tracks.
proto::SignalRequest subscription_permission_request(bool all_participants_allowed,
                                                     std::vector<ParticipantTrackPermission> permissions);

class Room : public std::enable_shared_from_this<Room> {
public:
    using Connected = std::pair<std::shared_ptr<Room>, base::ChannelReceiver<RoomEvent>>;

    // Joins: up to `join_retries` + 1 attempts, none more after an authentication
    // rejection. The receiver's first events are Connected and ConnectionStateChanged.
    [[nodiscard]] static boost::asio::awaitable<std::expected<Connected, RoomError>> connect(
        std::string url, std::string token, RoomConnectOptions options, webrtc_binding::PeerConnectionFactory factory);

    // A further subscriber: every event from now on.
    base::ChannelReceiver<RoomEvent> subscribe();

    LocalParticipant local_participant() const { return local_; }
    std::vector<RemoteParticipant> remote_participants() const;
    std::optional<RemoteParticipant> remote_participant_by_identity(const std::string& identity) const;
    ConnectionState connection_state() const;
    std::string room_name() const;
    // Reads of what the room's tasks change, under the room's lock: a program's task
    // may run beside them on another thread.
    // The local publications by sid, as they are now: a copy of the map, each entry
    // sharing its publication with the room's.
    std::map<std::string, LocalPublication> local_participant_publications() const;
    // The local publication with that sid, if any.
    std::optional<LocalPublication> local_participant_publication(const std::string& sid) const;
    // The local track the publication carries now, if any: unpublishing detaches it.
    std::optional<LocalTrack> local_publication_track(const LocalPublication& publication) const;
    // The local publication that carries `track` now, if any: a restart publishes a
    // track again under a new sid.
    std::optional<LocalPublication> local_publication_of(const LocalTrack& track) const;
    // Whether the program still wants the remote publication subscribed (something
    // else may have asked for it to stop).
    bool remote_publication_subscription_wanted(const RemotePublication& publication) const;
    // The remote publication's muted flag as the server last described it.
    bool publication_is_muted(const RemotePublication& publication) const;
    // What the remote publication's record says of its kind, source and layers.
    PublicationDescription publication_description(const RemotePublication& publication) const;
    // The remote publication's attached track, once subscribed.
    std::optional<RemoteTrack> remote_publication_track(const RemotePublication& publication) const;
    // The remote participant's publications by sid, as they are now.
    std::map<std::string, RemotePublication> remote_participant_publications(
        const RemoteParticipant& participant) const;
    // The room's sid: the first valid one the server named (at the join or in a later
    // room record), at once when it is known, else once it is; fails when the room
    // closes first. A later record's sid does not change the answer.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, RoomError>> sid() const;
    // The room's record as last applied, with the current connection state.
    RoomInfo room_info() const;
    // The participants the last speakers update named active, the quietest first.
    std::vector<Participant> active_speakers() const;
    const std::shared_ptr<rtc_engine::RtcEngine>& engine() const { return engine_; }
    // The room's end-to-end encryption (inert without settings).
    const std::shared_ptr<E2eeManager>& e2ee_manager() const { return e2ee_; }
    // The room's data streams and calls: sending text streams, calling and serving
    // methods of other participants.
    const std::shared_ptr<rpc::RoomData>& data() const { return data_; }
    // Publishes a data track of this participant (within the engine's publish time
    // limit); frames go through the returned handle, and the publication ends when
    // its last copy goes.
    [[nodiscard]] boost::asio::awaitable<data_track::PublishResult> publish_data_track(
        data_track::DataTrackOptions options);
    [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<const data_track::DataTrackInfo>>>
    published_data_tracks();

    // Puts a local track on the wire: the server's TrackInfo (within the engine's
    // publish time limit), a sender, a renegotiation. Explicit encodings replace the
    // ones a video track's size and options give; an audio track ignores them.
    [[nodiscard]] boost::asio::awaitable<std::expected<LocalPublication, RoomError>> publish_track(
        LocalTrack track, PublishOptions options,
        std::optional<std::vector<webrtc_binding::RtpEncodingParameters>> encodings = std::nullopt);
    // Takes a local publication off the wire and returns it, its track detached.
    [[nodiscard]] boost::asio::awaitable<std::expected<LocalPublication, RoomError>> unpublish_track(std::string sid);
    // Mutes or unmutes a local publication's track, as the track's own `set_muted`
    // does: a change reaches the room's event at once and the server by a request of
    // its own; a server that was not told is logged, the track stays as asked.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RoomError>> set_track_muted(std::string sid, bool muted);
    // Sets who may subscribe to the local tracks and tells the server; sent again
    // after every resume and restart, since the server may have lost it.
    boost::asio::awaitable<void> set_track_subscription_permissions(
        bool all_participants_allowed, std::vector<ParticipantTrackPermission> permissions);
    // Asks the server for (or to stop) a remote track.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RoomError>> set_subscribed(std::string track_sid,
                                                                                        bool subscribed);
    // The server's settings of a remote track: whether it is sent at all (turning it
    // off also switches its native track off here), the size it is shown at, and the
    // simulcast layer wanted (refused with a warning, nothing sent, for a track sent
    // in one layer only). Every call sends one request; "track not found" for a sid no
    // remote participant publishes.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RoomError>> set_track_enabled(std::string track_sid,
                                                                                           bool enabled);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RoomError>> set_video_dimensions(std::string track_sid,
                                                                                              std::uint32_t width,
                                                                                              std::uint32_t height);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RoomError>> set_video_quality(std::string track_sid,
                                                                                           proto::VideoQuality quality);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RoomError>> publish_data(std::vector<std::uint8_t> payload,
                                                                                      bool reliable,
                                                                                      std::optional<std::string> topic);

    // The sender a local track has in this room now, read under the lock its publish,
    // republish and unpublish write it under; none while the track is not published.
    [[nodiscard]] std::optional<webrtc_binding::RtpTransceiver> local_track_transceiver(const LocalTrack& track) const;

    // Dynacast: the qualities the server says anybody receives of a local video track,
    // remembered and applied to its sender's layers; a refresh applies the remembered
    // ones again (nothing before the first update). The sender's layers are read and
    // written on the library's thread without waiting for it: the result tells only a
    // track without a sender; a sender's refusal comes later, to `on_refused` on that
    // thread.
    using LayersRefused = std::function<void(const RoomError&)>;
    [[nodiscard]] std::expected<void, RoomError> set_publishing_layers(
        const LocalTrack& track, const std::vector<proto::SubscribedQuality>& qualities, LayersRefused on_refused = {});
    [[nodiscard]] std::expected<void, RoomError> refresh_publishing_layers(const LocalTrack& track,
                                                                           LayersRefused on_refused = {});

    // Leaves the room: unpublishes the local tracks, closes the engine, ends with
    // Disconnected and returns once every task of the room has ended (each bounded).
    // Only one close runs: any other, during or after it, answers "already closed".
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RoomError>> close();

    Room(boost::asio::any_io_executor executor, std::shared_ptr<rtc_engine::RtcEngine> engine,
         RoomConnectOptions options, LocalParticipant local, std::shared_ptr<EventDispatcher> dispatcher);

    // Gives the room its encryption manager (connect does, before any track moves): its
    // hooks run on every track change and its state reports become room events.
    void install_e2ee(std::shared_ptr<E2eeManager> manager);

    // The engine's events, one at a time; public for the room's own task.
    boost::asio::awaitable<void> on_engine_event(rtc_engine::EngineEvent event);

private:
    friend struct RoomTasks;
    friend class RoomDirectory;

    // Under mutex_. `publishers`, when given, receives what the data tracks follow: each
    // record the room took in, and an empty list for a participant a refused record of
    // a new sid pushed out. A refused record is left out, so the tracks of the
    // participant the room keeps stay as they are.
    void apply_participant_update_locked(std::vector<proto::ParticipantInfo> updates, std::vector<RoomEvent>& out,
                                         std::vector<proto::ParticipantInfo>* publishers = nullptr);
    void apply_remote_info_locked(const RemoteParticipant& participant, const proto::ParticipantInfo& info, bool fresh,
                                  std::vector<RoomEvent>& out);
    // A member leaves: the room lets it go and tells the data side (with no successor).
    void disconnect_participant_locked(const std::string& identity, std::vector<RoomEvent>& out);
    // The room's part of a departure alone: the member's tracks end, it is no longer
    // held, and ParticipantDisconnected goes out. The session it had, none when the
    // room held nobody under `identity`; the caller tells the data side of it.
    std::optional<std::string> let_go_participant_locked(const std::string& identity, std::vector<RoomEvent>& out);
    // Every member's speaking flag off and its level at silence, ours included, and the
    // active speakers emptied; whether the list held anyone (the caller tells the change).
    [[nodiscard]] bool silence_everyone_locked();
    // Departures between these two take their members off the active speakers in
    // silence; the end tells the shorter list once, when any of them was on it.
    void hold_speaker_changes_locked();
    void tell_speaker_changes_locked(std::vector<RoomEvent>& out);
    // Whether the room has ended (takes the lock): what the server or the engine said
    // before the end changes nothing after it.
    [[nodiscard]] bool ended() const;
    // Whether `identity`'s record of `bytes` keeps the room's records within their bound,
    // in place of the one it holds for it; a line says why when not.
    [[nodiscard]] bool records_fit_locked(const std::string& identity, std::size_t bytes);
    // The rename records of `sid` (see `former_identities_`): one more kept, or all let
    // go; and the oldest of all let go until they and `records` bytes of records keep
    // within the records' bound.
    void keep_former_identity_locked(const std::string& sid, const std::string& identity);
    void forget_former_identities_locked(const std::string& sid);
    void fit_former_identities_locked(std::size_t records);
    void drop_oldest_former_identity_locked();
    // Holds the remote participant held under `from` under `to` instead (its sid index
    // and record bytes follow); `to` is held by nobody.
    std::map<std::string, RemoteParticipant>::iterator rename_remote_locked(const std::string& from,
                                                                            const std::string& to);
    std::optional<RemoteParticipant> by_sid_locked(const std::string& sid) const;
    // The local participant (which wins a sid it shares) or a remote one by sid: one
    // index lookup, whatever the room's size.
    std::optional<Participant> participant_by_sid_locked(const std::string& sid) const;
    // `resolve_sid`: a valid sid also answers the waiters of `sid()`; the join's own
    // record at connect only names the room.
    void apply_room_record_locked(const proto::Room& record, std::vector<RoomEvent>& out, bool resolve_sid = true);
    // The local participant's own record (a restart's join): its sid and description,
    // with the change events an update raises.
    // A member the record shows stale (its sid now ours) leaves; its data tracks end with
    // the batch's `publishers` when given, at once otherwise.
    void apply_local_record_locked(const proto::ParticipantInfo& info, std::vector<RoomEvent>& out,
                                   std::vector<proto::ParticipantInfo>* publishers = nullptr);
    void on_speakers_changed(const std::vector<proto::SpeakerInfo>& speakers, std::vector<RoomEvent>& out);
    void on_connection_quality(const std::vector<proto::ConnectionQualityInfo>& updates, std::vector<RoomEvent>& out);
    void on_local_track_subscribed(const std::string& track_sid, std::vector<RoomEvent>& out);
    // Whether the move was taken (a room that has ended takes none).
    [[nodiscard]] bool on_room_moved(proto::RoomMovedResponse moved, std::vector<RoomEvent>& out);
    // The address the room's signalling connection was opened with; empty without one.
    [[nodiscard]] std::string signalling_url() const;
    bool set_state_locked(ConnectionState state, std::vector<RoomEvent>& out);
    void attach_locked(const RemoteParticipant& participant, const RemotePublication& publication, ArrivedTrack track,
                       std::vector<RoomEvent>& out);
    // The encryption manager's hook for a track change, run before the event is raised.
    void run_e2ee_hook(const RoomEvent& event);
    void on_e2ee_state(const std::string& identity, webrtc_binding::FrameCryptionState state, bool from_sender);
    // Recomputes a remote participant's encryption status from its publications and
    // the data it sent; the event when it changed.
    void update_encryption_status_locked(const RemoteParticipant& participant, std::vector<RoomEvent>& out);
    // What a remote participant's data says of its encryption (clear data once makes
    // its data clear for good).
    void update_data_encryption(const RemoteParticipant& participant, proto::EncryptionType type);

    void dispatch(std::vector<RoomEvent> events);
    // The same, once every subscribed track among `events` has its trailer handler (see
    // E2eeManager::attach_subscribed_trailer): the executor goes on meanwhile.
    boost::asio::awaitable<void> dispatch_attached(std::vector<RoomEvent> events);
    boost::asio::awaitable<void> on_media_track(rtc_engine::se::MediaTrack event);
    // Held tracks: a timer for the one held last, and the report of those given up.
    void watch_held_track(HeldTracks::Clock::time_point until);
    void give_up_held_locked(std::vector<HeldTracks::Held> given_up, std::vector<RoomEvent>& out);
    // Held tracks of a connection a restart replaces: dropped without a report, their
    // participants are gone or come back under the new connection.
    void drop_held_tracks_locked(const char* why);
    void on_local_mute_request(const std::string& sid, bool muted);
    // How the local participant tells the server of a publication's mute: one task per
    // report, holding the engine weakly.
    MuteRequest mute_request() const;
    // A remote track its publication no longer carries: disabled, its receiver released.
    void retire_remote_track(const RemoteTrack& track);
    // A remote publication goes: its track, if any, is disabled and unsubscribed first.
    void unpublish_remote_locked(const RemoteParticipant& participant, const RemotePublication& publication,
                                 std::vector<RoomEvent>& out);
    // A remote publication's mute reaches its attached track, if any.
    void follow_remote_mute(const TrackPublication& publication, bool muted);
    void on_subscribed_quality_update(const proto::SubscribedQualityUpdate& update);
    void on_refresh_publishing_layers();
    // Everything that arrives as a data packet: user data now; streams and RPC hook in here.
    void on_data_event(rtc_engine::EngineEvent& event);
    // Who sent a packet, found by what the server stamped on it: `dropped` when that
    // names a session of a member who has left, otherwise the member the room holds for
    // it, if any. A packet sent before its sender's rename carries the identity it had:
    // its sid names the member, whose identity the event then takes.
    struct PacketSender {
        bool dropped = false;
        std::optional<RemoteParticipant> member;
        // The stamped sid is a session the room holds under another identity than the
        // stamped one: what the packet opens follows the records that tell whose it is.
        bool sid_held_elsewhere = false;
    };
    PacketSender packet_sender(rtc_engine::EngineEvent& event) const;
    // What a stamped identity and sid say of the sender, under mutex_.
    enum class Stamp { member, as_stamped, gone };
    Stamp read_stamp_locked(const std::optional<std::string>& identity, const std::optional<std::string>& sid,
                            std::optional<RemoteParticipant>& member) const;
    std::optional<RemoteParticipant> by_identity_locked(const std::optional<std::string>& identity) const;
    void on_disconnected(proto::DisconnectReason reason);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RoomError>> close_for(proto::DisconnectReason reason);
    // The six recovery events; false for any other event.
    boost::asio::awaitable<bool> on_recovery_event(rtc_engine::EngineEvent& event);
    [[nodiscard]] std::expected<proto::SyncState, std::string> sync_state(
        const std::vector<std::shared_ptr<const data_track::DataTrackInfo>>& data_tracks,
        const rtc_engine::SessionSyncView& view) const;
    // Data tracks: the managers and their tasks, fed from the engine's events.
    void start_data_tracks(std::vector<proto::ParticipantInfo> others);
    void forward_publication_updates(std::vector<proto::ParticipantInfo> participants,
                                     const std::optional<std::string>& skip);
    // Ends the data tracks of participants the room let go without a record of their
    // leaving (which would have carried an empty list).
    void end_data_tracks_of(const std::vector<std::string>& identities);
    bool on_data_track_event(rtc_engine::EngineEvent& event);
    void data_tracks_restarted();
    // The published data tracks for a state sync: the recovery waits on it while it
    // holds the reconnect gate, so the wait is bounded (none when it runs out).
    boost::asio::awaitable<std::vector<std::shared_ptr<const data_track::DataTrackInfo>>> data_tracks_for_sync();
    void stop_data_tracks();
    // Waits for the room's tasks to end after stop_data_tracks and the engine's close;
    // one still running past the close's deadline (and a moment more: they end as soon
    // as the engine's Disconnected has come) is cancelled.
    boost::asio::awaitable<void> join_room_tasks(rtc_engine::CloseDeadline deadline);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RoomError>> send_track_settings(std::string track_sid,
                                                                                             TrackSettingChange change);
    // A local track to publish again after a restart, and the sid it had before.
    struct Republish {
        std::string old_sid;
        LocalTrack track;
        PublishOptions options;
        std::optional<std::vector<webrtc_binding::RtpEncodingParameters>> encodings;
        // Why its publish on the replaced session failed, told if no later restart
        // brings the track back.
        std::string failure;
    };
    // The republish of the restart numbered `restart`: `publications` as the room held
    // them then, and after them what `previous` (the republish of the restart before,
    // if it still ran) could not publish again.
    boost::asio::awaitable<void> republish_all(std::map<std::string, LocalPublication> publications,
                                               std::optional<base::TaskHandle<void>> previous, std::uint64_t restart);
    // `unpublished`: the old publication is gone already (an earlier republish took it down).
    boost::asio::awaitable<void> republish_one(Republish what, bool unpublished, std::uint64_t restart);
    // `server_keeps`: the server still lists the publication and must see it go (see
    // RtcEngine::remove_sender); not when the room is left or its server's room is new.
    // `by`: a close's deadline, which the removal from the library keeps to.
    [[nodiscard]] boost::asio::awaitable<std::expected<LocalPublication, RoomError>> unpublish(
        std::string sid, bool server_keeps, std::optional<rtc_engine::CloseDeadline> by = std::nullopt);
    boost::asio::awaitable<void> resend_subscription_permissions();

    boost::asio::any_io_executor executor_;
    std::shared_ptr<rtc_engine::RtcEngine> engine_;
    RoomConnectOptions options_;
    LocalParticipant local_;
    std::shared_ptr<EventDispatcher> dispatcher_;
    std::shared_ptr<E2eeManager> e2ee_;                             // set once by connect
    std::optional<webrtc_binding::PeerConnectionFactory> factory_;  // set once by connect
    std::shared_ptr<rpc::RoomData> data_;                           // set once by connect
    std::optional<data_track::LocalManagerInput> local_tracks_;     // set once by connect
    std::optional<data_track::RemoteInputHandle> remote_tracks_;    // set once by connect
    // The room's tasks: the data-track managers' tasks and the tasks that carry their
    // outputs, then the data-events relay and the engine-event task. The close waits
    // for them in this order, so none is left parked in a runtime stopped after it.
    struct RoomTask {
        base::TaskHandle<void> task;
        std::string what;
    };
    std::vector<RoomTask> room_tasks_;  // under mutex_

    mutable std::mutex mutex_;
    RoomInfo info_;  // its connection state is state_
    std::vector<Participant> active_speakers_;
    ConnectionState state_ = ConnectionState::Disconnected;
    std::map<std::string, RemoteParticipant> remote_;  // by identity
    // The identities of `remote_` under each sid, changed only where `remote_` gains or
    // loses a participant or holds one under a new identity (a participant's sid never
    // changes): data packets name their sender by sid, and a walk through the largest
    // room for each one cost 100 to 200 us. A record of a known sid under another
    // identity renames that member, so a sid holds one identity; where it held more,
    // the first identity is the one the room's order gives.
    std::unordered_map<std::string, std::set<std::string>> remote_sids_;
    // The identities each held sid had before it was renamed, the latest few: a packet
    // that carries one of them beside that sid was sent before the rename.
    // They count towards the bound of the room's records, and give way to a record
    // that needs their room.
    // Where the records need their room, the oldest renames' go first.
    struct FormerIdentity {
        std::string sid, identity;
    };
    std::list<FormerIdentity> former_order_;  // oldest first
    std::unordered_map<std::string, std::deque<std::list<FormerIdentity>::iterator>> former_identities_;
    std::size_t former_identity_bytes_ = 0;
    // The sids of members that left, the latest many, until a sid is held again (a
    // restart lets everyone go and takes them back): a packet stamped with one is a
    // late one of a session that has ended.
    std::unordered_map<std::string, std::uint64_t> departed_sids_;  // by sid, its departure's number
    std::deque<std::pair<std::string, std::uint64_t>> departed_order_;
    std::uint64_t departures_ = 0;
    // What each remote participant's stored record holds (by identity, beside `remote_`
    // and changed only where it stores or drops a record), and their sum, which stays
    // within the engine's bound of the room's records.
    std::map<std::string, std::size_t> record_bytes_;
    std::size_t record_bytes_total_ = 0;
    // Who a restart let go, until its join tells who is back: the data tracks of the
    // rest end then, while those of the returning keep their subscriptions.
    std::set<std::string> dropped_by_restart_;
    // A restart has begun and its join has not come: the session being replaced still
    // passes the server's updates, whose sids (ours among them) are of that session.
    bool restart_joining_ = false;
    // See hold_speaker_changes_locked: whether departures are held, and whether one
    // of them shortened the list meanwhile.
    bool speaker_changes_held_ = false;
    bool speakers_shortened_ = false;
    // The restarts so far, the republish of the latest, and the tracks whose republish a
    // later restart overtook before the server answered it (the next republish takes them).
    std::uint64_t restarts_ = 0;
    std::optional<base::TaskHandle<void>> republish_;
    std::vector<Republish> unrepublished_;
    // One ask of a track (by its cid) counted in `republish_out_` or `program_asks_` for
    // as long as it lives: a publish that throws, or whose coroutine is destroyed
    // mid-wait, takes its count back too. Made and released under mutex_; a destructor
    // that finds it not yet released takes mutex_ itself, so it must not run under it.
    class AskCount {
    public:
        AskCount(Room& room, std::map<std::string, int> Room::*asks, std::string cid);
        AskCount(const AskCount&) = delete;
        AskCount& operator=(const AskCount&) = delete;
        ~AskCount();
        void release_locked();

    private:
        std::weak_ptr<Room> room_;
        std::map<std::string, int> Room::*asks_;
        std::string cid_;
        bool counted_ = true;
    };
    // The tracks (by their cid) whose republish is asking the server now.
    std::map<std::string, int> republish_out_;
    // The tracks (by their cid) whose publish by the program is asking the server now,
    // and those of them a restart let go because they were asked on the session it
    // replaced: these are asked again on the new session.
    std::map<std::string, int> program_asks_;
    std::set<std::string> let_go_asks_;
    // A publish's hold on its track (by its cid), taken with the checks that let it
    // begin and kept from before its ask until it announces the track or ends: a second
    // publish of a held track is refused, as one whose ask still waits is, so that a
    // track is never published twice (the session's table of asks forgets the track
    // when its answer comes, turns before the publish takes it up). A cancel marks the
    // hold in the cancel itself: a publish that finds only marked holds waits for them
    // to unwind instead of being refused. Made and released under mutex_; a destructor
    // that finds it not yet released takes mutex_ itself.
    class PublishClaim {
    public:
        PublishClaim(Room& room, std::string cid);
        PublishClaim(const PublishClaim&) = delete;
        PublishClaim& operator=(const PublishClaim&) = delete;
        ~PublishClaim();
        void release_locked();
        const std::shared_ptr<std::atomic<bool>>& abandoned() const { return abandoned_; }

    private:
        std::weak_ptr<Room> room_;
        std::string cid_;
        std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
        bool counted_ = true;
    };
    std::multimap<std::string, std::shared_ptr<std::atomic<bool>>> publishing_;
    // The publishes waiting for the cancelled holds of their track to go, each on a timer
    // that never expires by itself: the last hold's release, or the room's close, cancels
    // it (under mutex_), so a wait costs nothing however long the unwinding takes.
    std::multimap<std::string, std::shared_ptr<boost::asio::steady_timer>> publish_waiters_;
    void wake_publish_waiters_locked(const std::string* cid);
    // The rest of a publish once its track is held.
    [[nodiscard]] boost::asio::awaitable<std::expected<LocalPublication, RoomError>> publish_held(
        LocalTrack track, PublishOptions options,
        std::optional<std::vector<webrtc_binding::RtpEncodingParameters>> explicit_encodings,
        std::shared_ptr<PublishClaim> claim);
    // The publications listed while their video sender is tuned and not yet announced:
    // the room's close leaves them to their publish, which takes them down unheard of.
    std::set<std::shared_ptr<PublicationState>> unannounced_;
    // What a publish has made of a track after the server's answer: the track attached
    // to its publication, and then the publication listed with its sender. A publish
    // that ends without announcing the track (a cancel, an exception, a destroyed
    // coroutine) takes it down again, so that a later publish of the track starts from
    // nothing. Paths that end the publish themselves dismiss it. Until it is listed, the
    // attached publication's sid is held in `answered_sids_`. Like AskCount, its
    // destructor takes mutex_, so it must not run under it; the others run under it.
    class PublishUndo {
    public:
        PublishUndo(Room& room, LocalTrack track);
        PublishUndo(const PublishUndo&) = delete;
        PublishUndo& operator=(const PublishUndo&) = delete;
        ~PublishUndo();
        void attached(LocalPublication publication);
        void listed();
        void dismiss();

    private:
        void release_sid_locked();
        std::weak_ptr<Room> room_;
        LocalTrack track_;
        std::optional<LocalPublication> publication_;
        bool listed_ = false;
        bool sid_held_ = false;
    };
    // The sids the server gave publishes that are not listed yet (their sender is being
    // made or tuned). With the listed publications they are the sids a new answer may not
    // take: a second publication under one sid would hide the first, whose sender nothing
    // could then take down.
    std::set<std::string> answered_sids_;
    bool sid_in_use_locked(const std::string& sid) const;
    // A resume has begun (Resuming) and not yet ended (Resumed, or a restart instead): a
    // restart's republish that ends meanwhile leaves the room reconnecting.
    bool resuming_ = false;
    HeldTracks held_;
    bool closed_ = false;
    bool closing_ = false;  // a close has begun
    // Set by the close that began: a later close waits on it for that close's end.
    std::optional<base::WatchReceiver<bool>> close_over_;
    // The close that has begun is the program's own leave, not the one the room starts
    // itself once the engine reports a disconnect: only the leave takes the tracks away
    // by intent, so only then is a republish it ends no failure.
    bool leaving_ = false;
    // What waiters of the sid see: the first valid sid, or that the room closed first.
    struct SidState {
        std::optional<std::string> sid;
        bool closed = false;
    };
    base::WatchSender<SidState> sid_{SidState{}};
};

// The server's confirmation of a local track's publish, checked as a remote
// participant's track records are: a record of a data track, or one whose sid is no
// track sid, cannot become a media publication and is refused with a warning.
[[nodiscard]] std::expected<void, RoomError> check_published_track(const proto::TrackInfo& info,
                                                                   std::string_view track_name);

// Sends the server a local track's mute; a failure is logged ("could not mute track:
// {}" / "could not unmute track: {}"), nothing retried. Nothing is sent once the
// engine is gone.
boost::asio::awaitable<void> tell_server_muted(std::weak_ptr<rtc_engine::RtcEngine> engine, std::string sid,
                                               bool muted);

// "vp8:[Low=true, High=false]": a codec's entry of a dynacast update as its log line
// shows it (a quality number other than 0, 1 or 3 reads as High).
std::string subscribed_codec_text(const proto::SubscribedCodec& codec);

// The qualities of a dynacast update that apply to a track sent in `codec`.
std::vector<proto::SubscribedQuality> dynacast_qualities(const proto::SubscribedQualityUpdate& update,
                                                         VideoCodec codec);

// A local audio track over a native source, with a fresh label.
LocalTrack create_local_audio_track(std::string name, const webrtc_binding::PeerConnectionFactory& factory,
                                    std::shared_ptr<webrtc_binding::NativeAudioSource> source);
// A local video track over a source the program feeds frames into, with a fresh label.
// Its source is Unknown until published: the publish options name it.
LocalTrack create_local_video_track(std::string name, const webrtc_binding::PeerConnectionFactory& factory,
                                    std::shared_ptr<webrtc_binding::bridge::VideoTrackSource> source);
// The same two, the engine's track made on the library's thread: the caller's executor
// goes on meanwhile, and a busy peer holding that thread holds only this call.
[[nodiscard]] boost::asio::awaitable<std::expected<LocalTrack, webrtc_binding::RtcError>>
create_local_audio_track_in_library(std::string name, webrtc_binding::PeerConnectionFactory factory,
                                    std::shared_ptr<webrtc_binding::NativeAudioSource> source);
[[nodiscard]] boost::asio::awaitable<std::expected<LocalTrack, webrtc_binding::RtcError>>
create_local_video_track_in_library(std::string name, webrtc_binding::PeerConnectionFactory factory,
                                    std::shared_ptr<webrtc_binding::bridge::VideoTrackSource> source);

// Shapes a new video sender once publishing stored its transceiver on the track: the
// degradation preference (a refusal is logged and the rest goes on), then, when a
// trailer feature is asked for or the track has a publish-timing observer, a packet
// trailer handler for the sender, kept by the track and by its source. The trailer is
// written only when a feature was asked for. `sid` names the publication in the logs.
// Its calls wait for the library's thread: made there, or where they are direct.
void tune_video_sender(LocalTrackState& track, const PublishOptions& options, const std::string& sid,
                       const std::optional<webrtc_binding::PeerConnectionFactory>& factory);
// The same on the library's thread of the sender's connection `publisher`, the caller
// resumed once it is done (at most `bound` later) and its executor going on meanwhile;
// without a connection it is done here.
[[nodiscard]] boost::asio::awaitable<void> tune_video_sender_in_library(
    std::shared_ptr<LocalTrackState> track, PublishOptions options, std::string sid,
    std::optional<webrtc_binding::PeerConnectionFactory> factory,
    std::optional<webrtc_binding::PeerConnection> publisher, std::chrono::milliseconds bound);

}  // namespace oru::room::room

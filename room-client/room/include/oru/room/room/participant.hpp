#pragma once

// Participants, track publications and tracks as the room holds them and its events
// carry them: shared handles, so copying an event adds a reference instead of copying
// the participant. The room guards every state behind these handles with its own
// mutex; the program reads them through the room.

#include "oru/room/proto/signal.hpp"
#include "oru/room/room/identifiers.hpp"
#include "oru/room/room/video_options.hpp"
#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oru::room::room {

struct ParticipantHandlers;
struct PublicationCallbacks;
// An empty pair of a publication's mute handlers.
std::shared_ptr<PublicationCallbacks> make_publication_callbacks();

enum class TrackKind : std::uint8_t { Audio = 0, Video = 1 };
enum class TrackSource : std::uint8_t {
    Unknown = 0,
    Camera = 1,
    Microphone = 2,
    ScreenShare = 3,
    ScreenShareAudio = 4
};
enum class ConnectionState : std::uint8_t { Disconnected = 0, Connected = 1, Reconnecting = 2 };
// How well a participant is connected, on the room's own scale.
enum class ConnectionQuality : std::uint8_t { Excellent = 0, Good = 1, Poor = 2, Lost = 3 };
// The protocol's value (Poor 0, Good 1, Excellent 2, Lost 3) by its name; any other
// value is Poor.
ConnectionQuality connection_quality_from_proto(std::int32_t value);

// What kind of participant the server says a participant is, on the room's own scale.
enum class ParticipantKind : std::uint8_t {
    Standard = 0,
    Ingress = 1,
    Egress = 2,
    Sip = 3,
    Agent = 4,
    Connector = 5,
    Bridge = 6
};

// The conversions of a participant record's values: unknown kinds are Standard, kind
// details above 5 and capabilities above 2 are dropped (the rest kept in order), a
// state of 4 or more is Joining and a disconnect reason of 17 or more UnknownReason.
ParticipantKind participant_kind_from_proto(std::int32_t value);
std::vector<proto::ParticipantKindDetail> kind_details_from_proto(const std::vector<std::int32_t>& values);
std::vector<std::uint8_t> capabilities_from_proto(const std::vector<std::int32_t>& values);
std::uint8_t participant_state_from_proto(std::int32_t value);
proto::DisconnectReason disconnect_reason_from_proto(std::int32_t value);
// The attributes that differ between two maps: changed and new keys with their new
// value, removed keys with the empty text.
std::map<std::string, std::string> changed_attributes(const std::map<std::string, std::string>& before,
                                                      const std::map<std::string, std::string>& after);

// The options of one publication; kept with it so a restart republishes it the same way.
// The video fields (codec, encodings, simulcast, degradation, encoder) are the base's.
struct PublishOptions : VideoPublishOptions {
    TrackSource source = TrackSource::Unknown;
    std::string stream;
    bool dtx = true;
    bool red = true;
    bool stereo = false;
    // Audio buffered before the connection came up is sent with the track (announced
    // to the server as its preconnect-buffer feature).
    bool preconnect_buffer = false;
    std::optional<std::uint64_t> audio_max_bitrate;  // bits per second; 48000 when unset
    // Video: what each sent frame carries in its packet trailer, announced to the server
    // as the track's trailer features.
    bool trailer_user_timestamp = false;
    bool trailer_frame_id = false;
    bool trailer_user_data = false;
    bool wants_packet_trailer() const { return trailer_user_timestamp || trailer_frame_id || trailer_user_data; }
};

// The trailer features announced for a track with these options: user timestamp 0,
// frame id 1, user data 2, in that order.
std::vector<std::int32_t> packet_trailer_features_for(const PublishOptions& options);

// The sid of a local track the server has not accepted yet.
inline constexpr std::string_view unknown_track_sid = "TR_unknown";

// A track's muted flag and its two mute listeners, shared by every copy of the track.
template <class Track>
class TrackMute {
public:
    using Listener = std::function<void(const Track&)>;
    [[nodiscard]] bool muted() const {
        std::lock_guard lock(flag_mutex_);
        return muted_;
    }
    // Only a track's creation sets the flag this way: no listener is installed yet.
    void set_initial(bool muted) {
        std::lock_guard lock(flag_mutex_);
        muted_ = muted;
    }
    // Replaces a listener; the previous one is released.
    void on_muted(Listener listener) {
        std::lock_guard lock(listener_mutex_);
        on_muted_ = std::move(listener);
    }
    void on_unmuted(Listener listener) {
        std::lock_guard lock(listener_mutex_);
        on_unmuted_ = std::move(listener);
    }
    // Replaces both listeners; when the flag is no longer `reported` (what whoever the
    // listeners tell last heard), the listener of the flag is called at once with
    // `track`, so a change made while nobody listened is told once, and in its place
    // among the changes that follow.
    void listen(Listener on_muted, Listener on_unmuted, bool reported, const Track& track) {
        std::lock_guard lock(listener_mutex_);
        on_muted_ = std::move(on_muted);
        on_unmuted_ = std::move(on_unmuted);
        const bool now = muted();
        if (const auto& listener = now ? on_muted_ : on_unmuted_; listener && now != reported) listener(track);
    }
    // The one place the flag changes after the track's creation: the same value
    // changes nothing; else the native track is enabled while unmuted, the flag
    // stored, and the listener of the new state called with `track`. No other lock is
    // taken, so the caller must hold none a listener may want.
    void set(bool muted, const webrtc_binding::MediaStreamTrack& native, const Track& track) {
        // Held throughout: a change and its report are one step, so listeners put in
        // place meanwhile either see the change made or hear of it.
        std::lock_guard lock(listener_mutex_);
        {
            std::lock_guard flag(flag_mutex_);
            if (muted_ == muted) return;
        }
        (void)native.set_enabled(!muted);
        {
            std::lock_guard flag(flag_mutex_);
            muted_ = muted;
        }
        if (const auto& listener = muted ? on_muted_ : on_unmuted_) listener(track);
    }

private:
    mutable std::mutex flag_mutex_;
    // Held while the flag changes and its listener runs: a listener must not install
    // a listener of the same track, nor mute or unmute it.
    std::mutex listener_mutex_;
    bool muted_ = false;
    Listener on_muted_, on_unmuted_;
};

struct LocalTrack;
struct RemoteTrack;
using LocalTrackMute = TrackMute<LocalTrack>;
using RemoteTrackMute = TrackMute<RemoteTrack>;

// A local track: its native media track and what the server made of it. It is made
// unmuted, of source Unknown, and named "TR_unknown" until the server takes it.
struct LocalTrackState {
    LocalTrackState(std::string name, TrackKind kind, TrackSource source, webrtc_binding::MediaStreamTrack rtc_track)
        : name(std::move(name)), kind(kind), source(source), rtc_track(std::move(rtc_track)) {}

    std::string name;
    TrackKind kind = TrackKind::Audio;
    TrackSource source = TrackSource::Unknown;
    webrtc_binding::MediaStreamTrack rtc_track;
    // The server's once published; until then a placeholder that names no track.
    std::string sid{unknown_track_sid};
    // Read through the track; it is the track's own and survives publishing.
    LocalTrackMute mute;
    // The audio features the server last described the track with.
    std::vector<proto::AudioTrackFeature> audio_features;
    std::optional<webrtc_binding::RtpTransceiver> transceiver;
    // Video: the source the program feeds (its size decides the encodings).
    std::shared_ptr<webrtc_binding::bridge::VideoTrackSource> video_source;

    // Video: the qualities the server last said anybody receives (dynacast); none
    // until its first update after publishing, and again once unpublished.
    std::optional<std::vector<proto::SubscribedQuality>> subscribed_qualities() const {
        std::lock_guard lock(qualities_mutex_);
        return qualities_;
    }
    // Merges an update into the remembered list (started empty when there is none).
    void remember_qualities(const std::vector<proto::SubscribedQuality>& update) {
        std::lock_guard lock(qualities_mutex_);
        if (!qualities_) qualities_.emplace();
        merge_subscribed_qualities(*qualities_, update);
    }
    void forget_qualities() {
        std::lock_guard lock(qualities_mutex_);
        qualities_.reset();
    }

    // Video: the packet-trailer handler publishing made for the track's sender, if any.
    std::shared_ptr<webrtc_binding::PacketTrailerHandler> packet_trailer_handler() const {
        std::lock_guard lock(trailer_mutex_);
        return trailer_handler_;
    }
    // Hands the track's publish-timing observer (or none, which clears the handler's) to
    // the handler first, then keeps the handler in place of any earlier one.
    void set_packet_trailer_handler(std::shared_ptr<webrtc_binding::PacketTrailerHandler> handler) {
        if (handler) handler->set_publish_timing_observer(publish_timing_observer());
        std::lock_guard lock(trailer_mutex_);
        trailer_handler_ = std::move(handler);
    }

    // Video: the observer of this track's published frames; a sender made while one is
    // set gets the trailer transform even without trailer features.
    webrtc_binding::PublishTimingObserver publish_timing_observer() const {
        std::lock_guard lock(observer_mutex_);
        return timing_observer_;
    }
    bool has_timing_observer() const {
        std::lock_guard lock(observer_mutex_);
        return timing_observer_ != nullptr;
    }
    void set_publish_timing_observer(webrtc_binding::PublishTimingObserver observer) {
        std::lock_guard lock(observer_mutex_);
        timing_observer_ = std::move(observer);
    }

private:
    mutable std::mutex qualities_mutex_;
    mutable std::mutex trailer_mutex_;
    mutable std::mutex observer_mutex_;
    std::shared_ptr<webrtc_binding::PacketTrailerHandler> trailer_handler_;
    webrtc_binding::PublishTimingObserver timing_observer_;
    std::optional<std::vector<proto::SubscribedQuality>> qualities_;
};

struct LocalTrack {
    std::shared_ptr<LocalTrackState> state;
    [[nodiscard]] bool is_muted() const { return state->mute.muted(); }
    // Mutes or unmutes the native track and tells the track's listeners of a change.
    // A published track's listeners report to its publication, whose participant
    // tells the server and raises the room's event.
    void set_muted(bool muted) const { state->mute.set(muted, state->rtc_track, *this); }
    friend bool operator==(const LocalTrack&, const LocalTrack&) = default;
};

// The packet-trailer handler of a subscribed video track, shared by every copy of the
// track: the frames' trailer metadata is read through it.
class RemoteTrailerSlot {
public:
    std::shared_ptr<webrtc_binding::PacketTrailerHandler> get() const {
        std::lock_guard lock(mutex_);
        return handler_;
    }
    void set(std::shared_ptr<webrtc_binding::PacketTrailerHandler> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<webrtc_binding::PacketTrailerHandler> handler_;
};

// A remote track attached to its publication.
struct RemoteTrack {
    std::string sid;
    webrtc_binding::MediaStreamTrack rtc_track;
    // The transceiver it arrived on (none only for a track made outside a connection).
    std::optional<webrtc_binding::RtpTransceiver> transceiver;
    std::shared_ptr<RemoteTrailerSlot> trailer = std::make_shared<RemoteTrailerSlot>();
    std::shared_ptr<RemoteTrackMute> mute = std::make_shared<RemoteTrackMute>();
    // Video: the handler through which the frames' trailer metadata is read; none
    // unless the publisher advertised a trailer.
    std::shared_ptr<webrtc_binding::PacketTrailerHandler> packet_trailer_handler() const {
        return trailer ? trailer->get() : nullptr;
    }
    [[nodiscard]] bool is_muted() const { return mute->muted(); }
    // As the local track's; no lock of the room is held.
    void set_muted(bool muted) const { mute->set(muted, rtc_track, *this); }
};

// What a publication's TrackInfo says, normalised: a type other than video (1) is
// audio, a source above 4 is Unknown, an encryption other than GCM (1) or custom (2)
// is none, and features outside the known ones are dropped, so a value the server
// makes up never passes for a known one.
struct PublicationDescription {
    TrackKind kind = TrackKind::Audio;
    TrackSource source = TrackSource::Unknown;
    proto::EncryptionType encryption = proto::EncryptionType::None;
    std::vector<proto::AudioTrackFeature> audio_features;
    std::vector<proto::PacketTrailerFeature> packet_trailer_features;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Set by the record, or by more than one layer in its layers or in one codec's.
    bool simulcasted = false;
    friend bool operator==(const PublicationDescription&, const PublicationDescription&) = default;
};
PublicationDescription describe_track(const proto::TrackInfo& info);

// A local track takes the server's description of its publication: source, name, sid
// and audio features as `describe_track` reads them. Its kind and muted flag are its own.
void track_update_info(LocalTrackState& track, const proto::TrackInfo& info);

struct PublicationState {
    std::string sid;
    // As the server sent it; read `description` for its values. A local publication's
    // muted flag is its track's, not this record's.
    proto::TrackInfo info;
    PublicationDescription description;
    // Takes a new record and what it says.
    void set_info(proto::TrackInfo record) {
        description = describe_track(record);
        info = std::move(record);
    }
    // Local: the published track. Remote: the attached native track, once subscribed.
    std::optional<LocalTrack> local_track;
    std::optional<RemoteTrack> remote_track;
    PublishOptions options;  // local
    // Local video: the encodings the program gave, kept for a republish.
    std::optional<std::vector<webrtc_binding::RtpEncodingParameters>> explicit_encodings;
    bool subscribed = false;  // remote: the program wants it
    // Its mute reports, shared with the listeners on its attached track.
    std::shared_ptr<PublicationCallbacks> callbacks = make_publication_callbacks();
};

struct LocalPublication {
    std::shared_ptr<PublicationState> state;
    friend bool operator==(const LocalPublication&, const LocalPublication&) = default;
};

struct RemotePublication {
    std::shared_ptr<PublicationState> state;
    friend bool operator==(const RemotePublication&, const RemotePublication&) = default;
};

// Which local tracks one remote participant may subscribe to.
struct ParticipantTrackPermission {
    std::string participant_identity;
    bool allow_all = false;
    std::vector<std::string> allowed_track_sids;
    friend bool operator==(const ParticipantTrackPermission&, const ParticipantTrackPermission&) = default;
};

struct LocalParticipantState {
    std::string sid;
    std::string identity;
    std::string name;
    std::string metadata;
    std::map<std::string, LocalPublication> publications;  // by track sid
    // Who may subscribe to the local tracks: everybody, or the listed participants.
    bool all_participants_allowed = true;
    std::vector<ParticipantTrackPermission> track_permissions;
    // From the server's speaker and quality updates.
    bool speaking = false;
    float audio_level = 0;
    ConnectionQuality connection_quality = ConnectionQuality::Excellent;
    // The room's end-to-end encryption: announced with every publication.
    proto::EncryptionType encryption_type = proto::EncryptionType::None;
    // What the server's records say of the participant, converted.
    std::map<std::string, std::string> attributes;
    ParticipantKind kind = ParticipantKind::Standard;
    std::vector<proto::ParticipantKindDetail> kind_details;
    std::uint8_t participant_state = 0;
    proto::DisconnectReason disconnect_reason = proto::DisconnectReason::UnknownReason;
    std::int64_t joined_at_ms = 0;
    std::optional<proto::ParticipantPermission> permission;
    std::int32_t client_protocol = 0;
    std::vector<std::uint8_t> capabilities;
};

struct RemoteParticipantState {
    std::string sid;
    std::string identity;
    std::string name;
    std::string metadata;
    std::map<std::string, RemotePublication> publications;  // by track sid
    // From the last record: what an outgoing stream may use with this participant.
    std::int32_t client_protocol = 0;
    std::vector<std::uint8_t> capabilities;
    // The protocol's participant state: Joining 0, Joined 1, Active 2.
    std::uint8_t participant_state = 0;
    // From the server's speaker and quality updates.
    bool speaking = false;
    float audio_level = 0;
    ConnectionQuality connection_quality = ConnectionQuality::Excellent;
    // All its publications encrypted and no clear data received from it; what the data
    // said, once it said anything (clear data once is clear for good).
    bool is_encrypted = false;
    std::optional<bool> data_encrypted;
    // What the server's records say of the participant, converted.
    std::map<std::string, std::string> attributes;
    ParticipantKind kind = ParticipantKind::Standard;
    std::vector<proto::ParticipantKindDetail> kind_details;
    proto::DisconnectReason disconnect_reason = proto::DisconnectReason::UnknownReason;
    std::int64_t joined_at_ms = 0;
    std::optional<proto::ParticipantPermission> permission;
};

// The local participant: its state and the table of handlers it calls on its events.
struct LocalParticipant {
    std::shared_ptr<LocalParticipantState> state;
    std::shared_ptr<ParticipantHandlers> handlers;
    friend bool operator==(const LocalParticipant&, const LocalParticipant&) = default;
};

struct RemoteParticipant {
    std::shared_ptr<RemoteParticipantState> state;
    friend bool operator==(const RemoteParticipant&, const RemoteParticipant&) = default;
};

// A participant of either kind.
using Participant = std::variant<LocalParticipant, RemoteParticipant>;
// A publication of either kind.
using TrackPublication = std::variant<LocalPublication, RemotePublication>;

// A new local participant with an empty handler table.
LocalParticipant make_local_participant(std::string sid, std::string identity);

}  // namespace oru::room::room

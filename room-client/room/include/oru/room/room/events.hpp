#pragma once

// The room's events to the application and the dispatcher that fans them out to
// every subscriber.

#include "oru/base/channel.hpp"
#include "oru/room/room/handlers.hpp"
#include "oru/room/data_track/remote.hpp"
#include "oru/room/rpc/room_data.hpp"
#include "oru/webrtc_binding/frame_cryptor.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace oru::room::room {

// Both data channels' buffered-amount-low threshold from the connect on (2 MiB).
inline constexpr std::uint64_t initial_buffered_amount_low_threshold = 2097152;

// What the room knows of its own record, as its events carry it.
struct RoomInfo {
    std::optional<std::string> sid;  // "RM_…" once the server named it
    std::string name;
    std::string metadata;
    std::uint64_t lossy_buffered_amount_low_threshold = 0;
    std::uint64_t reliable_buffered_amount_low_threshold = 0;
    std::int64_t creation_time = 0;  // milliseconds since the Unix epoch
    std::uint32_t empty_timeout = 0;
    std::uint32_t departure_timeout = 0;
    std::uint32_t max_participants = 0;
    std::uint32_t num_publishers = 0;
    std::uint32_t num_participants = 0;
    bool active_recording = false;
    ConnectionState connection_state = ConnectionState::Disconnected;
    friend bool operator==(const RoomInfo&, const RoomInfo&) = default;
};

namespace room_event {
struct ParticipantConnected {
    RemoteParticipant participant;
};
struct ParticipantActive {
    RemoteParticipant participant;
};
struct LocalTrackSubscribed {
    LocalTrack track;
};
struct RoomMetadataChanged {
    std::string old_metadata;
    std::string metadata;
};
// The active speakers, the quietest first.
struct ActiveSpeakersChanged {
    std::vector<Participant> speakers;
};
struct ConnectionQualityChanged {
    Participant participant;
    ConnectionQuality quality = ConnectionQuality::Excellent;
};
struct DataChannelBufferedAmountLowThresholdChanged {
    bool reliable = true;
    std::uint64_t threshold = 0;
};
struct RoomUpdated {
    RoomInfo room;
};
// The server moved this participant to another room; raised once the move is applied.
struct RoomMoved {
    RoomInfo room;
};
// The local and known remote participants a batch of records named, in record order.
struct ParticipantsUpdated {
    std::vector<Participant> participants;
};
struct ParticipantDisconnected {
    RemoteParticipant participant;
};
struct LocalTrackPublished {
    LocalPublication publication;
    LocalTrack track;
    LocalParticipant participant;
};
struct LocalTrackUnpublished {
    LocalPublication publication;
    LocalParticipant participant;
};
struct LocalTrackRepublished {
    std::string previous_sid;
    LocalPublication publication;
    LocalTrack track;
    LocalParticipant participant;
};
struct TrackSubscribed {
    RemoteTrack track;
    RemotePublication publication;
    RemoteParticipant participant;
};
struct TrackUnsubscribed {
    RemoteTrack track;
    RemotePublication publication;
    RemoteParticipant participant;
};
// A participant's encryption status changed: true while all its tracks and the data
// it sent are encrypted.
struct ParticipantEncryptionStatusChanged {
    Participant participant;
    bool is_encrypted = false;
};
// What a frame cryptor reported for a participant the room knows.
struct E2eeStateChanged {
    Participant participant;
    webrtc_binding::FrameCryptionState state = webrtc_binding::FrameCryptionState::New;
};
// Why a remote track could not be subscribed: its publication never came. Carries the
// track's sid.
struct TrackSubscriptionError {
    std::string track_sid;
};
// The room gave up on a remote track that arrived without its publication.
struct TrackSubscriptionFailed {
    RemoteParticipant participant;
    std::string track_sid;
    TrackSubscriptionError error;
};
struct TrackPublished {
    RemotePublication publication;
    RemoteParticipant participant;
};
struct TrackUnpublished {
    RemotePublication publication;
    RemoteParticipant participant;
};
struct TrackMuted {
    Participant participant;
    TrackPublication publication;
};
struct TrackUnmuted {
    Participant participant;
    TrackPublication publication;
};
struct ParticipantMetadataChanged {
    Participant participant;
    std::string old_metadata;
    std::string metadata;
};
struct ParticipantNameChanged {
    Participant participant;
    std::string old_name;
    std::string name;
};
struct ParticipantAttributesChanged {
    Participant participant;
    AttributeMap changed_attributes;
};
struct ParticipantPermissionChanged {
    Participant participant;
    std::optional<proto::ParticipantPermission> permission;
};
struct DataReceived {
    std::shared_ptr<const std::vector<std::uint8_t>> payload;
    std::optional<std::string> topic;
    bool reliable = true;
    std::optional<RemoteParticipant> participant;
};
// A transcription of a participant's track; the participant and publication when known.
struct TranscriptionReceived {
    std::optional<Participant> participant;
    std::optional<TrackPublication> publication;
    std::vector<proto::TranscriptionSegment> segments;
};
// A telephone participant's DTMF digit.
struct SipDtmfReceived {
    std::uint32_t code = 0;
    std::optional<std::string> digit;
    std::optional<RemoteParticipant> participant;
};
struct ChatMessageReceived {
    proto::ChatMessage message;
    std::optional<RemoteParticipant> participant;
};
// Streams of topics other than the two RPC topics. The reader sits in a cell shared
// by every subscriber's copy: the first to take it reads the stream.
struct IncomingByteStream {
    std::shared_ptr<rpc::TakeOnce<data_stream::ByteStreamReader>> reader;
    std::string topic;
    std::string participant_identity;
};
struct IncomingTextStream {
    std::shared_ptr<rpc::TakeOnce<data_stream::TextStreamReader>> reader;
    std::string topic;
    std::string participant_identity;
};
struct StreamHeaderReceived {
    data_stream::Header header;
    std::string participant_identity;
    // Counts the copy of the header against the bound of what incoming streams hold,
    // until the application lets the event go.
    std::shared_ptr<data_stream::StreamCharge> held;
};
struct DataStreamChunkReceived {
    proto::Chunk chunk;
    std::string participant_identity;
    // Counts the copy of the chunk against the bound of what incoming streams hold,
    // until the application lets the event go.
    std::shared_ptr<data_stream::StreamCharge> held;
};
struct DataStreamTrailerReceived {
    proto::Trailer trailer;
    std::string participant_identity;
    std::shared_ptr<data_stream::StreamCharge> held;  // as a chunk's
};
// A data track another participant published, and one that went away (its sid).
struct RemoteDataTrackPublished {
    data_track::RemoteDataTrack track;
};
struct RemoteDataTrackUnpublished {
    std::string sid;
};
struct ConnectionStateChanged {
    ConnectionState state = ConnectionState::Disconnected;
};
struct Connected {
    std::vector<std::pair<RemoteParticipant, std::vector<RemotePublication>>> participants_with_tracks;
};
struct Disconnected {
    proto::DisconnectReason reason = proto::DisconnectReason::UnknownReason;
};
struct Reconnecting {};
struct Reconnected {};
struct TokenRefreshed {
    std::string token;
};
// A position of the event list whose variant the room does not raise yet; it keeps
// the positions of the variants that exist at their place in the list.
template <std::size_t N>
struct Unassigned {};
}  // namespace room_event

namespace ev = room_event;

// Told by variant index (the program may match on it).
using RoomEvent =
    std::variant<ev::ParticipantConnected, ev::ParticipantActive, ev::ParticipantDisconnected, ev::LocalTrackPublished,
                 ev::LocalTrackUnpublished, ev::LocalTrackRepublished, ev::LocalTrackSubscribed, ev::TrackSubscribed,
                 ev::TrackUnsubscribed, ev::TrackSubscriptionFailed, ev::TrackPublished, ev::TrackUnpublished,
                 ev::TrackMuted, ev::TrackUnmuted, ev::RoomMetadataChanged, ev::ParticipantMetadataChanged,
                 ev::ParticipantNameChanged, ev::ParticipantAttributesChanged, ev::ParticipantEncryptionStatusChanged,
                 ev::ParticipantPermissionChanged, ev::ActiveSpeakersChanged, ev::ConnectionQualityChanged,
                 ev::DataReceived, ev::TranscriptionReceived, ev::SipDtmfReceived, ev::ChatMessageReceived,
                 ev::IncomingByteStream, ev::IncomingTextStream, ev::StreamHeaderReceived, ev::DataStreamChunkReceived,
                 ev::DataStreamTrailerReceived, ev::E2eeStateChanged, ev::ConnectionStateChanged, ev::Connected,
                 ev::Disconnected, ev::Reconnecting, ev::Reconnected, ev::DataChannelBufferedAmountLowThresholdChanged,
                 ev::RoomUpdated, ev::RoomMoved, ev::ParticipantsUpdated, ev::TokenRefreshed,
                 ev::RemoteDataTrackPublished, ev::RemoteDataTrackUnpublished>;

// The event's name in the event list ("TrackSubscribed"); "Unassigned" for the others.
std::string_view room_event_name(const RoomEvent& event);

// The room's fan-out: one unbounded channel per subscriber, in subscription order.
class EventDispatcher {
public:
    friend base::ChannelReceiver<RoomEvent> event_dispatcher_register(EventDispatcher& dispatcher);
    friend void room_dispatch_event(EventDispatcher& dispatcher, const RoomEvent& event);
    friend void event_dispatcher_close(EventDispatcher& dispatcher);

private:
    std::mutex mutex_;
    std::vector<base::ChannelSender<RoomEvent>> senders_;
    bool closed_ = false;
};

// A new subscriber: receives every event dispatched from now on; once the dispatcher
// is closed, a stream that has ended already.
base::ChannelReceiver<RoomEvent> event_dispatcher_register(EventDispatcher& dispatcher);

// Sends a copy of `event` to every subscriber in subscription order and forgets the
// subscribers whose receiving end is gone.
void room_dispatch_event(EventDispatcher& dispatcher, const RoomEvent& event);

// Ends every subscriber's stream: each yields what is queued, then its end. Later
// events reach nobody.
void event_dispatcher_close(EventDispatcher& dispatcher);

// Installs on the local participant the six handlers that turn its events into room
// events (slots 0, 1, 2, 4, 3 and 6; none in slot 5). Each holds the dispatcher.
void install_local_participant_relays(const LocalParticipant& participant,
                                      const std::shared_ptr<EventDispatcher>& dispatcher);

}  // namespace oru::room::room

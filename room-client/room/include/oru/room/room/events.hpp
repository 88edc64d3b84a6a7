#pragma once

// The room's events to the application and the dispatcher that fans them out to
// every subscriber.

#include "oru/base/channel.hpp"
#include "oru/room/room/handlers.hpp"
#include "oru/room/data_track/remote.hpp"
#include "oru/room/rpc/room_data.hpp"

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

namespace room_event {
struct ParticipantConnected {
    RemoteParticipant participant;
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
};
struct DataStreamChunkReceived {
    proto::Chunk chunk;
    std::string participant_identity;
};
struct DataStreamTrailerReceived {
    proto::Trailer trailer;
    std::string participant_identity;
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
    std::variant<ev::ParticipantConnected, ev::Unassigned<1>, ev::ParticipantDisconnected, ev::LocalTrackPublished,
                 ev::LocalTrackUnpublished, ev::LocalTrackRepublished, ev::Unassigned<6>, ev::TrackSubscribed,
                 ev::TrackUnsubscribed, ev::Unassigned<9>, ev::TrackPublished, ev::TrackUnpublished, ev::TrackMuted,
                 ev::TrackUnmuted, ev::Unassigned<14>, ev::ParticipantMetadataChanged, ev::ParticipantNameChanged,
                 ev::ParticipantAttributesChanged, ev::Unassigned<18>, ev::ParticipantPermissionChanged,
                 ev::Unassigned<20>, ev::Unassigned<21>, ev::DataReceived, ev::Unassigned<23>, ev::Unassigned<24>,
                 ev::Unassigned<25>, ev::IncomingByteStream, ev::IncomingTextStream, ev::StreamHeaderReceived,
                 ev::DataStreamChunkReceived, ev::DataStreamTrailerReceived, ev::Unassigned<31>,
                 ev::ConnectionStateChanged, ev::Connected, ev::Disconnected, ev::Reconnecting, ev::Reconnected,
                 ev::Unassigned<37>, ev::Unassigned<38>, ev::Unassigned<39>, ev::Unassigned<40>, ev::TokenRefreshed,
                 ev::RemoteDataTrackPublished, ev::RemoteDataTrackUnpublished>;

// The event's name in the event list ("TrackSubscribed"); "Unassigned" for the others.
std::string_view room_event_name(const RoomEvent& event);

// The room's fan-out: one unbounded channel per subscriber, in subscription order.
class EventDispatcher {
public:
    friend base::ChannelReceiver<RoomEvent> event_dispatcher_register(EventDispatcher& dispatcher);
    friend void room_dispatch_event(EventDispatcher& dispatcher, const RoomEvent& event);

private:
    std::mutex mutex_;
    std::vector<base::ChannelSender<RoomEvent>> senders_;
};

// A new subscriber: receives every event dispatched from now on.
base::ChannelReceiver<RoomEvent> event_dispatcher_register(EventDispatcher& dispatcher);

// Sends a copy of `event` to every subscriber in subscription order and forgets the
// subscribers whose receiving end is gone.
void room_dispatch_event(EventDispatcher& dispatcher, const RoomEvent& event);

// Installs on the local participant the six handlers that turn its events into room
// events (slots 0, 1, 2, 4, 3 and 6; none in slot 5). Each holds the dispatcher.
void install_local_participant_relays(const LocalParticipant& participant,
                                      const std::shared_ptr<EventDispatcher>& dispatcher);

}  // namespace oru::room::room

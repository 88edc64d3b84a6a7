/*
 * Fans room events out to registered listeners and gives events their names. Registering puts the
 * sending end of a new channel into the dispatcher's list; a dispatch sends the event to each
 * sender in that list, and a close empties the list for good. The list and the closed flag are
 * shared state, touched under the dispatcher's mutex. Handlers installed on the local participant
 * feed the same path: a handler's arguments become one event, which is then dispatched on the
 * thread that called the handler.
 */
#include "oru/room/room/events.hpp"

#include <algorithm>

namespace oru::room::room {

namespace ev = room_event;

// These pin the variant index of the listed alternatives, so that adding, removing or moving a
// type ahead of them stops the build. A new type put in at index 10, say, pushes TrackMuted from
// 12 to 13, and the checks for 12 and 13 both fail. Alternatives not listed are not pinned: the
// types at 10 and 11 could trade places and still compile.
static_assert(std::is_same_v<std::variant_alternative_t<9, RoomEvent>, ev::TrackSubscriptionFailed>);
static_assert(std::is_same_v<std::variant_alternative_t<12, RoomEvent>, ev::TrackMuted>);
static_assert(std::is_same_v<std::variant_alternative_t<13, RoomEvent>, ev::TrackUnmuted>);
static_assert(std::is_same_v<std::variant_alternative_t<15, RoomEvent>, ev::ParticipantMetadataChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<16, RoomEvent>, ev::ParticipantNameChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<17, RoomEvent>, ev::ParticipantAttributesChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<18, RoomEvent>, ev::ParticipantEncryptionStatusChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<31, RoomEvent>, ev::E2eeStateChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<19, RoomEvent>, ev::ParticipantPermissionChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<26, RoomEvent>, ev::IncomingByteStream>);
static_assert(std::is_same_v<std::variant_alternative_t<30, RoomEvent>, ev::DataStreamTrailerReceived>);
static_assert(std::is_same_v<std::variant_alternative_t<32, RoomEvent>, ev::ConnectionStateChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<42, RoomEvent>, ev::RemoteDataTrackPublished>);
static_assert(std::is_same_v<std::variant_alternative_t<43, RoomEvent>, ev::RemoteDataTrackUnpublished>);

// The receiver gets the events dispatched after this call; earlier ones are not replayed. On a
// closed dispatcher the new sender is not stored and dies on return, so the caller gets a stream
// that has already ended instead of one that waits forever.
base::ChannelReceiver<RoomEvent> event_dispatcher_register(EventDispatcher& dispatcher) {
    auto [sender, receiver] = base::make_channel<RoomEvent>();
    std::lock_guard lock(dispatcher.mutex_);
    // Tested under the lock that the close takes to set the flag. A sender added after the close
    // had emptied the list would stay there, and its stream would not end.
    if (!dispatcher.closed_) dispatcher.senders_.push_back(std::move(sender));
    // The move is written out because a structured binding is not moved implicitly on return.
    return std::move(receiver);
}

// Closing twice does no harm: the second call swaps out an empty list. A dispatch after the close
// finds no senders and does nothing.
void event_dispatcher_close(EventDispatcher& dispatcher) {
    std::vector<base::ChannelSender<RoomEvent>> senders;
    {
        // The flag and the swap belong to one locked step, so a registration falls either before
        // it, and its sender is swapped out here, or after it, and sees the flag.
        std::lock_guard lock(dispatcher.mutex_);
        dispatcher.closed_ = true;
        senders.swap(dispatcher.senders_);
    }
    // The senders go here, outside the lock: each stream ends after its queued events.
}

// The lock is held over the whole round of sends, so concurrent dispatches run one after the other
// and listeners registered for both events get them in the same order.
void room_dispatch_event(EventDispatcher& dispatcher, const RoomEvent& event) {
    std::lock_guard lock(dispatcher.mutex_);
    // The predicate does the sending: erase_if calls it once for each sender, and a failed send
    // marks that sender for removal. With three senders of which the second fails, the first and
    // third still get the event and the list shrinks to two, in their old order.
    std::erase_if(dispatcher.senders_,
                  [&](const base::ChannelSender<RoomEvent>& sender) { return !sender.send(event).has_value(); });
}

namespace {

// Each relay owns one reference to the dispatcher and builds its event from the
// arguments, moved in unchanged.
template <class Event>
auto relay(const std::shared_ptr<EventDispatcher>& dispatcher) {
    // Arguments are taken by value so that they can be moved into the event. They fill its fields
    // by position, so a handler's argument order must match the field order; two neighbouring
    // fields of one type would swap without a compile error.
    return [dispatcher](auto... args) {
        const RoomEvent event{Event{std::move(args)...}};
        room_dispatch_event(*dispatcher, event);
    };
}

}  // namespace

// Each closure made here holds its own reference, so a handler that runs late still has a live
// dispatcher; once that is closed, the event simply reaches nobody.
void install_local_participant_relays(const LocalParticipant& participant,
                                      const std::shared_ptr<EventDispatcher>& dispatcher) {
    // The event type must fit its setter by hand: the closures are generic, so a wrong type with
    // matching fields would compile and report the wrong event.
    set_track_muted_handler(participant, relay<ev::TrackMuted>(dispatcher));
    set_track_unmuted_handler(participant, relay<ev::TrackUnmuted>(dispatcher));
    set_metadata_changed_handler(participant, relay<ev::ParticipantMetadataChanged>(dispatcher));
    set_name_changed_handler(participant, relay<ev::ParticipantNameChanged>(dispatcher));
    set_attributes_changed_handler(participant, relay<ev::ParticipantAttributesChanged>(dispatcher));
    set_permission_changed_handler(participant, relay<ev::ParticipantPermissionChanged>(dispatcher));
}

}  // namespace oru::room::room

namespace oru::room::room {

// The view points at a string literal, so it stays valid after the event is gone.
std::string_view room_event_name(const RoomEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string_view {
            using E = std::decay_t<decltype(e)>;
            // The branch is chosen at compile time by exact type, so neither the order of the
            // branches nor the variant index matters. An alternative without a branch still
            // compiles and is named "Unassigned", so a new event type needs its own branch here.
            if constexpr (std::is_same_v<E, ev::ParticipantConnected>)
                return "ParticipantConnected";
            else if constexpr (std::is_same_v<E, ev::ParticipantActive>)
                return "ParticipantActive";
            else if constexpr (std::is_same_v<E, ev::ParticipantDisconnected>)
                return "ParticipantDisconnected";
            else if constexpr (std::is_same_v<E, ev::LocalTrackSubscribed>)
                return "LocalTrackSubscribed";
            else if constexpr (std::is_same_v<E, ev::RoomMetadataChanged>)
                return "RoomMetadataChanged";
            else if constexpr (std::is_same_v<E, ev::ActiveSpeakersChanged>)
                return "ActiveSpeakersChanged";
            else if constexpr (std::is_same_v<E, ev::ConnectionQualityChanged>)
                return "ConnectionQualityChanged";
            else if constexpr (std::is_same_v<E, ev::DataChannelBufferedAmountLowThresholdChanged>)
                return "DataChannelBufferedAmountLowThresholdChanged";
            else if constexpr (std::is_same_v<E, ev::RoomUpdated>)
                return "RoomUpdated";
            else if constexpr (std::is_same_v<E, ev::RoomMoved>)
                return "RoomMoved";
            else if constexpr (std::is_same_v<E, ev::ParticipantsUpdated>)
                return "ParticipantsUpdated";
            else if constexpr (std::is_same_v<E, ev::LocalTrackPublished>)
                return "LocalTrackPublished";
            else if constexpr (std::is_same_v<E, ev::LocalTrackUnpublished>)
                return "LocalTrackUnpublished";
            else if constexpr (std::is_same_v<E, ev::LocalTrackRepublished>)
                return "LocalTrackRepublished";
            else if constexpr (std::is_same_v<E, ev::TrackSubscribed>)
                return "TrackSubscribed";
            else if constexpr (std::is_same_v<E, ev::TrackUnsubscribed>)
                return "TrackUnsubscribed";
            else if constexpr (std::is_same_v<E, ev::TrackSubscriptionFailed>)
                return "TrackSubscriptionFailed";
            else if constexpr (std::is_same_v<E, ev::TrackPublished>)
                return "TrackPublished";
            else if constexpr (std::is_same_v<E, ev::TrackUnpublished>)
                return "TrackUnpublished";
            else if constexpr (std::is_same_v<E, ev::TrackMuted>)
                return "TrackMuted";
            else if constexpr (std::is_same_v<E, ev::TrackUnmuted>)
                return "TrackUnmuted";
            else if constexpr (std::is_same_v<E, ev::ParticipantMetadataChanged>)
                return "ParticipantMetadataChanged";
            else if constexpr (std::is_same_v<E, ev::ParticipantNameChanged>)
                return "ParticipantNameChanged";
            else if constexpr (std::is_same_v<E, ev::ParticipantAttributesChanged>)
                return "ParticipantAttributesChanged";
            else if constexpr (std::is_same_v<E, ev::ParticipantPermissionChanged>)
                return "ParticipantPermissionChanged";
            else if constexpr (std::is_same_v<E, ev::DataReceived>)
                return "DataReceived";
            else if constexpr (std::is_same_v<E, ev::TranscriptionReceived>)
                return "TranscriptionReceived";
            else if constexpr (std::is_same_v<E, ev::SipDtmfReceived>)
                return "SipDtmfReceived";
            else if constexpr (std::is_same_v<E, ev::ChatMessageReceived>)
                return "ChatMessageReceived";
            else if constexpr (std::is_same_v<E, ev::IncomingByteStream>)
                return "IncomingByteStream";
            else if constexpr (std::is_same_v<E, ev::IncomingTextStream>)
                return "IncomingTextStream";
            else if constexpr (std::is_same_v<E, ev::StreamHeaderReceived>)
                return "StreamHeaderReceived";
            else if constexpr (std::is_same_v<E, ev::DataStreamChunkReceived>)
                return "DataStreamChunkReceived";
            else if constexpr (std::is_same_v<E, ev::DataStreamTrailerReceived>)
                return "DataStreamTrailerReceived";
            else if constexpr (std::is_same_v<E, ev::E2eeStateChanged>)
                return "E2eeStateChanged";
            else if constexpr (std::is_same_v<E, ev::ParticipantEncryptionStatusChanged>)
                return "ParticipantEncryptionStatusChanged";
            else if constexpr (std::is_same_v<E, ev::ConnectionStateChanged>)
                return "ConnectionStateChanged";
            else if constexpr (std::is_same_v<E, ev::Connected>)
                return "Connected";
            else if constexpr (std::is_same_v<E, ev::Disconnected>)
                return "Disconnected";
            else if constexpr (std::is_same_v<E, ev::Reconnecting>)
                return "Reconnecting";
            else if constexpr (std::is_same_v<E, ev::Reconnected>)
                return "Reconnected";
            else if constexpr (std::is_same_v<E, ev::TokenRefreshed>)
                return "TokenRefreshed";
            else if constexpr (std::is_same_v<E, ev::RemoteDataTrackPublished>)
                return "RemoteDataTrackPublished";
            else if constexpr (std::is_same_v<E, ev::RemoteDataTrackUnpublished>)
                return "RemoteDataTrackUnpublished";
            else
                return "Unassigned";
        },
        event);
}

}  // namespace oru::room::room

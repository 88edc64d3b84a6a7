#include "oru/room/room/events.hpp"

#include <algorithm>

namespace oru::room::room {

namespace ev = room_event;

static_assert(std::is_same_v<std::variant_alternative_t<12, RoomEvent>, ev::TrackMuted>);
static_assert(std::is_same_v<std::variant_alternative_t<13, RoomEvent>, ev::TrackUnmuted>);
static_assert(std::is_same_v<std::variant_alternative_t<15, RoomEvent>, ev::ParticipantMetadataChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<16, RoomEvent>, ev::ParticipantNameChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<17, RoomEvent>, ev::ParticipantAttributesChanged>);
static_assert(std::is_same_v<std::variant_alternative_t<19, RoomEvent>, ev::ParticipantPermissionChanged>);

base::ChannelReceiver<RoomEvent> event_dispatcher_register(EventDispatcher& dispatcher) {
    auto [sender, receiver] = base::make_channel<RoomEvent>();
    std::lock_guard lock(dispatcher.mutex_);
    dispatcher.senders_.push_back(std::move(sender));
    return std::move(receiver);
}

void room_dispatch_event(EventDispatcher& dispatcher, const RoomEvent& event) {
    std::lock_guard lock(dispatcher.mutex_);
    std::erase_if(dispatcher.senders_, [&](const base::ChannelSender<RoomEvent>& sender) {
        return !sender.send(event).has_value();
    });
}

namespace {

// Each relay owns one reference to the dispatcher and builds its event from the
// arguments, moved in unchanged.
template <class Event>
auto relay(const std::shared_ptr<EventDispatcher>& dispatcher) {
    return [dispatcher](auto... args) {
        const RoomEvent event{Event{std::move(args)...}};
        room_dispatch_event(*dispatcher, event);
    };
}

}  // namespace

void install_local_participant_relays(const LocalParticipant& participant,
                                      const std::shared_ptr<EventDispatcher>& dispatcher) {
    set_track_muted_handler(participant, relay<ev::TrackMuted>(dispatcher));
    set_track_unmuted_handler(participant, relay<ev::TrackUnmuted>(dispatcher));
    set_metadata_changed_handler(participant, relay<ev::ParticipantMetadataChanged>(dispatcher));
    set_name_changed_handler(participant, relay<ev::ParticipantNameChanged>(dispatcher));
    set_attributes_changed_handler(participant, relay<ev::ParticipantAttributesChanged>(dispatcher));
    set_permission_changed_handler(participant, relay<ev::ParticipantPermissionChanged>(dispatcher));
}

}  // namespace oru::room::room

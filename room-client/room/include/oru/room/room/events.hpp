#pragma once

// The room's events to the application and the dispatcher that fans them out to
// every subscriber.

#include "oru/base/channel.hpp"
#include "oru/room/room/handlers.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace oru::room::room {

namespace room_event {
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
// A position of the event list whose variant the room does not raise yet; it keeps
// the positions of the variants that exist at their place in the list.
template <std::size_t N>
struct Unassigned {};
}  // namespace room_event

// Told by variant index: 12 TrackMuted, 13 TrackUnmuted, 15 ParticipantMetadataChanged,
// 16 ParticipantNameChanged, 17 ParticipantAttributesChanged, 19 ParticipantPermissionChanged.
using RoomEvent = std::variant<
    room_event::Unassigned<0>, room_event::Unassigned<1>, room_event::Unassigned<2>, room_event::Unassigned<3>,
    room_event::Unassigned<4>, room_event::Unassigned<5>, room_event::Unassigned<6>, room_event::Unassigned<7>,
    room_event::Unassigned<8>, room_event::Unassigned<9>, room_event::Unassigned<10>, room_event::Unassigned<11>,
    room_event::TrackMuted, room_event::TrackUnmuted, room_event::Unassigned<14>, room_event::ParticipantMetadataChanged,
    room_event::ParticipantNameChanged, room_event::ParticipantAttributesChanged, room_event::Unassigned<18>,
    room_event::ParticipantPermissionChanged>;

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

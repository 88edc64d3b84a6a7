#pragma once

// The local participant's handler table: one slot per kind of participant event.
// Each slot has its own lock, held while its handler runs and while it is replaced,
// so a replaced handler is never released while it is still running.

#include "oru/room/proto/signal.hpp"
#include "oru/room/room/participant.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace oru::room::room {

template <class... Args>
class HandlerSlot {
public:
    using Handler = std::move_only_function<void(Args...)>;

    // Stores `handler`, releasing the one that was there.
    void set(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_.reset();
        handler_.emplace(std::move(handler));
    }

    // Calls the handler with the event's arguments; does nothing when the slot is empty.
    void call(Args... args) {
        std::lock_guard lock(mutex_);
        if (handler_ && *handler_) (*handler_)(std::move(args)...);
    }

private:
    std::mutex mutex_;
    std::optional<Handler> handler_;
};

using AttributeMap = std::map<std::string, std::string>;

// Slots 0 to 6, in this order.
struct ParticipantHandlers {
    HandlerSlot<Participant, TrackPublication> track_muted;
    HandlerSlot<Participant, TrackPublication> track_unmuted;
    HandlerSlot<Participant, std::string, std::string> metadata_changed;  // old, new
    HandlerSlot<Participant, AttributeMap> attributes_changed;            // the changed attributes
    HandlerSlot<Participant, std::string, std::string> name_changed;      // old, new
    HandlerSlot<Participant, bool> encryption_status_changed;
    HandlerSlot<Participant, std::optional<proto::ParticipantPermission>> permission_changed;
};

// Set handler of each slot.
void set_track_muted_handler(const LocalParticipant& participant,
                             HandlerSlot<Participant, TrackPublication>::Handler handler);
void set_track_unmuted_handler(const LocalParticipant& participant,
                               HandlerSlot<Participant, TrackPublication>::Handler handler);
void set_metadata_changed_handler(const LocalParticipant& participant,
                                  HandlerSlot<Participant, std::string, std::string>::Handler handler);
void set_attributes_changed_handler(const LocalParticipant& participant,
                                    HandlerSlot<Participant, AttributeMap>::Handler handler);
void set_name_changed_handler(const LocalParticipant& participant,
                              HandlerSlot<Participant, std::string, std::string>::Handler handler);
void set_encryption_status_changed_handler(const LocalParticipant& participant,
                                           HandlerSlot<Participant, bool>::Handler handler);
void set_permission_changed_handler(
    const LocalParticipant& participant,
    HandlerSlot<Participant, std::optional<proto::ParticipantPermission>>::Handler handler);

}  // namespace oru::room::room

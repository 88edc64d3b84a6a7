#pragma once

// The local participant's handler table: one slot per kind of participant event, and
// the two mute handlers of a publication. Each slot has its own lock, held while its
// handler runs and while it is replaced, so a replaced handler is never released while
// it is still running.
//
// A mute travels track → publication → participant → room, each layer holding its
// slot's lock only while it calls the next: the track's listener (installed by
// `set_publication_track`) calls the publication's handler, which the participant
// installed (`participant_add_publication`); for a local publication that handler
// starts the request that tells the server, then calls the participant's slot, whose
// handler the room made raise the room's event.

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
        call_after([] {}, std::move(args)...);
    }
    // The same, with `before` run first under the slot's lock, and only when a handler
    // is set.
    template <class Before>
    void call_after(Before&& before, Args... args) {
        std::lock_guard lock(mutex_);
        if (!handler_ || !*handler_) return;
        before();
        (*handler_)(std::move(args)...);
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

// A publication's mute reports: its `muted` and `unmuted` handlers.
struct PublicationCallbacks {
    HandlerSlot<TrackPublication> muted;
    HandlerSlot<TrackPublication> unmuted;
};

// The listeners a publication puts on its attached track: each passes the track's
// mute (or unmute) on to the publication's handler of the same name, with the
// publication; the track itself is not passed on. They hold the publication weakly, so
// a publication and its track do not keep each other alive.
LocalTrackMute::Listener track_muted_forwarder(const LocalPublication& publication);
LocalTrackMute::Listener track_unmuted_forwarder(const LocalPublication& publication);

// Attaches a track to a publication, or detaches with none: the track held before gets
// listeners that do nothing, so it no longer reports here; the publication takes the
// new track's sid, and the track the two forwarders. With `reported`, the muted flag
// the server was last told of the track: a track whose flag differs by now reports the
// change through the new forwarders at once, under whatever the caller holds. The
// caller holds whatever guards the publication's fields.
void set_publication_track(const LocalPublication& publication, std::optional<LocalTrack> track,
                           std::optional<bool> reported = std::nullopt);

// How a participant tells the server of a local publication's mute: it starts the
// request and does not wait for it.
using MuteRequest = std::function<void(std::string sid, bool muted)>;

// Installs the publication's two mute handlers for the participant: each starts
// `request` for the publication, then calls the participant's `track_muted` (or
// `track_unmuted`) slot; with that slot empty, neither happens.
void publication_set_mute_handlers(const LocalParticipant& participant, const LocalPublication& publication,
                                   MuteRequest request);

// Enters a publication in the local participant's map by its sid and installs its two
// mute handlers (`publication_set_mute_handlers`). The caller holds whatever guards
// the participant's map.
void participant_add_publication(const LocalParticipant& participant, const LocalPublication& publication,
                                 MuteRequest request);
// Takes the publication of that sid out of the map; its mute handlers are cleared.
std::optional<LocalPublication> participant_remove_publication(const LocalParticipant& participant,
                                                               const std::string& sid);

// The server's mute request for a local publication: its attached track (read by the
// caller under the publication's guard) is muted or unmuted, its listeners reporting
// only a change, and the publication's handler is called once more whether or not
// anything changed, so the server always hears back.
void local_publication_set_muted(const LocalPublication& publication, const std::optional<LocalTrack>& track,
                                 bool muted);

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

#pragma once

// Participants and track publications as the room's events carry them: shared
// handles, so copying an event adds a reference instead of copying the participant.

#include <memory>
#include <string>
#include <variant>

namespace oru::room::room {

struct ParticipantHandlers;

struct LocalParticipantState {
    std::string sid;
    std::string identity;
};

struct RemoteParticipantState {
    std::string sid;
    std::string identity;
};

struct PublicationState {
    std::string sid;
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

struct LocalPublication {
    std::shared_ptr<PublicationState> state;
    friend bool operator==(const LocalPublication&, const LocalPublication&) = default;
};

struct RemotePublication {
    std::shared_ptr<PublicationState> state;
    friend bool operator==(const RemotePublication&, const RemotePublication&) = default;
};

// A participant of either kind.
using Participant = std::variant<LocalParticipant, RemoteParticipant>;
// A publication of either kind.
using TrackPublication = std::variant<LocalPublication, RemotePublication>;

// A new local participant with an empty handler table.
LocalParticipant make_local_participant(std::string sid, std::string identity);

}  // namespace oru::room::room

#pragma once

// The lifecycle of one signalling connection: which stream, if any, is the confirmed
// transport. One synchronous step function; a refused input is handed back.

#include "oru/room/signal_client/stream.hpp"

#include <optional>
#include <string>
#include <variant>

namespace oru::room::signal_client {

struct SignalLifecycleState {
    enum class Kind { Connecting, Connected, Reconnecting, Offline, Disconnecting, Closed };
    Kind kind = Kind::Connecting;
    // Connected: the confirmed stream; Reconnecting: the new, unconfirmed one if any.
    std::optional<SignalStream> stream;

    // "Connected(SignalStream)", "Reconnecting(None)", "Reconnecting(Some(SignalStream))", "Offline", ...
    std::string debug() const;
};

struct SignalLifecycleInput {
    enum class Kind {
        ConnectComplete,
        ConnectFailed,
        Reconnect,
        ReconnectComplete,
        ReconnectFailed,
        Reconnected,
        TransportFailed,
        Close,
        CloseComplete
    };
    Kind kind;
    std::optional<SignalStream> stream;  // ConnectComplete and ReconnectComplete

    std::string debug() const;
};

struct LifecycleAccepted {
    std::optional<SignalStream> handed_back;
};
struct LifecycleRefused {
    SignalLifecycleInput input;
};
using LifecycleOutcome = std::variant<LifecycleAccepted, LifecycleRefused>;

// Applies one input (the caller holds the state lock for writing). A refused input
// leaves the state as it was, is logged at debug level and handed back.
LifecycleOutcome signal_lifecycle_step(SignalLifecycleState& state, SignalLifecycleInput input);

inline bool accepted(const LifecycleOutcome& outcome) { return outcome.index() == 0; }
// The stream an accepted step handed back, if any.
std::optional<SignalStream> handed_back(LifecycleOutcome& outcome);

}  // namespace oru::room::signal_client

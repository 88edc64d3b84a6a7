/*
 * Decides which inputs move the signalling connection from one state to another, and who owns the
 * stream afterwards. A step changes the state in place: an accepted input gives back the stream
 * that the state no longer keeps, a refused one gives back the input itself, so a stream is never
 * dropped silently. Nothing here locks, waits or closes a stream. signal_close, for one, makes its
 * steps with the state lock held for writing and closes the returned stream itself.
 */
#include "oru/room/signal_client/lifecycle.hpp"

#include "oru/base/log.hpp"

#include <fmt/format.h>

namespace oru::room::signal_client {

namespace {

using S = SignalLifecycleState::Kind;
using I = SignalLifecycleInput::Kind;

std::string_view state_name(S kind) {
    switch (kind) {
        case S::Connecting: return "Connecting";
        case S::Connected: return "Connected";
        case S::Reconnecting: return "Reconnecting";
        case S::Offline: return "Offline";
        case S::Disconnecting: return "Disconnecting";
        case S::Closed: return "Closed";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind lacks a name.
    return "?";
}

std::string_view input_name(I kind) {
    switch (kind) {
        case I::ConnectComplete: return "ConnectComplete";
        case I::ConnectFailed: return "ConnectFailed";
        case I::Reconnect: return "Reconnect";
        case I::ReconnectComplete: return "ReconnectComplete";
        case I::ReconnectFailed: return "ReconnectFailed";
        case I::Reconnected: return "Reconnected";
        case I::TransportFailed: return "TransportFailed";
        case I::Close: return "Close";
        case I::CloseComplete: return "CloseComplete";
    }
    return "?";
}

}  // namespace

std::string SignalLifecycleState::debug() const {
    switch (kind) {
        case S::Connected: return fmt::format("Connected({})", SignalStream::text_form);
        case S::Reconnecting:
            return stream ? fmt::format("Reconnecting(Some({}))", SignalStream::text_form) : "Reconnecting(None)";
        default: return std::string(state_name(kind));
    }
}

std::string SignalLifecycleInput::debug() const {
    if (kind == I::ConnectComplete || kind == I::ReconnectComplete)
        return fmt::format("{}({})", input_name(kind), SignalStream::text_form);
    return std::string(input_name(kind));
}

LifecycleOutcome signal_lifecycle_step(SignalLifecycleState& state, SignalLifecycleInput input) {
    // The old stream is moved out before `keep` takes its place, and goes to the caller, who has
    // to close it.
    auto to = [&](S next, std::optional<SignalStream> keep = std::nullopt) -> LifecycleOutcome {
        std::optional<SignalStream> old = std::move(state.stream);
        state.kind = next;
        state.stream = std::move(keep);
        return LifecycleAccepted{std::move(old)};
    };
    // Matters in Reconnecting, which has two phases: without a stream, and with the new one
    // already in place.
    const bool holds = state.stream.has_value();
    switch (state.kind) {
        case S::Connecting:
            if (input.kind == I::ConnectComplete && input.stream) return to(S::Connected, std::move(input.stream));
            if (input.kind == I::ConnectFailed) return to(S::Closed);
            break;
        case S::Connected:
            if (input.kind == I::Reconnect) return to(S::Reconnecting);
            if (input.kind == I::TransportFailed) return to(S::Offline);
            if (input.kind == I::Close) return to(S::Disconnecting);
            break;
        case S::Reconnecting:
            // The state stays Reconnecting but now holds the new stream; only Reconnected makes it
            // Connected. A second ReconnectComplete is refused, as a stream is already held.
            if (input.kind == I::ReconnectComplete && !holds && input.stream)
                return to(S::Reconnecting, std::move(input.stream));
            if (input.kind == I::ReconnectFailed) return to(S::Offline);
            if (input.kind == I::Reconnected && holds) {
                // Set directly, because to() would take the stream out of the state and hand it
                // back, while here it has to stay.
                state.kind = S::Connected;
                return LifecycleAccepted{};
            }
            // Without a stream there is none that could fail, so the input is ignored;
            // ReconnectFailed ends that phase.
            if (input.kind == I::TransportFailed && holds) return to(S::Offline);
            if (input.kind == I::Close) return to(S::Disconnecting);
            break;
        case S::Offline:
            if (input.kind == I::Reconnect) return to(S::Reconnecting);
            if (input.kind == I::Close) return to(S::Disconnecting);
            break;
        case S::Disconnecting:
            if (input.kind == I::CloseComplete) return to(S::Closed);
            break;
        case S::Closed:
            // Closed is not final, as a Reconnect leads out of it. A Close is refused here and in
            // Disconnecting.
            if (input.kind == I::Reconnect) return to(S::Reconnecting);
            break;
    }
    base::logger("signal_client")
        ->debug("ignoring signal lifecycle input {} in state {}", input.debug(), state.debug());
    // The state is untouched, and a stream that came with the input returns inside it. The log
    // line has to come before this move.
    return LifecycleRefused{std::move(input)};
}

// Moves the stream out, so call it once per outcome. An empty result does not mean refusal: an
// accepted step may have had no stream to give back.
std::optional<SignalStream> handed_back(LifecycleOutcome& outcome) {
    if (auto* a = std::get_if<LifecycleAccepted>(&outcome)) return std::move(a->handed_back);
    return std::nullopt;
}

}  // namespace oru::room::signal_client

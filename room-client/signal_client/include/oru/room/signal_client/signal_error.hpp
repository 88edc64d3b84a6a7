#pragma once

// The error of the signalling client: fourteen variants, each with its display text
// and its debug form (variant name and fields, as log lines embed it).

#include "oru/room/signal_client/net.hpp"

#include "oru/room/proto/debug.hpp"
#include "oru/room/proto/enums.hpp"
#include "oru/room/proto/error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace oru::room::signal_client {

// What an error keeps of a reply body the server chose (a reason for the user, not a
// document): a longer one is cut, with its full length noted.
inline constexpr std::size_t kServerBodyShown = 256;

namespace signal_error {
struct UrlParse {
    std::string text;
};
struct TokenFormat {};
struct Client {
    std::uint16_t status = 0;
    std::string text;
};
struct Server {
    std::uint16_t status = 0;
    std::string text;
};
struct Handshake {
    std::uint16_t status = 0;
};
struct ProtoParse {
    proto::DecodeError error;
};
struct Timeout {
    std::string text;
};
struct SendError {};
struct Connection {
    std::string text;
};
struct Closed {};
struct InvalidState {
    std::string text;
};
struct TransportNotConfigured {};
struct RegionError {
    std::string text;
};
struct LeaveRequest {
    proto::DisconnectReason reason = proto::DisconnectReason::UnknownReason;
    proto::LeaveAction action = proto::LeaveAction::Disconnect;
};
}  // namespace signal_error

using proto::DebugIntegers;

struct SignalError {
    std::variant<signal_error::UrlParse, signal_error::TokenFormat, signal_error::Client, signal_error::Server,
                 signal_error::Handshake, signal_error::ProtoParse, signal_error::Timeout, signal_error::SendError,
                 signal_error::Connection, signal_error::Closed, signal_error::InvalidState,
                 signal_error::TransportNotConfigured, signal_error::RegionError, signal_error::LeaveRequest>
        value;

    // "client error: 401 - denied", "transport closed", ...
    std::string text() const;
    // "Client(401, \"denied\")", "Handshake { status: 502 }", "Closed", ...
    std::string debug(DebugIntegers integers = DebugIntegers::decimal) const;
};

// A transport failure as the signalling client reports it: Timeout ("transport timed
// out"), Handshake for an HTTP answer to the upgrade (502 outside 100..=999), Closed,
// Connection for the rest.
SignalError signal_error_from_transport(const TransportError& error);

}  // namespace oru::room::signal_client

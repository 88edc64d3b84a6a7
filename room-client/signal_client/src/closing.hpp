#pragma once

// The close side of the signalling client, shared by the connect, the resume and the
// send paths: how long a close has left, the bounded leave and close of a stream that is
// not wanted, and the write that a close running out of time makes give up.

#include "oru/room/signal_client/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>

namespace oru::room::signal_client::closing {

// What is left until `by`, rounded up to whole milliseconds; none once it has passed.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point by);

// The server knows the member from its join request on, answered or not: a leave lets it
// go at once, where a bare close reads as a lost connection, kept listed (and shown to
// the others) until the server's departure timeout. The leave and the close share
// `grace`: the close has only what the leave left of it.
boost::asio::awaitable<void> leave_and_close(SignalStream stream, std::chrono::milliseconds grace);

// Writes `request` to `stream` as the stream's own send does, unless a close of the
// client runs out of time first: the write is then given up with SendError, so that
// the close can take the state by its deadline.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SignalError>> write_unless_close_overdue(
    const SignalClientInner& inner, const SignalStream& stream, proto::SignalRequest request);

}  // namespace oru::room::signal_client::closing

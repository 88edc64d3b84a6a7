#pragma once

// The close side of the signalling client, shared by the connect and the resume: how
// long a close has left, and the bounded leave and close of a stream that is not wanted.

#include "oru/room/signal_client/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace oru::room::signal_client::closing {

// What is left until `by`, rounded up to whole milliseconds; none once it has passed.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point by);

// The server knows the member from its join request on, answered or not: a leave lets it
// go at once, where a bare close reads as a lost connection, kept listed (and shown to
// the others) until the server's departure timeout. The leave and the close share
// `grace`: the close has only what the leave left of it.
boost::asio::awaitable<void> leave_and_close(SignalStream stream, std::chrono::milliseconds grace);

}  // namespace oru::room::signal_client::closing

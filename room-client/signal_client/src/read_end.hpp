#pragma once

// How the built-in transport reads the end of a websocket read that brought no message.

#include "oru/net/websocket.hpp"

namespace oru::room::signal_client {

// Whether a read's end is the connection ending rather than a failure: the server's
// close frame; the end of its stream, with or without the TLS close; a reset without a
// closing handshake; or the connection already closed: a closing handshake we began
// that the server never finished (the only time limit a read of this transport has),
// or a socket no longer connected or whose peer is gone. A frame that breaks the
// protocol, and every other failure, is an error.
bool is_end_of_stream(const net::WsReadEnd& end);

}  // namespace oru::room::signal_client

#pragma once

#include "api/peer_connection_interface.h"
#include "rtc_base/thread.h"

namespace oru::media_bridge {

// Readies the engine connection `pc` (a connection made by the engine's factory, closed
// or not) to be let go of on the signalling thread, whatever its peer did: a failed DTLS
// handshake reports itself on the network thread through a weak pointer to the
// connection, and checking that pointer there ties it to the network thread, so that
// ending the connection on the signalling thread, as the engine must, ends the program
// on the engine's own check. The connection's weak pointers are invalidated here on the
// network thread, where such a report checks them; the connection gives out no others,
// and a report that still comes finds them invalid. Waits for the network thread.
void ready_connection_end(webrtc::PeerConnectionInterface& pc, rtc::Thread& network);

}  // namespace oru::media_bridge

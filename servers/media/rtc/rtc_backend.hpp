#pragma once

// The media server's real media: per participant a publisher connection (the client
// offers, the server answers) and a subscriber connection (the server offers), or one
// connection on the v1 path, through the WebRTC binding. The server opens its data
// channels on the connection the client receives on, relays what the client sends on
// its own, and forwards subscribed tracks: video undecoded where it can, audio decoded
// and encoded again.

#include "media_peer.hpp"

#include <memory>

namespace oru::media_server {

// Installs the media bridge and makes the backend's engine (one factory for every
// participant; its audio device keeps remote playout pulled without any hardware).
// `reencode` decodes and encodes every plain video track again for each subscriber, as
// the server once did: the reference its forwarding is measured against.
std::unique_ptr<MediaBackend> make_rtc_backend(bool reencode = false);

}  // namespace oru::media_server

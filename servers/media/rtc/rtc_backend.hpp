#pragma once

// The media server's real media: per participant a publisher connection (the client
// offers, the server answers) and a subscriber connection (the server offers), or one
// connection on the v1 path, through the WebRTC binding. The server opens its data
// channels on the connection the client receives on, relays what the client sends on
// its own, and forwards subscribed tracks undecoded where it can.

#include "media_peer.hpp"

#include <memory>

namespace oru::media_server {

// Installs the media bridge and makes the backend's engine (one factory for every
// participant; its audio device keeps remote playout pulled without any hardware).
// `reencode_video` decodes and encodes every plain video track again for each
// subscriber, `reencode_audio` every audio track, as the server once did: the
// references its forwarding is measured against. Remote audio is decoded (played out)
// only while a subscriber gets a track from its decoded form, unless `play_out_always`
// (the test mode: its counters read what the playout saw).
std::unique_ptr<MediaBackend> make_rtc_backend(bool reencode_video = false, bool reencode_audio = false,
                                               bool play_out_always = true);

}  // namespace oru::media_server

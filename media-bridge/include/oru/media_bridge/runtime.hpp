#pragma once

namespace oru::media_bridge {

// Installs the WebRTC library behind the binding's bridge interface, so that
// PeerConnectionFactory::create, SessionDescription::parse and the rest reach the
// engine. Idempotent.
void install_bridge();

// Installs the bridge and the library's runtime behind the binding's process-wide
// runtime. Call once at program start, before the first engine starts.
void install_webrtc_runtime();

// Installs the library's screen, window (X11) and camera (V4L2) capturers behind the
// binding's capture functions.
void install_capture();

// Installs the library's picture conversions (libyuv) behind the binding's I420 buffers.
void install_video_conversions();

}  // namespace oru::media_bridge

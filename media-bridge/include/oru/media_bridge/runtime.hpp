#pragma once

namespace oru::media_bridge {

// Installs the WebRTC library's runtime behind the binding's process-wide runtime.
// Call once at program start, before the first engine starts.
void install_webrtc_runtime();

// Installs the library's picture conversions (libyuv) behind the binding's I420 buffers.
void install_video_conversions();

}  // namespace oru::media_bridge

#pragma once

namespace oru::media_bridge {

// Installs the WebRTC library's runtime behind the binding's process-wide runtime.
// Call once at program start, before the first engine starts.
void install_webrtc_runtime();

}  // namespace oru::media_bridge

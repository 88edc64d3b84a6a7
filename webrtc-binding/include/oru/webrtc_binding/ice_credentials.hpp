#pragma once

#include <string>
#include <string_view>

namespace oru::webrtc_binding {

// Every ice-ufrag and ice-pwd line of a description, in order: what names its ICE
// generation. Two descriptions with the same text here are of one generation; an ICE
// restart changes it.
[[nodiscard]] std::string ice_credentials(std::string_view sdp);

// Every fingerprint line of a description, in the same form: what names the
// certificate of the connection that made it. An ICE restart keeps it; a description
// of a fresh connection changes it, and the library does not take that change on a
// connection that already runs.
[[nodiscard]] std::string dtls_fingerprints(std::string_view sdp);

}  // namespace oru::webrtc_binding

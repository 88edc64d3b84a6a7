#include "oru/webrtc_binding/ice_credentials.hpp"

namespace oru::webrtc_binding {

std::string ice_credentials(std::string_view sdp) {
    std::string out;
    std::size_t at = 0;
    while (at < sdp.size()) {
        auto end = sdp.find('\n', at);
        if (end == std::string_view::npos) end = sdp.size();
        auto line = sdp.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("a=ice-ufrag:") || line.starts_with("a=ice-pwd:")) {
            out.append(line);
            out.push_back('\n');
        }
        at = end + 1;
    }
    return out;
}

}  // namespace oru::webrtc_binding

#include "oru/webrtc_binding/ice_credentials.hpp"

#include <algorithm>
#include <vector>

namespace oru::webrtc_binding {

std::string ice_credentials(std::string_view sdp) {
    // Each media section repeats its transport's credentials, so the lines of one
    // generation grow with the sections: a description that only adds or drops a
    // section must name the same generation. The distinct lines, in a fixed order, do.
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < sdp.size()) {
        auto end = sdp.find('\n', at);
        if (end == std::string_view::npos) end = sdp.size();
        auto line = sdp.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("a=ice-ufrag:") || line.starts_with("a=ice-pwd:")) lines.push_back(line);
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    std::string out;
    for (auto line : lines) {
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

}  // namespace oru::webrtc_binding

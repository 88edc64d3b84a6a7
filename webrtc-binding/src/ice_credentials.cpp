#include "oru/webrtc_binding/ice_credentials.hpp"

#include <algorithm>
#include <vector>

namespace oru::webrtc_binding {

namespace {

// The distinct lines that start with `first` or `second`, sorted, each with a line end.
// Each media section repeats its transport's lines, so their count grows with the
// sections: a description that only adds or drops a section must give the same text.
std::string distinct_lines(std::string_view sdp, std::string_view first, std::string_view second = {}) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < sdp.size()) {
        auto end = sdp.find('\n', at);
        if (end == std::string_view::npos) end = sdp.size();
        auto line = sdp.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(first) || (!second.empty() && line.starts_with(second))) lines.push_back(line);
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

}  // namespace

std::string ice_credentials(std::string_view sdp) { return distinct_lines(sdp, "a=ice-ufrag:", "a=ice-pwd:"); }

std::string dtls_fingerprints(std::string_view sdp) { return distinct_lines(sdp, "a=fingerprint:"); }

}  // namespace oru::webrtc_binding

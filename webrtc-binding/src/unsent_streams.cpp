/*
 * Removes the lines that announce sent streams from those RTP sections of an SDP that do not send.
 * The text is cut into lines, the lines are grouped into sections, and the rest is written back in
 * its order.
 */
#include "oru/webrtc_binding/unsent_streams.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace oru::webrtc_binding {
namespace {

bool names_a_sending_stream(std::string_view line) {
    static constexpr std::array<std::string_view, 5> prefixes{
        "a=msid:", "a=ssrc:", "a=ssrc-group:", "a=rid:", "a=simulcast:"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return line.starts_with(p); });
}

}  // namespace

std::string without_unsent_streams(std::string_view sdp) {
    // The right separator matters for the comparisons below: a '\r' left on the line would keep
    // "a=recvonly" from matching.
    const std::string_view sep = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::vector<std::string_view> lines;
    // A separator at the very end yields no extra empty line, while a last line without one gains
    // it in the output.
    for (std::size_t start = 0; start < sdp.size();) {
        auto end = sdp.find(sep, start);
        if (end == std::string_view::npos) end = sdp.size();
        lines.push_back(sdp.substr(start, end - start));
        start = end + sep.size();
    }
    std::string out;
    out.reserve(sdp.size());
    for (std::size_t at = 0; at < lines.size();) {
        // One section: a media line and what follows it up to the next (or the session
        // part before the first media line, which is kept whole).
        std::size_t end = at + 1;
        while (end < lines.size() && !lines[end].starts_with("m=")) ++end;
        // A data channel section such as "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" has no
        // "RTP/" and is kept whole.
        const bool rtp = lines[at].starts_with("m=") && lines[at].find("RTP/") != std::string_view::npos;
        const bool silent = rtp && std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(at),
                                               lines.begin() + static_cast<std::ptrdiff_t>(end),
                                               [](auto line) { return line == "a=recvonly" || line == "a=inactive"; });
        for (std::size_t i = at; i < end; ++i) {
            if (silent && names_a_sending_stream(lines[i])) continue;
            out += lines[i];
            out += sep;
        }
        at = end;
    }
    return out;
}

}  // namespace oru::webrtc_binding

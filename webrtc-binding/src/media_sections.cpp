/*
 * Counts the media sections of an SDP text by its "m=" line starts and words a refusal when there
 * are too many.
 */
#include "oru/webrtc_binding/media_sections.hpp"

#include <fmt/format.h>

namespace oru::webrtc_binding {

std::size_t media_sections(std::string_view sdp) {
    std::size_t count = sdp.starts_with("m=") ? 1 : 0;
    // Only '\n' is matched, so CRLF line ends count too.
    for (auto at = sdp.find("\nm="); at != std::string_view::npos; at = sdp.find("\nm=", at + 1)) ++count;
    return count;
}

std::optional<std::string> media_sections_refusal(std::string_view sdp, SdpType type) {
    const auto count = media_sections(sdp);
    if (count <= kMaxMediaSections) return std::nullopt;
    return fmt::format("the {} has {} media sections, more than the {} accepted", sdp_type_text(type), count,
                       kMaxMediaSections);
}

}  // namespace oru::webrtc_binding

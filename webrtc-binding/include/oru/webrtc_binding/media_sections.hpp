#pragma once

#include "oru/webrtc_binding/records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace oru::webrtc_binding {

// Media sections one connection takes. The library's work on every negotiation, and
// its threads' work on every packet, grows with them: a remote description with
// thousands would hold those threads for minutes. Real sessions use a few dozen.
inline constexpr std::size_t kMaxMediaSections = 256;

// The m= lines of a description, whether its lines end in CRLF or LF alone.
[[nodiscard]] std::size_t media_sections(std::string_view sdp);

// Why a remote description of `type` is refused for its media sections ("the offer has
// 2000 media sections, more than the 256 accepted"), or nothing when it may go in.
[[nodiscard]] std::optional<std::string> media_sections_refusal(std::string_view sdp, SdpType type);

}  // namespace oru::webrtc_binding

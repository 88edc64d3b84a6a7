#pragma once

#include <string>
#include <string_view>

namespace oru::webrtc_binding {

// The description with every RTP media section that sends nothing (receive-only or
// inactive) stripped of its sending streams' lines: msid, ssrc, ssrc groups, rids and
// simulcast. The library keeps naming a sender that once sent in every later
// description it makes, and keeps that sender's encoder (and, at the other end, the
// receive stream with its decoder) for as long as an applied description names it:
// without these lines both go once the description is applied. Keeps the text's own
// line separator.
[[nodiscard]] std::string without_unsent_streams(std::string_view sdp);

}  // namespace oru::webrtc_binding

#pragma once

// The rewrites the peer transports apply to session descriptions: receive-only media
// sections, stereo Opus, the encoder's start bitrate and the audio packet time. Each
// text rewrite is a pure function that keeps the text's own line separator; none of
// them fails (a result the WebRTC library refuses is caught where it is parsed again).

#include "oru/webrtc_binding/jsep.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oru::room::rtc_engine {

// Every inactive RTP media section becomes receive-only.
[[nodiscard]] std::string munge_recvonly(std::string_view sdp);
// Every Opus format's fmtp line gets ";stereo=1" unless it already says "stereo=".
[[nodiscard]] std::string munge_stereo(std::string_view sdp);
// The video formats' fmtp lines carry "x-google-start-bitrate" (created when missing).
[[nodiscard]] std::string munge_start_bitrate(std::string_view sdp, std::uint32_t start_kbps);
// Audio sections without a packet time get "a=ptime:{ptime_ms}" as their last line.
[[nodiscard]] std::string munge_ptime_text(std::string_view sdp, std::uint32_t ptime_ms);

// The process-wide audio packet time in milliseconds (0: nothing is inserted).
void set_audio_ptime_ms(std::uint32_t ptime_ms);
[[nodiscard]] std::uint32_t audio_ptime_ms();

// Applies the packet time setting to a remote description; gives back the same
// description when nothing changes or the rewrite does not parse (with a warning).
[[nodiscard]] webrtc_binding::SessionDescription munge_ptime(webrtc_binding::SessionDescription description);

// The encoder's start value for a publication's target bit rate: 90 % of it, and for
// a camera or microphone at most 1000 kbit/s falling to 300 kbit/s as the
// connection setup took from 1.5 s to 3.5 s. Nothing below 300 kbit/s.
[[nodiscard]] std::optional<std::uint32_t> compute_start_bitrate_kbps(
    std::optional<std::uint64_t> target_bps, bool is_screen_share,
    std::optional<std::chrono::nanoseconds> connection_setup);

// The SDP's first "a=max-message-size:" value, when it is a decimal number.
[[nodiscard]] std::optional<std::uint64_t> sdp_max_message_size(std::string_view sdp);

}  // namespace oru::room::rtc_engine

#pragma once

#include <cstdint>
#include <string>

namespace oru::webrtc_binding {

enum class RtcErrorKind : std::uint8_t { Internal, InvalidSdp, InvalidState };

// The binding's error: a kind and a message.
struct RtcError {
    RtcErrorKind kind = RtcErrorKind::Internal;
    std::string message;

    // "an RtcError occurred: {kind} - {message}"
    std::string text() const;
};

const char* rtc_error_kind_name(RtcErrorKind kind);

}  // namespace oru::webrtc_binding

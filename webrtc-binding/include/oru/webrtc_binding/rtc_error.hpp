#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oru::webrtc_binding {

enum class RtcErrorKind : std::uint8_t { Internal, InvalidSdp, InvalidState };

// The binding's error: a kind and a message.
struct RtcError {
    RtcErrorKind kind = RtcErrorKind::Internal;
    std::string message;

    // "an RtcError occurred: {kind} - {message}"
    std::string text() const;
    // RtcError { error_type: Kind, message: "..." }
    std::string debug() const;

    friend bool operator==(const RtcError&, const RtcError&) = default;
};

const char* rtc_error_kind_name(RtcErrorKind kind);

// The engine's own error, as the bridge reports it before it is reduced to an
// RtcError. Engine error types: 0 none, 6 invalid state, 10 internal error, ...
struct BridgeRtcError {
    std::uint32_t error_type = 0;
    std::string message;
    std::uint32_t error_detail = 0;
    bool has_sctp_cause_code = false;
    std::uint16_t sctp_cause_code = 0;
};

inline constexpr std::uint32_t kEngineInvalidState = 6;
inline constexpr std::uint32_t kEngineInternalError = 10;

// InvalidState for engine type 6, Internal for every other value; the message as is.
RtcError reduce_rtc_error(BridgeRtcError error);

// The failure text of a bridge call: the type, detail, SCTP flag and SCTP code as
// 8, 8, 2 and 4 lower-case hexadecimal digits, then the message.
std::string write_rtc_error(const BridgeRtcError& error);
// Reads that text back; a text without a readable header is the whole message of an
// error of type 0. Never fails.
BridgeRtcError decode_rtc_error(std::string_view text);

// Ends the process with a fatal internal error. Used where the engine hands back
// something the binding cannot represent (an empty handle, an unknown state): a
// broken bridge, never bad input.
[[noreturn]] void fatal_internal_error(std::string_view text);

}  // namespace oru::webrtc_binding

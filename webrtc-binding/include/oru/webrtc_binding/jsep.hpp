#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/records.hpp"

namespace oru::webrtc_binding {

// Why the engine refused a session description or a candidate.
struct SdpParseError {
    std::string line;
    std::string description;

    // "Failed to parse sdp: {line} - {description}"
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const SdpParseError&, const SdpParseError&) = default;
};

// The bridge's failure text for a parse error: the line's byte length as 8 lower-case
// hexadecimal digits, the line, then the description.
std::string write_sdp_parse_error(const SdpParseError& error);
// Reads it back. The bridge always writes this form, so a malformed text is a fatal
// internal error.
SdpParseError decode_sdp_parse_error(std::string_view text);

// One parsed session description; one owner, moved, never shared.
class SessionDescription {
public:
    [[nodiscard]] static std::expected<SessionDescription, SdpParseError> parse(std::string_view sdp, SdpType type);

    explicit SessionDescription(std::unique_ptr<bridge::SessionDescription> handle);
    SessionDescription(SessionDescription&&) noexcept = default;
    SessionDescription& operator=(SessionDescription&&) noexcept = default;

    SdpType sdp_type() const;
    std::string to_string() const;
    SessionDescription clone() const;
    // SessionDescription { sdp_type: Answer }
    std::string debug() const;

    std::unique_ptr<bridge::SessionDescription> release() &&;

private:
    const bridge::SessionDescription& get() const;
    std::unique_ptr<bridge::SessionDescription> handle_;
};

// One ICE candidate; copies share the engine object.
class IceCandidate {
public:
    [[nodiscard]] static std::expected<IceCandidate, SdpParseError> parse(std::string_view sdp_mid,
                                                                          std::int32_t sdp_mline_index,
                                                                          std::string_view candidate);

    explicit IceCandidate(std::shared_ptr<bridge::IceCandidate> handle);

    std::string sdp_mid() const;
    std::int32_t sdp_mline_index() const;
    std::string candidate() const;
    // IceCandidate { candidate: "..." }
    std::string debug() const;

    const std::shared_ptr<bridge::IceCandidate>& handle() const { return handle_; }

private:
    const bridge::IceCandidate& get() const;
    std::shared_ptr<bridge::IceCandidate> handle_;
};

// An ICE gathering failure as the peer connection reports it.
struct IceCandidateError {
    std::string address;
    std::int32_t port = 0;
    std::string url;
    std::int32_t error_code = 0;
    std::string error_text;
    std::string debug() const;
};

}  // namespace oru::webrtc_binding

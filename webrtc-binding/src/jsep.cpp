/*
 * Gives session descriptions and ICE candidates checked handles over bridge objects. Both parse
 * functions go through the installed bridge, whose failures arrive as one string that
 * decode_sdp_parse_error splits into the offending line and a description. Using a handle that is
 * empty, such as a description after release, is fatal.
 */
#include "oru/webrtc_binding/jsep.hpp"

#include <fmt/format.h>

#include "detail.hpp"

namespace oru::webrtc_binding {

std::string SdpParseError::text() const { return fmt::format("Failed to parse sdp: {} - {}", line, description); }

std::string SdpParseError::debug() const {
    return fmt::format("SdpParseError {{ line: {:?}, description: {:?} }}", line, description);
}

// The line's size in bytes, as eight hex digits, marks where the line ends and the description
// starts: "a=x" with "bad" becomes "00000003a=xbad".
std::string write_sdp_parse_error(const SdpParseError& error) {
    return fmt::format("{:08x}{}{}", error.line.size(), error.line, error.description);
}

// Reverses write_sdp_parse_error: "00000003a=xbad" gives n = 3, so the line is bytes 8 to 10 and
// the description is the rest. Text that breaks the format is fatal rather than returned as an
// error.
SdpParseError decode_sdp_parse_error(std::string_view text) {
    if (text.size() < 8 || detail::splits_character(text, 8)) fatal_internal_error("malformed sdp parse error text");
    const auto length = detail::hex_field(text.substr(0, 8));
    if (!length) fatal_internal_error("malformed sdp parse error text");
    const std::size_t n = static_cast<std::size_t>(*length);
    // Eight hex digits keep n at ffffffff or less, so the sum can't wrap where size_t has 64 bits.
    // A sum equal to the size is valid and means an empty description. Neither cut may fall inside
    // a multi-byte character, or both halves would stop being UTF-8.
    if (8 + n > text.size() || detail::splits_character(text, 8 + n))
        fatal_internal_error("malformed sdp parse error text");
    return {std::string(text.substr(8, n)), std::string(text.substr(8 + n))};
}

std::expected<SessionDescription, SdpParseError> SessionDescription::parse(std::string_view sdp, SdpType type) {
    auto made = bridge::installed()->create_session_description(static_cast<std::uint32_t>(type), std::string(sdp));
    if (!made) return std::unexpected(decode_sdp_parse_error(made.error()));
    return SessionDescription(std::move(*made));
}

SessionDescription::SessionDescription(std::unique_ptr<bridge::SessionDescription> handle)
    : handle_(std::move(handle)) {}

const bridge::SessionDescription& SessionDescription::get() const {
    if (!handle_) fatal_internal_error("SessionDescription");
    return *handle_;
}

SdpType SessionDescription::sdp_type() const {
    const auto type = get().type();
    // The cast is valid only for the values 0 to 3, so another number from the bridge stops here.
    if (type > 3) fatal_internal_error("unknown SdpType");
    return static_cast<SdpType>(type);
}

std::string SessionDescription::to_string() const { return get().to_string(); }

SessionDescription SessionDescription::clone() const { return SessionDescription(get().clone()); }

std::string SessionDescription::debug() const {
    return fmt::format("SessionDescription {{ sdp_type: {} }}", sdp_type_name(sdp_type()));
}

// Hands the bridge object to the caller and leaves this description empty. It can be called only
// on an rvalue, so giving up the handle shows at the call, as in std::move(description).release().
std::unique_ptr<bridge::SessionDescription> SessionDescription::release() && {
    if (!handle_) fatal_internal_error("SessionDescription");
    return std::move(handle_);
}

std::expected<IceCandidate, SdpParseError> IceCandidate::parse(std::string_view sdp_mid, std::int32_t sdp_mline_index,
                                                               std::string_view candidate) {
    auto made =
        bridge::installed()->create_ice_candidate(std::string(sdp_mid), sdp_mline_index, std::string(candidate));
    if (!made) return std::unexpected(decode_sdp_parse_error(made.error()));
    return IceCandidate(std::move(*made));
}

IceCandidate::IceCandidate(std::shared_ptr<bridge::IceCandidate> handle) : handle_(std::move(handle)) {}

const bridge::IceCandidate& IceCandidate::get() const {
    if (!handle_) fatal_internal_error("IceCandidate");
    return *handle_;
}

std::string IceCandidate::sdp_mid() const { return get().sdp_mid(); }
std::int32_t IceCandidate::sdp_mline_index() const { return get().sdp_mline_index(); }
std::string IceCandidate::candidate() const { return get().to_string(); }

std::string IceCandidate::debug() const { return fmt::format("IceCandidate {{ candidate: {:?} }}", candidate()); }

std::string IceCandidateError::debug() const {
    return fmt::format("IceCandidateError {{ address: {:?}, port: {}, url: {:?}, error_code: {}, error_text: {:?} }}",
                       address, port, url, error_code, error_text);
}

}  // namespace oru::webrtc_binding

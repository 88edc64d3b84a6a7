/*
 * Converts errors between the engine's numeric record, its text form and the binding's small set
 * of kinds, and holds the two last-resort reporters. write_rtc_error and decode_rtc_error share
 * one fixed layout, so they must change together.
 */
#include "oru/webrtc_binding/rtc_error.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "detail.hpp"
#include "oru/base/log.hpp"

namespace oru::webrtc_binding {

const char* rtc_error_kind_name(RtcErrorKind kind) {
    switch (kind) {
        case RtcErrorKind::Internal: return "Internal";
        case RtcErrorKind::InvalidSdp: return "InvalidSdp";
        case RtcErrorKind::InvalidState: return "InvalidState";
    }
    return "Internal";
}

std::string RtcError::text() const {
    return fmt::format("an RtcError occurred: {} - {}", rtc_error_kind_name(kind), message);
}

std::string RtcError::debug() const {
    return fmt::format("RtcError {{ error_type: {}, message: {:?} }}", rtc_error_kind_name(kind), message);
}

// Keeps only the distinction between an invalid state and the rest, which becomes Internal; the
// detail and the SCTP cause are dropped.
RtcError reduce_rtc_error(BridgeRtcError error) {
    return {error.error_type == kEngineInvalidState ? RtcErrorKind::InvalidState : RtcErrorKind::Internal,
            std::move(error.message)};
}

// Writes 22 hex digits, in fields of 8, 8, 2 and 4, and then the message. Type 3 with no detail or
// cause gives "0000000300000000000000" before the message.
std::string write_rtc_error(const BridgeRtcError& error) {
    return fmt::format("{:08x}{:08x}{:02x}{:04x}{}", error.error_type, error.error_detail,
                       error.has_sctp_cause_code ? 1 : 0, error.sctp_cause_code, error.message);
}

BridgeRtcError decode_rtc_error(std::string_view text) {
    BridgeRtcError out;
    // Text that does not fit the layout is kept whole as the message, with the other fields at
    // their defaults, so nothing of it is lost.
    const auto whole = [&] {
        out = {};
        out.message = std::string(text);
        return out;
    };
    if (text.size() < 22 || detail::splits_character(text, 22)) return whole();
    auto type = detail::hex_field(text.substr(0, 8));
    auto detail_type = detail::hex_field(text.substr(8, 8));
    auto sctp = detail::hex_field(text.substr(16, 2));
    auto code = detail::hex_field(text.substr(18, 4));
    if (!type || !detail_type || !sctp || !code) return whole();
    // Numbers outside the known range become 0 instead of failing the decode: a type of 12 gives
    // 0, while the message is still cut out.
    out.error_type = (*type >= 1 && *type <= 11) ? static_cast<std::uint32_t>(*type) : 0;
    out.error_detail = (*detail_type >= 1 && *detail_type <= 7) ? static_cast<std::uint32_t>(*detail_type) : 0;
    out.has_sctp_cause_code = *sctp == 1;
    out.sctp_cause_code = static_cast<std::uint16_t>(*code);
    out.message = std::string(text.substr(22));
    return out;
}

// Does not return, and callers such as split_codec_mime_type rely on that. The precision in the
// format is needed because a string_view need not end in a null.
void fatal_internal_error(std::string_view text) {
    base::logger("webrtc_binding")->critical("fatal internal error: {}", text);
    std::fprintf(stderr, "webrtc_binding: fatal internal error: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace oru::webrtc_binding

namespace oru::webrtc_binding {

// Rethrowing is the way to reach the exception's type and text; the pointer must not be null.
void report_handler_exception(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        base::logger("webrtc_binding")->error("an event handler failed; the event was dropped: {}", e.what());
    } catch (...) {
        base::logger("webrtc_binding")->error("an event handler failed; the event was dropped: unknown exception");
    }
}

}  // namespace oru::webrtc_binding

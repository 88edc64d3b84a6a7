/*
 * Carries session descriptions, ICE candidates and errors between the WebRTC engine and the
 * binding. The parse functions turn text into engine objects and wrap them in bridge handles, or
 * return a failure built from the engine's parse error. Engine messages pass through
 * engine_message before they enter a failure, so the binding gets valid UTF-8 without NULs.
 */
#include "objects.hpp"

#include "api/jsep_ice_candidate.h"
#include "oru/base/utf8.hpp"
#include "oru/webrtc_binding/jsep.hpp"

namespace oru::media_bridge {

// Without a NUL, find gives npos and substr keeps the whole text.
std::string engine_message(std::string_view text) { return base::utf8_lossy(text.substr(0, text.find('\0'))); }

webrtc_binding::BridgeRtcError bridge_error(const webrtc::RTCError& error) {
    webrtc_binding::BridgeRtcError out;
    out.error_type = static_cast<std::uint32_t>(error.type());
    out.message = engine_message(error.message());
    out.error_detail = static_cast<std::uint32_t>(error.error_detail());
    // Tests whether a code is present, not its value, so a cause code of 0 is still reported.
    if (auto code = error.sctp_cause_code()) {
        out.has_sctp_cause_code = true;
        out.sctp_cause_code = *code;
    }
    return out;
}

bridge::Failure failure_text(const webrtc::RTCError& error) {
    return webrtc_binding::write_rtc_error(bridge_error(error));
}

// Like to_string and clone, this needs the description still in place; take() moves it out and
// leaves the pointer null.
std::uint32_t BridgeSessionDescription::type() const { return static_cast<std::uint32_t>(description_->GetType()); }

std::string BridgeSessionDescription::to_string() const {
    std::string out;
    description_->ToString(&out);
    return out;
}

std::unique_ptr<bridge::SessionDescription> BridgeSessionDescription::clone() const {
    return std::make_unique<BridgeSessionDescription>(description_->Clone());
}

std::string BridgeIceCandidate::to_string() const {
    std::string out;
    candidate_->ToString(&out);
    return out;
}

std::unique_ptr<webrtc::IceCandidateInterface> BridgeIceCandidate::copy() const {
    // Built from the parsed candidate rather than its text, so no parsing can fail here.
    return webrtc::CreateIceCandidate(candidate_->sdp_mid(), candidate_->sdp_mline_index(), candidate_->candidate());
}

namespace {

// Each part on its own: the text gives the line's length, which must be the line's as
// the binding receives it.
bridge::Failure parse_failure(const webrtc::SdpParseError& error) {
    return webrtc_binding::write_sdp_parse_error({engine_message(error.line), engine_message(error.description)});
}

}  // namespace

[[nodiscard]] std::expected<std::unique_ptr<bridge::SessionDescription>, bridge::Failure> parse_session_description(
    std::uint32_t type, const std::string& sdp) {
    webrtc::SdpParseError error;
    auto made = webrtc::CreateSessionDescription(static_cast<webrtc::SdpType>(type), sdp, &error);
    // The engine answers null for text it cannot parse and puts the line and reason in error.
    if (!made) return std::unexpected(parse_failure(error));
    return std::make_unique<BridgeSessionDescription>(std::move(made));
}

[[nodiscard]] std::expected<std::shared_ptr<bridge::IceCandidate>, bridge::Failure> parse_ice_candidate(
    const std::string& sdp_mid, std::int32_t sdp_mline_index, const std::string& candidate) {
    webrtc::SdpParseError error;
    // This overload returns a raw pointer that the caller owns, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<webrtc::IceCandidateInterface> made(
        webrtc::CreateIceCandidate(sdp_mid, sdp_mline_index, candidate, &error));
    if (!made) return std::unexpected(parse_failure(error));
    return std::make_shared<BridgeIceCandidate>(std::move(made));
}

}  // namespace oru::media_bridge

/*
 * Turns the binding's enums, settings and codec strings into the forms used on the engine side,
 * and back. Names and SDP words come from switches or tables, and parsing compares against the
 * same words that writing uses. Direction and priority numbers are range-checked before they
 * become enums, and a bad one ends the process through fatal_internal_error. The bridge part also
 * keeps one process-wide Bridge behind a mutex: install must have run before installed is called,
 * which otherwise aborts.
 */
#include "oru/webrtc_binding/records.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "oru/webrtc_binding/bridge.hpp"

namespace oru::webrtc_binding {

// These lowercase words are also what parse_sdp_type accepts, so a change here changes parsing
// too.
std::string_view sdp_type_text(SdpType type) {
    switch (type) {
        case SdpType::Offer: return "offer";
        case SdpType::PrAnswer: return "pranswer";
        case SdpType::Answer: return "answer";
        case SdpType::Rollback: return "rollback";
    }
    return "offer";
}

std::string_view sdp_type_name(SdpType type) {
    switch (type) {
        case SdpType::Offer: return "Offer";
        case SdpType::PrAnswer: return "PrAnswer";
        case SdpType::Answer: return "Answer";
        case SdpType::Rollback: return "Rollback";
    }
    return "Offer";
}

// Compares the text with sdp_type_text of the four types in turn, so the match is exact and
// case-sensitive: "answer" gives Answer, while "Answer" or an empty text gives the error.
[[nodiscard]] std::expected<SdpType, std::string> parse_sdp_type(std::string_view text) {
    for (auto type : {SdpType::Offer, SdpType::PrAnswer, SdpType::Answer, SdpType::Rollback})
        if (text == sdp_type_text(type)) return type;
    return std::unexpected(std::string("invalid SdpType"));
}

// The state's number is the index into the table, so the names must stay in the order of the
// enumerators, and a new state needs its entry here. The two state functions below follow the same
// rule.
std::string_view peer_connection_state_name(PeerConnectionState state) {
    static constexpr std::string_view names[] = {"New", "Connecting", "Connected", "Disconnected", "Failed", "Closed"};
    return names[static_cast<std::size_t>(state)];
}

std::string_view signaling_state_name(SignalingState state) {
    static constexpr std::string_view names[] = {"Stable",          "HaveLocalOffer",     "HaveLocalPrAnswer",
                                                 "HaveRemoteOffer", "HaveRemotePrAnswer", "Closed"};
    return names[static_cast<std::size_t>(state)];
}

std::string_view data_channel_state_name(DataChannelState state) {
    static constexpr std::string_view names[] = {"Connecting", "Open", "Closing", "Closed"};
    return names[static_cast<std::size_t>(state)];
}

RtcOfferAnswerOptions RtcOfferAnswerOptions::for_offer(const OfferOptions& options) {
    RtcOfferAnswerOptions out;
    // An offer never leaves the receive counts unset: a false flag is an explicit 0.
    out.offer_to_receive_video = options.offer_to_receive_video ? 1 : 0;
    out.offer_to_receive_audio = options.offer_to_receive_audio ? 1 : 0;
    out.ice_restart = options.ice_restart;
    return out;
}

RtcOfferAnswerOptions RtcOfferAnswerOptions::for_answer(const AnswerOptions&) { return {}; }

BridgeBitrateSettings BridgeBitrateSettings::from(const BitrateSettings& settings) {
    // Clamps while the rate still has 64 bits, because a direct cast of a larger one would not
    // keep its value: 3000000000 becomes 2147483647. An unset rate stays unset rather than turning
    // into 0.
    const auto cap = [](std::optional<std::uint64_t> rate) -> std::optional<std::int32_t> {
        if (!rate) return std::nullopt;
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        return static_cast<std::int32_t>(std::min(*rate, max));
    };
    return {cap(settings.min_bitrate_bps), cap(settings.start_bitrate_bps), cap(settings.max_bitrate_bps)};
}

// Joins the pairs with ';' in the order given. A pair with an empty key is written as its bare
// value: ("minptime", "10") and ("", "x") give "minptime=10;x", which fmtp_parameters_from reads
// back as the same two pairs.
std::string fmtp_line_from(const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::string line;
    bool first = true;
    for (const auto& [key, value] : parameters) {
        if (!std::exchange(first, false)) line += ';';
        if (!key.empty()) {
            line += key;
            line += '=';
        }
        line += value;
    }
    return line;
}

namespace {

// The parts are views into the text, so it must outlive them. An empty text still gives one empty
// part, which is why callers may read parts[0] unasked; "a;;b" gives "a", "" and "b".
std::vector<std::string_view> split_all(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> fmtp_parameters_from(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto piece : split_all(line, ';')) {
        const auto parts = split_all(piece, '=');
        if (parts.size() == 2)
            out.emplace_back(std::string(parts[0]), std::string(parts[1]));
        else
            out.emplace_back(std::string(), std::string(parts[0]));
    }
    return out;
}

// Splits "audio/opus" into Audio and "opus". The kind must be spelled in lower case; another kind
// or a missing name aborts, so callers have no error to handle.
CodecMimeType split_codec_mime_type(std::string_view mime_type) {
    const auto parts = split_all(mime_type, '/');
    CodecMimeType out{};
    if (parts[0] == "audio")
        out.kind = MediaType::Audio;
    else if (parts[0] == "video")
        out.kind = MediaType::Video;
    else
        fatal_internal_error("invalid media type");
    if (parts.size() < 2) fatal_internal_error("codec mime type without a name");
    out.name = std::string(parts[1]);
    return out;
}

std::string_view track_state_name(TrackState state) { return state == TrackState::Live ? "Live" : "Ended"; }

std::string_view rtp_transceiver_direction_name(RtpTransceiverDirection direction) {
    static constexpr std::string_view names[] = {"SendRecv", "SendOnly", "RecvOnly", "Inactive", "Stopped"};
    return names[static_cast<std::size_t>(direction)];
}

// The check has to precede the cast, since the result is later used as an index by
// rtp_transceiver_direction_name.
RtpTransceiverDirection direction_from_engine(std::uint32_t value) {
    if (value > 4) fatal_internal_error("unknown RtpTransceiverDirection");
    return static_cast<RtpTransceiverDirection>(value);
}

Priority priority_from_engine(std::int32_t value) {
    if (value < 0 || value > 3) fatal_internal_error("unknown Priority");
    return static_cast<Priority>(value);
}

namespace bridge {

Configuration Configuration::from(RtcConfiguration configuration) {
    Configuration out;
    out.ice_servers = std::move(configuration.ice_servers);
    out.continual_gathering_policy = static_cast<std::uint32_t>(configuration.continual_gathering_policy);
    // The engine's numbering has "none" at 0.
    out.ice_transport_type = static_cast<std::uint32_t>(configuration.ice_transport_type) + 1;
    out.enable_sctp_snap = configuration.enable_sctp_snap;
    out.audio_jitter_buffer_max_packets = configuration.audio_jitter_buffer_max_packets;
    out.audio_jitter_buffer_fast_accelerate = configuration.audio_jitter_buffer_fast_accelerate;
    out.audio_jitter_buffer_min_delay_ms = configuration.audio_jitter_buffer_min_delay_ms;
    out.extra_policy = configuration.extra_policy;
    out.tcp_candidates = configuration.tcp_candidates;
    return out;
}

namespace {
std::mutex g_bridge_mutex;
std::shared_ptr<Bridge> g_bridge;
}  // namespace

void install(std::shared_ptr<Bridge> bridge) {
    std::lock_guard lock(g_bridge_mutex);
    g_bridge = std::move(bridge);
}

// Hands out a shared pointer, so a caller's bridge stays alive even if install replaces it
// meanwhile.
std::shared_ptr<Bridge> installed() {
    std::lock_guard lock(g_bridge_mutex);
    if (!g_bridge) fatal_internal_error("no media bridge is installed");
    return g_bridge;
}

}  // namespace bridge

}  // namespace oru::webrtc_binding

#include "oru/webrtc_binding/records.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "oru/webrtc_binding/bridge.hpp"

namespace oru::webrtc_binding {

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

[[nodiscard]] std::expected<SdpType, std::string> parse_sdp_type(std::string_view text) {
    for (auto type : {SdpType::Offer, SdpType::PrAnswer, SdpType::Answer, SdpType::Rollback})
        if (text == sdp_type_text(type)) return type;
    return std::unexpected(std::string("invalid SdpType"));
}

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
    const auto cap = [](std::optional<std::uint64_t> rate) -> std::optional<std::int32_t> {
        if (!rate) return std::nullopt;
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        return static_cast<std::int32_t>(std::min(*rate, max));
    };
    return {cap(settings.min_bitrate_bps), cap(settings.start_bitrate_bps), cap(settings.max_bitrate_bps)};
}

std::string fmtp_line_from(const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::string line;
    for (const auto& [key, value] : parameters) {
        if (!line.empty()) line += ';';
        line += key;
        if (!value.empty()) {
            line += '=';
            line += value;
        }
    }
    return line;
}

std::vector<std::pair<std::string, std::string>> fmtp_parameters_from(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!line.empty()) {
        const auto end = line.find(';');
        auto part = line.substr(0, end);
        line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(std::string(part), std::string());
        else
            out.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    }
    return out;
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

std::shared_ptr<Bridge> installed() {
    std::lock_guard lock(g_bridge_mutex);
    if (!g_bridge) fatal_internal_error("no media bridge is installed");
    return g_bridge;
}

}  // namespace bridge

}  // namespace oru::webrtc_binding

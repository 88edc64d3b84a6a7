// The numbers and texts that shape a direct share's media: the per-viewer bit rate
// ceiling, stereo Opus in both directions, the video codec order and the session's
// connection configuration.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/direct/peer_session.hpp"
#include "oru/media_engine/p2p/p2p.hpp"
#include "oru/webrtc_binding/ice_servers.hpp"

namespace oru::media_engine::p2p {

namespace wb = oru::webrtc_binding;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, and a plain
// char above 127 can be negative.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Converting a double that lies outside the target's range is undefined in C++, so both ends are
// cut off before the cast.
std::uint64_t saturating_u64(double bits) {
    if (!(bits > 0)) return 0;  // negative or NaN
    // The bound is 2 to the 64th, which a double holds exactly; the largest 64-bit integer itself
    // has no exact double.
    if (bits >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bits);
}

// Six characters hold the longer prefix "stuns:", so the rest of the URL is not looked at.
// "STUN:host" passes, "turn:host" does not.
bool is_stun_url(std::string_view url) {
    const auto l = lower(url.substr(0, 6));
    return l.starts_with("stun:") || l.starts_with("stuns:");
}

}  // namespace

// Bits per second grow with the pixels sent per second, then are held between 0.8 and 40 Mbit/s.
// 1920x1080 at 60 gives about 8.7 Mbit/s, or 9.95 with detail; 640x360 at 15 gives about 0.24 and
// is raised to 0.8. The product is taken in double, since three 32-bit factors can pass 64 bits.
std::uint64_t share_ceiling_bps(std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool detail) {
    const double factor = detail ? 0.08 : 0.07;
    const auto bits = saturating_u64(static_cast<double>(width) * height * fps * factor);
    return std::clamp<std::uint64_t>(bits, 800000, 40000000);
}

// Walks the SDP line by line and rewrites the fmtp lines of the Opus payload types; the other
// lines are copied with their endings. A text with no Opus payload type comes back unchanged.
std::string force_opus_stereo(std::string_view sdp) {
    const auto pts = direct::opus_payload_types(sdp);
    if (pts.empty()) return std::string(sdp);
    std::string out;
    out.reserve(sdp.size() + 64);
    static constexpr std::string_view stereo[] = {"stereo=1", "sprop-stereo=1"};
    for (auto raw : peer::sdp_lines(sdp)) {
        const auto line = peer::without_line_end(raw);
        if (!peer::is_fmtp_of(line, pts)) {
            out += raw;
            continue;
        }
        out += peer::with_fmtp_parameters(line, stereo);
        // Puts back the ending that was cut off before the rewrite, so each line keeps its own.
        out += raw.substr(line.size());
    }
    return out;
}

// Sorts into three groups and joins them, keeping the incoming order inside each group: H.264 with
// the wanted profile, the other codecs, then retransmission.
std::vector<wb::RtpCodecCapability> share_codec_order(std::vector<wb::RtpCodecCapability> codecs) {
    std::vector<wb::RtpCodecCapability> first, middle, last;
    for (auto& codec : codecs) {
        const auto mime = lower(codec.mime_type);
        if (mime == "video/h264" && codec.sdp_fmtp_line &&
            codec.sdp_fmtp_line->find("profile-level-id=42e01f") != std::string::npos)
            first.push_back(std::move(codec));
        else if (mime == "video/rtx")
            last.push_back(std::move(codec));
        else
            middle.push_back(std::move(codec));
    }
    std::move(middle.begin(), middle.end(), std::back_inserter(first));
    std::move(last.begin(), last.end(), std::back_inserter(first));
    return first;
}

std::vector<wb::RtpCodecCapability> share_codec_preferences(const wb::PeerConnectionFactory& factory) {
    return share_codec_order(factory.sender_capabilities(wb::MediaType::Video).codecs);
}

wb::RtcConfiguration p2p_rtc_configuration(const std::vector<model::IceServer>& ice_servers) {
    wb::RtcConfiguration config;
    for (const auto& server : ice_servers) {
        wb::IceServer kept{{}, server.username.value_or(""), server.credential.value_or("")};
        for (const auto& url : server.urls)
            if (is_stun_url(url)) kept.urls.push_back(url);
        // A server whose URLs were all dropped, such as one with TURN URLs alone, is not passed on
        // with an empty list.
        if (!kept.urls.empty()) config.ice_servers.push_back(std::move(kept));
    }
    // One address the library cannot take would refuse the whole configuration: such a
    // server is left out, as a room's connections leave it out.
    auto readable = wb::readable_ice_servers(std::move(config.ice_servers));
    if (readable.left_out > 0)
        ORU_LOG_LIMITED(base::logger("media_engine::p2p"), spdlog::level::warn,
                        "p2p share: the grant lists {} STUN servers the library cannot take, the first at place {}: "
                        "they are not used",
                        readable.left_out, readable.first_left_out);
    // The count is limited after the unreadable servers are gone, so those do not use up places.
    auto bounded = wb::bounded_ice_servers(std::move(readable.servers));
    if (bounded.cut())
        ORU_LOG_LIMITED(base::logger("media_engine::p2p"), spdlog::level::warn, "{}",
                        bounded.cut_text("p2p share: the grant lists", "STUN"));
    config.ice_servers = std::move(bounded.servers);
    config.continual_gathering_policy = wb::ContinualGatheringPolicy::GatherOnce;
    return config;
}

}  // namespace oru::media_engine::p2p

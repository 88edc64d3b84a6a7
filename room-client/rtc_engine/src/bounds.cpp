#include "oru/room/rtc_engine/bounds.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"

#include <fmt/format.h>

namespace oru::room::rtc_engine {

[[nodiscard]] std::expected<void, EngineError> check_participants(
    const std::vector<proto::ParticipantInfo>& participants) {
    if (participants.size() > kMaxParticipantsPerMessage)
        return std::unexpected(
            EngineError::internal(fmt::format("{} participants in one message, more than the {} accepted",
                                              participants.size(), kMaxParticipantsPerMessage)));
    for (const auto& p : participants) {
        const auto tracks = p.tracks.size() + p.data_tracks.size();
        if (tracks > kMaxTracksPerParticipant)
            return std::unexpected(
                EngineError::internal(fmt::format("participant {} has {} tracks, more than the {} accepted",
                                                  base::peer_text(p.identity), tracks, kMaxTracksPerParticipant)));
    }
    return {};
}

[[nodiscard]] std::expected<void, EngineError> check_media_sections(const webrtc_binding::PeerConnection& pc,
                                                                    std::uint32_t audio, std::uint32_t video) {
    const std::uint64_t present = pc.transceivers().size();
    const std::uint64_t wanted = std::uint64_t{audio} + video;
    if (present + wanted > kMaxMediaSections)
        return std::unexpected(EngineError::internal(
            fmt::format("{} audio and {} video sections asked for, {} present: more than the {} a connection takes",
                        audio, video, present, kMaxMediaSections)));
    return {};
}

std::vector<proto::IceServer> bounded_ice_servers(const std::vector<proto::IceServer>& servers) {
    std::vector<proto::IceServer> out;
    std::size_t urls = 0, total = 0;
    for (const auto& server : servers) total += server.urls.size();
    for (const auto& server : servers) {
        if (urls >= kMaxIceServerUrls || out.size() >= kMaxIceServerUrls) break;
        auto kept = server;
        if (kept.urls.size() > kMaxIceServerUrls - urls) kept.urls.resize(kMaxIceServerUrls - urls);
        urls += kept.urls.size();
        out.push_back(std::move(kept));
    }
    if (total > urls || servers.size() > out.size()) {
        ORU_LOG_LIMITED(base::logger("rtc_engine::rtc_session"), spdlog::level::warn,
                        "the server lists {} ICE servers with {} addresses; the first {} with {} are used",
                        servers.size(), total, out.size(), urls);
    }
    return out;
}

}  // namespace oru::room::rtc_engine

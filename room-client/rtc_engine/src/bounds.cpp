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
        const auto refuse = [&](std::string_view what, std::size_t size, std::size_t bound) {
            return std::unexpected(
                EngineError::internal(fmt::format("participant {} has {} bytes of {}, more than the {} accepted",
                                                  base::peer_text(p.identity), size, what, bound)));
        };
        if (p.metadata.size() > kMaxParticipantMetadataBytes)
            return refuse("metadata", p.metadata.size(), kMaxParticipantMetadataBytes);
        if (p.name.size() > kMaxParticipantNameBytes) return refuse("name", p.name.size(), kMaxParticipantNameBytes);
        std::size_t attributes = 0;
        for (const auto& [key, value] : p.attributes) attributes += key.size() + value.size();
        if (attributes > kMaxParticipantAttributesBytes)
            return refuse("attributes", attributes, kMaxParticipantAttributesBytes);
        const auto tracks = p.tracks.size() + p.data_tracks.size();
        if (tracks > kMaxTracksPerParticipant)
            return std::unexpected(
                EngineError::internal(fmt::format("participant {} has {} tracks, more than the {} accepted",
                                                  base::peer_text(p.identity), tracks, kMaxTracksPerParticipant)));
    }
    return {};
}

namespace {

std::size_t own_text_bytes(const proto::ParticipantInfo& p) {
    std::size_t bytes = p.metadata.size() + p.name.size();
    for (const auto& [key, value] : p.attributes) bytes += key.size() + value.size();
    return bytes;
}

}  // namespace

std::expected<void, EngineError> HeldRecords::admit(const std::vector<proto::ParticipantInfo>& participants) {
    // What the room would hold after the message, each identity at its last record.
    std::unordered_map<std::string, std::size_t> changed;
    for (const auto& p : participants) {
        const bool gone = p.state == static_cast<std::int32_t>(proto::ParticipantState::Disconnected);
        changed[p.identity] = gone ? 0 : own_text_bytes(p);
    }
    std::size_t total = total_;
    for (const auto& [identity, bytes] : changed) {
        if (auto it = by_identity_.find(identity); it != by_identity_.end()) total -= it->second;
        total += bytes;
    }
    if (total > kMaxRoomRecordBytes)
        return std::unexpected(EngineError::internal(
            fmt::format("the room's participants would hold {} bytes of metadata, names and attributes, more than "
                        "the {} accepted",
                        total, kMaxRoomRecordBytes)));
    for (auto& [identity, bytes] : changed) {
        if (bytes == 0)
            by_identity_.erase(identity);
        else
            by_identity_.insert_or_assign(identity, bytes);
    }
    total_ = total;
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

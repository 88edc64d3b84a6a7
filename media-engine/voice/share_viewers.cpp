// The direct share's sessions in the statistics: their video records and candidate
// pairs, ids marked by session.

#include "oru/media_engine/voice/share_viewers.hpp"

#include <fmt/format.h>

#include "oru/media_engine/voice/stats_reader.hpp"

namespace oru::media_engine::voice {

namespace rs = oru::model::rtc_stats;

bool keep_viewer_record(rs::RtcStats& record, std::uint64_t peer_id) {
    const auto mark = [peer_id](std::string& id) { id = fmt::format("p2p{}:{}", peer_id, id); };
    if (auto* in = std::get_if<rs::InboundRtpStats>(&record)) {
        if (in->rtp_stream.kind != "video") return false;
        mark(in->base.id);
        return true;
    }
    if (auto* out = std::get_if<rs::OutboundRtpStats>(&record)) {
        if (out->rtp_stream.kind != "video") return false;
        mark(out->base.id);
        mark(out->outbound.media_source_id);
        return true;
    }
    if (auto* source = std::get_if<rs::MediaSourceStats>(&record)) {
        if (source->media_source.kind != "video") return false;
        mark(source->base.id);
        return true;
    }
    if (auto* pair = std::get_if<rs::CandidatePairStats>(&record)) {
        // Summed with the room's own pairs: a share's pair must never pass for the one
        // a room transport selected.
        mark(pair->base.id);
        return true;
    }
    return false;
}

boost::asio::awaitable<std::expected<ShareViewerStats, ShareViewerReadError>> read_share_viewer_stats(
    std::vector<ShareViewerConnection> viewers) {
    ShareViewerStats out;
    for (auto& viewer : viewers) {
        auto stats = co_await read_connection_stats(viewer.connection);
        if (!stats) co_return std::unexpected(ShareViewerReadError{viewer.peer_id, std::move(stats.error())});
        if (!viewer.sharer && viewer.video_track_id) out.share_tracks.push_back(*viewer.video_track_id);
        for (auto& record : *stats)
            if (keep_viewer_record(record, viewer.peer_id)) out.records.push_back(std::move(record));
    }
    co_return out;
}

}  // namespace oru::media_engine::voice

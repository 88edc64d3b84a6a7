// The direct share's sessions in the statistics: their video records and candidate
// pairs, ids marked by session.

#include "oru/media_engine/voice/share_viewers.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "oru/base/all_together.hpp"
#include "oru/media_engine/voice/stats_reader.hpp"

namespace oru::media_engine::voice {

namespace rs = oru::model::rtc_stats;

// Tells whether a record joins the viewer's statistics, and rewrites its ids in place only when it
// does. Video RTP streams and video sources are kept, and candidate pairs of whatever kind; all
// else is dropped. With peer_id 7 an id "A1" becomes "p2p7:A1", so equal ids from two sessions
// stay apart.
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
        // The reference gets the same mark as the source record's own id below, so the two still
        // match after the rewrite.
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

boost::asio::awaitable<ShareViewerRead> read_share_viewer(ShareViewerConnection viewer) {
    auto reading = read_connection_stats(viewer.connection);
    auto stats = co_await std::move(reading);
    if (!stats) co_return std::unexpected(ShareViewerReadError{viewer.peer_id, std::move(stats.error())});
    ShareViewerStats out;
    out.peer_id = viewer.peer_id;
    // Taken once the answer is in, so the time the read itself took counts in the interval its
    // rates are worked out over.
    out.taken = std::chrono::steady_clock::now();
    if (!viewer.sharer && viewer.video_track_id) out.share_tracks.push_back(*viewer.video_track_id);
    for (auto& record : *stats)
        if (keep_viewer_record(record, viewer.peer_id)) out.records.push_back(std::move(record));
    co_return out;
}

boost::asio::awaitable<std::vector<ShareViewerRead>> read_share_viewers(ShareViewerHistories& histories,
                                                                        std::vector<ShareViewerConnection> viewers) {
    // Must run before the viewers are moved from below, since it matches on their peer ids. A peer
    // id that goes away and comes back starts with an empty history, not with the old session's
    // counters.
    std::erase_if(histories, [&](const auto& entry) {
        return std::none_of(viewers.begin(), viewers.end(),
                            [&](const ShareViewerConnection& viewer) { return viewer.peer_id == entry.first; });
    });
    std::vector<boost::asio::awaitable<ShareViewerRead>> reads;
    reads.reserve(viewers.size());
    for (auto& viewer : viewers) reads.push_back(read_share_viewer(std::move(viewer)));
    auto reading = base::all_together(std::move(reads));
    co_return co_await std::move(reading);
}

void add_share_viewer_reads(model::VoiceStatsSample& sample, ShareViewerHistories& histories,
                            std::vector<ShareViewerRead> reads, float delay_ms, bool direct,
                            const ShareViewerSkipped& skipped) {
    for (auto& read : reads) {
        // A failed read leaves the history's time and counters as they were. With reads good at 10
        // s, failed at 11 s and good at 12 s, the last one is measured over 2 seconds.
        if (!read) {
            const auto peer = read.error().peer_id;
            skipped(histories[peer].warnings, peer, read.error().error);
            continue;
        }
        auto& history = histories[read->peer_id];
        // A new session's first summary gives no rates: its time does not matter.
        const float seconds = history.taken ? std::chrono::duration<float>(read->taken - *history.taken).count() : 0.0F;
        history.taken = read->taken;
        add_share_viewer_sample(sample,
                                summarize_rtc_stats(read->records, history.counters, seconds, delay_ms,
                                                    direct ? read->share_tracks : std::vector<std::string>{}, direct));
    }
}

namespace {

// Compares b with the room left above a, so the test itself cannot wrap: for a = 4294967290 and b
// = 10 only 5 are left, and the result stays at 4294967295.
std::uint32_t saturated_sum(std::uint32_t a, std::uint32_t b) {
    return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Widened before the multiplication, which could otherwise wrap in 32 bits.
std::uint64_t frame_area(const model::ShareOutStats& share) { return std::uint64_t{share.width} * share.height; }

}  // namespace

// Folds one viewer's summary into the sample. The first outgoing share is taken over whole; for
// later ones the amounts add up, while picture size, frame rates, encoder and limitation come
// together from the larger frame. 1280x720 at 1500 kbps and 1920x1080 at 3000 kbps give 1920x1080
// at 4500 kbps.
void add_share_viewer_sample(model::VoiceStatsSample& sample, model::VoiceStatsSample viewer) {
    sample.in_kbps += viewer.in_kbps;
    sample.out_kbps += viewer.out_kbps;
    if (viewer.share_out) {
        if (!sample.share_out) {
            sample.share_out = std::move(viewer.share_out);
        } else {
            auto& sum = *sample.share_out;
            auto& one = *viewer.share_out;
            // On a tie the later stream, as among the layers of one report.
            if (frame_area(one) >= frame_area(sum)) {
                sum.fps = one.fps;
                sum.encoded_fps = one.encoded_fps;
                sum.width = one.width;
                sum.height = one.height;
                sum.limitation = std::move(one.limitation);
                sum.encoder = std::move(one.encoder);
            }
            sum.kbps += one.kbps;
            sum.target_kbps += one.target_kbps;
            sum.huge_frames = saturated_sum(sum.huge_frames, one.huge_frames);
            sum.nacks = saturated_sum(sum.nacks, one.nacks);
            sum.plis = saturated_sum(sum.plis, one.plis);
            // Two shares that both carry a viewer count add those counts and leave layers alone;
            // if either has none, the layers are added instead.
            if (sum.direct_viewers && one.direct_viewers)
                sum.direct_viewers = saturated_sum(*sum.direct_viewers, *one.direct_viewers);
            else
                sum.layers = saturated_sum(sum.layers, one.layers);
        }
    }
    if (!viewer.streams_in.empty()) {
        std::move(viewer.streams_in.begin(), viewer.streams_in.end(), std::back_inserter(sample.streams_in));
        // Highest rate first, which the front() below relies on. Streams of equal rate keep their
        // order, those already in the sample ahead of this viewer's.
        std::stable_sort(sample.streams_in.begin(), sample.streams_in.end(),
                         [](const auto& a, const auto& b) { return a.kbps > b.kbps; });
        // A copy, so clearing its key leaves the entry in streams_in with its own.
        sample.stream_in = sample.streams_in.front();
        sample.stream_in->stream_key.clear();  // the watched share's numbers, without its name
    }
}

}  // namespace oru::media_engine::voice

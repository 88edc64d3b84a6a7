#pragma once

// The connections of a direct (peer-to-peer) share as the statistics see them: each
// viewer's peer connection is read beside the room's own, and of its records only the
// video and the candidate pairs go on, their ids marked with the viewer's session so
// that two viewers' records never share an id.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/base/log_limit.hpp"
#include "oru/media_engine/voice/rtc_stats_summary.hpp"
#include "oru/media_engine/voice/stats_reader.hpp"
#include "oru/model/stats/rtc_stats.hpp"
#include "oru/model/voice/stats.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::media_engine::voice {

// One session of the peer-to-peer engine: where we watch, the sharer's identity is
// set; where we share, the video track id is the one sent to that viewer.
struct ShareViewerConnection {
    std::uint64_t peer_id = 0;
    webrtc_binding::PeerConnection connection;
    std::optional<std::string> sharer;
    std::optional<std::string> video_track_id;
};

// The peer-to-peer share engine as the voice room's statistics read it.
class ShareViewerSource {
public:
    virtual ~ShareViewerSource() = default;
    // A copy of the sessions, taken under the engine's lock.
    [[nodiscard]] virtual std::vector<ShareViewerConnection> viewer_connections() = 0;
    // Whether a direct share of ours runs.
    [[nodiscard]] virtual bool has_share() = 0;
};

// Keeps a viewer's "inbound-rtp", "outbound-rtp" and "media-source" records of kind
// "video" with "p2p{peer}:" before their id (and before an outbound record's media
// source id), and its candidate pairs unchanged; false for every other record.
[[nodiscard]] bool keep_viewer_record(model::rtc_stats::RtcStats& record, std::uint64_t peer_id);

struct ShareViewerStats {
    std::uint64_t peer_id = 0;
    std::vector<model::rtc_stats::RtcStats> records;
    // The video track ids that our own direct share sends, one per viewer.
    std::vector<std::string> share_tracks;
    // When the read ended: the records' counters are as of then.
    std::chrono::steady_clock::time_point taken;
};

// A session whose statistics could not be read, and why.
struct ShareViewerReadError {
    std::uint64_t peer_id = 0;
    webrtc_binding::RtcError error;
};

using ShareViewerRead = std::expected<ShareViewerStats, ShareViewerReadError>;

// Reads one session's statistics: its kept records, and the video track it is sent
// when we share to it.
boost::asio::awaitable<ShareViewerRead> read_share_viewer(ShareViewerConnection viewer);

// Each session's counters apart, with the time they were taken at (none before its first
// good read), and its own warning limiter: a session whose read fails is left out of
// that sample alone and measures its next growth over the time since; one that leaves
// simply stops adding to the sample; a new one's first report is only where its growth
// starts; one failing session never holds back the first warning of another.
struct ShareViewerHistory {
    base::LogLimiter warnings;
    RtcStatsCounters counters;
    std::optional<std::chrono::steady_clock::time_point> taken;
};
using ShareViewerHistories = std::map<std::uint64_t, ShareViewerHistory>;

// Forgets the histories of the sessions no longer among `viewers`, then reads every
// session at once: one slow to answer holds up none of the others.
boost::asio::awaitable<std::vector<ShareViewerRead>> read_share_viewers(ShareViewerHistories& histories,
                                                                        std::vector<ShareViewerConnection> viewers);

// Adds the sessions' reads to `sample`, each summarized against its own history over
// the time since its own previous good read; the tracks our direct share sends count as
// our share only when `direct` (a share in the room counts before a direct one). A
// failed read leaves its history as it was and is handed to `skipped` with that
// session's limiter.
using ShareViewerSkipped =
    std::function<void(base::LogLimiter& warnings, std::uint64_t peer_id, const webrtc_binding::RtcError& error)>;
void add_share_viewer_reads(model::VoiceStatsSample& sample, ShareViewerHistories& histories,
                            std::vector<ShareViewerRead> reads, float delay_ms, bool direct,
                            const ShareViewerSkipped& skipped);

// Adds one session's summary, measured against that session's own counters, to the
// sample of the room: its rates to the room's, its share stream as one more of a
// direct share's (the largest stream gives the share its frame figures), its incoming
// streams to the room's, busiest first again.
void add_share_viewer_sample(model::VoiceStatsSample& sample, model::VoiceStatsSample viewer);

}  // namespace oru::media_engine::voice

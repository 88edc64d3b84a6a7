#pragma once

// The connections of a direct (peer-to-peer) share as the statistics see them: each
// viewer's peer connection is read beside the room's own, and of its records only the
// video and the candidate pairs go on, their ids marked with the viewer's session so
// that two viewers' records never share an id.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// Reads one session's statistics on the statistics thread, as `source` (the session's
// own, so that one stuck session never stops another being read): its kept records,
// and the video track it is sent when we share to it.
boost::asio::awaitable<std::expected<ShareViewerStats, ShareViewerReadError>> read_share_viewer(
    StatsSource& source, ShareViewerConnection viewer);

// Adds one session's summary, measured against that session's own counters, to the
// sample of the room: its rates to the room's, its share stream as one more of a
// direct share's (the largest stream gives the share its frame figures), its incoming
// streams to the room's, busiest first again.
void add_share_viewer_sample(model::VoiceStatsSample& sample, model::VoiceStatsSample viewer);

}  // namespace oru::media_engine::voice

#pragma once

// What the engine counted of the media on one participant's connections, summed per
// kind, for the control API: how a member's link treats what the server sends it and
// what it sends, as the server's own engine saw it. A test reads it to see, for one, that
// the key-frame requests a member makes of a forwarded picture are answered.
//
// {"sent": {"audio": {...}, "video": {...}}, "received": {"audio": {...}, "video": {...}}}
// "sent" is what the server sends the member: "packets" (of which "retransmitted"),
// "frames" and "keyFrames" the server sent (for video, of the frames, "passedOnFrames"
// went on as their publisher encoded them and "encodedFrames" were encoded here), and
// the member's feedback on them: "nacks",
// "plis", "firs" (the retransmission and key-frame requests it made). "received" is what
// the member sends the server: "packets" (of which "retransmitted"), "lost", "frames"
// and "keyFrames" decoded, the requests the server made of the member ("nacks", "plis",
// "firs"), and for audio the "samples"
// received and the "concealedSamples" and "concealmentEvents" of the server's own
// playout where packets were missing.

#include "oru/json/value.hpp"
#include "oru/model/stats/rtc_stats.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace oru::media_server {

// The counters of one statistics report (one or more connections' records together).
[[nodiscard]] json::Value media_counters_of(const std::vector<model::rtc_stats::RtcStats>& records);

// Reads the reports of the connections and counts them; a connection whose report
// cannot be read adds nothing.
[[nodiscard]] boost::asio::awaitable<json::Value> read_media_counters(
    std::vector<webrtc_binding::PeerConnection> connections);

}  // namespace oru::media_server

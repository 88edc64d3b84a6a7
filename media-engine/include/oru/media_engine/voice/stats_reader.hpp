#pragma once

// A connection's statistics are asked of the library by a job posted to its signalling
// thread, and the answer is awaited on the caller's loop, each read within its own
// bound: a library slow to answer (a flood of candidates held it for minutes) leaves the
// runtime's thread, which runs chat and the rest of voice, free. That holds only while
// the library's `post_to_library` returns without running the job: the real library's
// does; a stand-in whose job runs inline and blocks holds the caller's loop with it.

#include <chrono>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/model/stats/rtc_stats.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::media_engine::voice {

// How long a read waits for the library's report. The statistics are sampled once a
// second: a report that never comes must fail that sample within a few of them, not
// hold up every later sample of the connection.
inline constexpr std::chrono::seconds stats_read_bound{3};

using StatsRead = std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>;

// The connection's report, awaited on the caller's executor; a report that has not come
// within `stats_read_bound` fails the read with "get_stats timed out". Such a question
// stays with the library until the library answers or drops it, and while it does the
// connection (any copy of it) is not asked again: the read fails at once with
// "get_stats still outstanding", so a library that never answers holds one question of
// a connection, not one more every sample, whichever reader asks, also when two reads
// of it start together. The question keeps nothing of the connection, and an answer
// that comes after the read or its runtime ended is dropped.
[[nodiscard]] boost::asio::awaitable<StatsRead> read_connection_stats(webrtc_binding::PeerConnection connection);

// A read with the time it ended: the counters it gives are as of then, so that the time
// a slow read took belongs to the growth it measures.
struct TimedStatsRead {
    StatsRead stats;
    std::chrono::steady_clock::time_point taken;
};
[[nodiscard]] boost::asio::awaitable<TimedStatsRead> read_timed(webrtc_binding::PeerConnection connection);

}  // namespace oru::media_engine::voice

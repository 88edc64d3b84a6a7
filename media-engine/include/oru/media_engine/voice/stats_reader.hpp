#pragma once

// Asking the library for a connection's statistics waits until the library's own
// threads take the question, and a flood of candidates can hold them for minutes. The
// question is therefore asked on a thread kept for it, so that the runtime's thread
// (which runs chat and the rest of voice) never waits on the library.

#include <chrono>
#include <expected>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/model/stats/rtc_stats.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::media_engine::voice {

// The one thread that asks for statistics ("oru-voice-stats").
[[nodiscard]] boost::asio::any_io_executor stats_executor();

// The connection's report, asked on the statistics thread; the caller resumes on its
// own executor.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>>
read_connection_stats(webrtc_binding::PeerConnection connection);

// Waits, at most `bound`, until every read handed to the statistics thread has handed
// its result back; false when one is still out. The owner of a runtime that has run
// reads calls it after the runtime has stopped and before it is destroyed: a read that
// finished later would hand its result to a runtime already gone.
[[nodiscard]] bool finish_stats_reads(std::chrono::milliseconds bound);

}  // namespace oru::media_engine::voice

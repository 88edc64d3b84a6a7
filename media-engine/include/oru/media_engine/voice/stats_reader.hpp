#pragma once

// Asking the library for a connection's statistics waits until the library's own
// threads take the question, and a flood of candidates can hold them for minutes. The
// question is therefore asked on a thread kept for it, so that the runtime's thread
// (which runs chat and the rest of voice) never waits on the library.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/base/log_limit.hpp"
#include "oru/model/stats/rtc_stats.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::media_engine::voice {

// How long a read waits for the library's report. The statistics are sampled once a
// second: a report that never comes must fail that sample within a few of them, not
// hold up every later sample of the connection.
inline constexpr std::chrono::seconds stats_read_bound{3};

// The connection's report, asked on the statistics thread of the caller's runtime
// ("oru-voice-stats"); the caller resumes on its own executor. A report that has not
// come within `stats_read_bound` fails the read with "get_stats timed out". Destroying the runtime
// waits (2 s at most) for the reads it handed out to end; one that ends later finds
// its caller gone with the runtime, and its result is dropped.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>>
read_connection_stats(webrtc_binding::PeerConnection connection);

// One connection that the statistics ask again at every sample: a publisher, a
// subscriber, a pair, a share session. A read that outlived its caller's bound is
// still with the library until the library answers or drops it; while it is, the
// connection is not asked again (the read fails at once with "get_stats still
// outstanding"), so a library that never answers holds one question of it, not one
// more every sample. A read of another connection (the old one replaced by a restart)
// is asked at once: the old connection's question is let go of, as it is when the
// source itself goes, so that it keeps neither that connection nor its wait alive, and
// the library's late answer to it is dropped. Each source has its own warning limiter:
// one failing source never holds back the first warning of another.
class StatsSource {
public:
    StatsSource() = default;
    StatsSource(const StatsSource&) = delete;
    StatsSource& operator=(const StatsSource&) = delete;
    ~StatsSource();

    [[nodiscard]] boost::asio::awaitable<
        std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>>
    read(webrtc_binding::PeerConnection connection);

    // Whether an earlier read is still with the library.
    [[nodiscard]] bool outstanding() const;

    base::LogLimiter& warnings() { return *warnings_; }

    // The last question asked, shared with its read on the statistics thread.
    struct Question;

private:
    std::shared_ptr<Question> question_;
    std::unique_ptr<base::LogLimiter> warnings_ = std::make_unique<base::LogLimiter>();
};

}  // namespace oru::media_engine::voice

#pragma once

// Asking the library for a connection's statistics waits until the library's own
// threads take the question, and a flood of candidates can hold them for minutes. The
// question is therefore put on a thread kept for it, so that the runtime's thread
// (which runs chat and the rest of voice) never waits on the library; the answer is
// awaited back on the runtime, each read within its own bound.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/log_limit.hpp"
#include "oru/model/stats/rtc_stats.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::media_engine::voice {

// How long a read waits for the library's report. The statistics are sampled once a
// second: a report that never comes must fail that sample within a few of them, not
// hold up every later sample of the connection.
inline constexpr std::chrono::seconds stats_read_bound{3};

using StatsRead = std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>;

// The connection's report. The question is put on the statistics thread of the caller's
// runtime ("oru-voice-stats") and its answer awaited on the caller's executor; a report
// that has not come within `stats_read_bound` fails the read with "get_stats timed
// out". Such a question stays with the library until the library answers or drops it,
// and while it does the connection (any copy of it) is not asked again: the read fails
// at once with "get_stats still outstanding", so a library that never answers holds one
// question of a connection, not one more every sample, whichever source asks, also
// when two reads of it start together. The question keeps nothing of the connection,
// and its late answer is dropped. Destroying the runtime waits (2 s at most) for the
// questions being put on its statistics thread; the question is made on the caller's
// loop before it is handed over, so a put that runs later touches nothing of the
// runtime and its answer is dropped.
[[nodiscard]] boost::asio::awaitable<StatsRead> read_connection_stats(webrtc_binding::PeerConnection connection);

// One connection that the statistics ask again at every sample (a publisher, a
// subscriber, a pair, a share session), with its own warning limiter: one failing
// source never holds back the first warning of another.
class StatsSource {
public:
    [[nodiscard]] boost::asio::awaitable<StatsRead> read(webrtc_binding::PeerConnection connection) {
        return read_connection_stats(std::move(connection));
    }

    base::LogLimiter& warnings() { return *warnings_; }

private:
    std::unique_ptr<base::LogLimiter> warnings_ = std::make_unique<base::LogLimiter>();
};

// A read with the time it ended: the counters it gives are as of then, so that the time
// a slow read took belongs to the growth it measures.
struct TimedStatsRead {
    StatsRead stats;
    std::chrono::steady_clock::time_point taken;
};
[[nodiscard]] boost::asio::awaitable<TimedStatsRead> read_timed(StatsSource& source,
                                                                webrtc_binding::PeerConnection connection);

// Runs every task at once on the caller's executor and gives their results in the
// order given, once all have ended: the reads of one sample, so that a connection slow
// to answer holds up none of the others' figures. A cancellation of the caller reaches
// every task, and the caller resumes only after all have ended, so that a task may use
// what the caller's frame holds.
template <typename T>
[[nodiscard]] boost::asio::awaitable<std::vector<T>> all_together(std::vector<boost::asio::awaitable<T>> tasks) {
    namespace asio = boost::asio;
    if (tasks.empty()) co_return std::vector<T>{};
    const auto executor = co_await asio::this_coro::executor;
    using Started = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<T>>(), asio::deferred));
    std::vector<Started> started;
    started.reserve(tasks.size());
    for (auto& task : tasks) started.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(started));
    auto ending = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, errors, results] = co_await std::move(ending);
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    co_return std::move(results);
}

}  // namespace oru::media_engine::voice

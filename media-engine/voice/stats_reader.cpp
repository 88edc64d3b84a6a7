#include "oru/media_engine/voice/stats_reader.hpp"

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/thread_pool.hpp>

#include "oru/base/run_on.hpp"

namespace oru::media_engine::voice {

namespace asio = boost::asio;

asio::any_io_executor stats_executor() {
    // One thread: `run_on` needs an executor that runs one thing at a time, and one
    // stuck question only holds up the next statistics sample, never the caller.
    static asio::thread_pool pool(1);
    static const bool named = [] {
        asio::post(pool, [] { pthread_setname_np(pthread_self(), "oru-voice-stats"); });
        return true;
    }();
    (void)named;
    return pool.get_executor();
}

namespace {

// The reads handed to the statistics thread whose result has not been handed back yet.
struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
};

InFlight& in_flight() {
    static InFlight reads;
    return reads;
}

// Counted from the caller's thread when the read is handed over; the count drops on the
// statistics thread as the read ends there, in the same job that hands the result back.
struct Counted {
    Counted() {
        std::lock_guard lock(in_flight().mutex);
        ++in_flight().count;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() {
        {
            std::lock_guard lock(in_flight().mutex);
            --in_flight().count;
        }
        in_flight().idle.notify_all();
    }
};

asio::awaitable<std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>> ask(
    webrtc_binding::PeerConnection connection, std::unique_ptr<Counted> counted) {
    auto stats = co_await connection.get_stats();
    counted.reset();
    co_return stats;
}

}  // namespace

asio::awaitable<std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>> read_connection_stats(
    webrtc_binding::PeerConnection connection) {
    co_return co_await base::run_on(stats_executor(), ask(std::move(connection), std::make_unique<Counted>()));
}

bool finish_stats_reads(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    {
        std::unique_lock lock(in_flight().mutex);
        if (!in_flight().idle.wait_until(lock, end, [] { return in_flight().count == 0; })) return false;
    }
    // The last read's hand-back ran in the job that ended it: a job queued after it on
    // the one statistics thread runs once that hand-back no longer touches its runtime.
    auto drained = asio::post(stats_executor(), asio::use_future([] {}));
    return drained.wait_until(end) == std::future_status::ready;
}

}  // namespace oru::media_engine::voice

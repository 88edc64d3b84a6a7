#include "oru/media_engine/voice/stats_reader.hpp"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/base/thread_name.hpp"
#include "oru/base/log.hpp"
#include "oru/base/run_on.hpp"

namespace oru::media_engine::voice {

namespace asio = boost::asio;

namespace {

// How long a runtime being destroyed waits for the reads it handed out.
constexpr std::chrono::seconds hand_back_bound{2};

// The statistics thread of one runtime, kept as a service of the runtime's context so
// that the context's destruction waits, first, for every read that is to hand its
// result back to it: a read that finished later would post into a context already gone.
class StatsReads final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit StatsReads(asio::execution_context& context)
        : asio::execution_context::service(context), pool_(std::make_unique<asio::thread_pool>(1)) {
        asio::post(*pool_, [] { oru::base::name_this_thread("oru-voice-stats"); });
    }
    ~StatsReads() override = default;

    asio::any_io_executor executor() { return pool_->get_executor(); }

    // Counted on the caller's thread when a read is handed over, uncounted on the
    // statistics thread in the job that hands its result back.
    void started() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void ended() {
        {
            std::lock_guard lock(mutex_);
            --count_;
        }
        idle_.notify_all();
    }

private:
    // Runs while the context's scheduler still takes posts: the hand-backs that come in
    // now are queued there and destroyed with it, never run.
    void shutdown() override {
        const auto end = std::chrono::steady_clock::now() + hand_back_bound;
        bool drained = false;
        {
            std::unique_lock lock(mutex_);
            drained = idle_.wait_until(lock, end, [this] { return count_ == 0; });
        }
        if (drained) {
            // The last read's hand-back ran in the job that ended it: a job queued after
            // it on the one statistics thread runs once that hand-back is done.
            drained = asio::post(*pool_, asio::use_future([] {})).wait_until(end) == std::future_status::ready;
        }
        if (!drained) {
            // The library still holds a read: joining its thread could wait for ever, so
            // the thread is left to end with the process.
            base::logger("media_engine::voice")
                ->warn("a statistics read was still with the library when its runtime ended");
            (void)pool_.release();
        }
    }

    std::unique_ptr<asio::thread_pool> pool_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

asio::execution_context::id StatsReads::id;

struct Counted {
    explicit Counted(StatsReads& reads) : reads(reads) { reads.started(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { reads.ended(); }
    StatsReads& reads;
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
    const auto caller = co_await asio::this_coro::executor;
    // One thread per runtime: `run_on` needs an executor that runs one thing at a time,
    // and one stuck question only holds up the next statistics sample, never the caller.
    auto& reads = asio::use_service<StatsReads>(asio::query(caller, asio::execution::context));
    co_return co_await base::run_on(reads.executor(), ask(std::move(connection), std::make_unique<Counted>(reads)));
}

}  // namespace oru::media_engine::voice

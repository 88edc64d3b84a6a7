#include "oru/media_engine/voice/stats_reader.hpp"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/base/log.hpp"
#include "oru/base/run_on.hpp"
#include "oru/base/thread_name.hpp"

namespace oru::media_engine::voice {

namespace asio = boost::asio;

namespace {

// How long a runtime being destroyed waits for the questions being put.
constexpr std::chrono::seconds hand_back_bound{2};

// The count of questions being put to the library. Shared with the puts themselves: one
// the library still holds up when the runtime ends is uncounted later, on the
// statistics thread, after the service that waited for it is gone.
class PutCount {
public:
    // Counted on the caller's thread when a question is handed over, uncounted on the
    // statistics thread once the library has taken it.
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
    [[nodiscard]] bool idle_by(std::chrono::steady_clock::time_point end) {
        std::unique_lock lock(mutex_);
        return idle_.wait_until(lock, end, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

// The statistics thread of one runtime, kept as a service of the runtime's context so
// that the context's destruction joins it once no question is being put. A question
// goes back to its caller only while the caller's loop lives (`run_on` from another
// context): one that comes after the runtime ended is dropped.
class StatsThread final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit StatsThread(asio::execution_context& context)
        : asio::execution_context::service(context), pool_(std::make_unique<asio::thread_pool>(1)) {
        asio::post(*pool_, [] { oru::base::name_this_thread("oru-voice-stats"); });
    }

    asio::any_io_executor executor() { return pool_->get_executor(); }
    const std::shared_ptr<PutCount>& puts() const { return puts_; }

private:
    void shutdown() override {
        const auto end = std::chrono::steady_clock::now() + hand_back_bound;
        bool drained = puts_->idle_by(end);
        if (drained) {
            // The last put's hand-back ran in the job that ended it: a job queued after
            // it on the one statistics thread runs once that hand-back is done.
            drained = asio::post(*pool_, asio::use_future([] {})).wait_until(end) == std::future_status::ready;
        }
        if (!drained) {
            // The library still holds the thread: joining it could wait for ever, so the
            // thread is left to end with the process.
            base::logger("media_engine::voice")
                ->warn("a statistics read was still with the library when its runtime ended");
            (void)pool_.release();
        }
    }

    std::unique_ptr<asio::thread_pool> pool_;
    const std::shared_ptr<PutCount> puts_ = std::make_shared<PutCount>();
};

asio::execution_context::id StatsThread::id;

struct Counted {
    explicit Counted(std::shared_ptr<PutCount> puts) : puts(std::move(puts)) { this->puts->started(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { puts->ended(); }
    const std::shared_ptr<PutCount> puts;
};

// On the statistics thread: hands the question to the library. The question was made on
// the caller's loop, so a put that runs after the runtime ended touches nothing of it.
// The count ends only once the connection is let go of here too.
asio::awaitable<void> put(webrtc_binding::StatsAsking asking, std::unique_ptr<Counted> counted) {
    std::move(asking).put();
    counted.reset();
    co_return;
}

}  // namespace

asio::awaitable<StatsRead> read_connection_stats(webrtc_binding::PeerConnection connection) {
    const auto caller = co_await asio::this_coro::executor;
    // Checked and counted in one step: of two reads of one connection started together,
    // only the first asks.
    auto asking = connection.ask_stats_unless_held(caller);
    if (!asking)
        co_return std::unexpected(
            webrtc_binding::RtcError{webrtc_binding::RtcErrorKind::Internal, "get_stats still outstanding"});
    const auto question = asking->question();
    { auto gone = std::move(connection); }
    // One thread per runtime: `run_on` needs an executor that runs one thing at a time.
    auto& thread = asio::use_service<StatsThread>(asio::query(caller, asio::execution::context));
    auto putting = put(std::move(*asking), std::make_unique<Counted>(thread.puts()));
    auto asking_done = base::run_on(thread.executor(), std::move(putting));
    co_await std::move(asking_done);
    auto answering = question.answer(stats_read_bound);
    co_return co_await std::move(answering);
}

asio::awaitable<TimedStatsRead> read_timed(StatsSource& source, webrtc_binding::PeerConnection connection) {
    auto reading = source.read(std::move(connection));
    auto stats = co_await std::move(reading);
    co_return TimedStatsRead{std::move(stats), std::chrono::steady_clock::now()};
}

}  // namespace oru::media_engine::voice

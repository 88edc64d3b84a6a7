#include "oru/media_engine/voice/stats_reader.hpp"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/base/thread_name.hpp"
#include "oru/base/log.hpp"
#include "oru/base/run_on.hpp"
#include "oru/base/task.hpp"

namespace oru::media_engine::voice {

namespace asio = boost::asio;

// The questions whose waits run on one runtime's statistics thread. Those waits hold
// the thread's strands, so the thread's end lets go of every question still kept
// before the thread goes; a question let go of afterwards touches nothing of it.
class AskedQuestions {
public:
    // False once the thread has ended: the question is then not kept.
    [[nodiscard]] bool add(std::weak_ptr<StatsSource::Question> question) {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        std::erase_if(questions_, [](const auto& kept) { return kept.expired(); });
        questions_.push_back(std::move(question));
        return true;
    }

    // Runs `job` (which may post onto the thread) only while the thread runs.
    template <typename Job>
    void while_running(Job&& job) {
        std::lock_guard lock(mutex_);
        if (!ended_) std::forward<Job>(job)();
    }

    void end();

private:
    std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::weak_ptr<StatsSource::Question>> questions_;
};

namespace {

// How long a runtime being destroyed waits for the reads it handed out.
constexpr std::chrono::seconds hand_back_bound{2};

// The count of reads handed to the library. Shared with the reads themselves: one the
// library still holds when the runtime ends is uncounted later, on the statistics
// thread, after the service that waited for it is gone.
class ReadCount {
public:
    // Counted on the caller's thread when a read is handed over, uncounted on the
    // statistics thread when the library has answered it.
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
// that the context's destruction joins it once no read is with the library. A read's
// result goes back to its caller only while the caller's loop lives (`run_on` from
// another context): one that comes after the runtime ended is dropped.
class StatsReads final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit StatsReads(asio::execution_context& context)
        : asio::execution_context::service(context), pool_(std::make_unique<asio::thread_pool>(1)) {
        asio::post(*pool_, [] { oru::base::name_this_thread("oru-voice-stats"); });
    }
    ~StatsReads() override {
        // The questions still kept hold the thread's strands: they let go of them while
        // the thread's machinery still stands.
        if (pool_) asked_->end();
    }

    asio::any_io_executor executor() { return pool_->get_executor(); }
    const std::shared_ptr<ReadCount>& reads() const { return reads_; }
    const std::shared_ptr<AskedQuestions>& asked() const { return asked_; }

private:
    void shutdown() override {
        const auto end = std::chrono::steady_clock::now() + hand_back_bound;
        bool drained = reads_->idle_by(end);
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
    const std::shared_ptr<ReadCount> reads_ = std::make_shared<ReadCount>();
    const std::shared_ptr<AskedQuestions> asked_ = std::make_shared<AskedQuestions>();
};

asio::execution_context::id StatsReads::id;

struct Counted {
    explicit Counted(std::shared_ptr<ReadCount> reads) : reads(std::move(reads)) { this->reads->started(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { reads->ended(); }
    const std::shared_ptr<ReadCount> reads;
};

using StatsResult = std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>;

}  // namespace

struct StatsSource::Question {
    explicit Question(std::weak_ptr<const void> connection) : connection(std::move(connection)) {}

    [[nodiscard]] bool is_for(const webrtc_binding::PeerConnection& other) const {
        const auto key = other.key();
        return !connection.owner_before(key) && !key.owner_before(connection);
    }

    // The wait for the library's answer, kept so that the question can be let go of;
    // one let go of before its wait began ends at once.
    // Called on the statistics thread, which `asked` follows.
    void keep(base::TaskHandle<StatsResult> reading, std::shared_ptr<AskedQuestions> asked,
              std::weak_ptr<Question> self) {
        std::lock_guard lock(mutex_);
        if (!asked->add(std::move(self))) return;
        asked_ = std::move(asked);
        reading_ = std::move(reading);
        if (dropped_) reading_->cancel();
    }

    // Ends the wait: its copy of the connection and its timer go with it, and the
    // library's answer, should it still come, finds nobody and is dropped. Once the
    // statistics thread has ended, the wait went with it and nothing is left to end.
    void drop() {
        std::lock_guard lock(mutex_);
        dropped_ = true;
        if (reading_) asked_->while_running([this] { reading_->cancel(); });
    }

    // The statistics thread ends: the wait's handle (and the strand it holds) goes
    // while that thread's machinery still stands.
    void abandon() {
        std::optional<base::TaskHandle<StatsResult>> gone;
        std::lock_guard lock(mutex_);
        gone.swap(reading_);
    }

    const std::weak_ptr<const void> connection;
    // Until the library answers or drops the question, or it is let go of.
    std::atomic<bool> asking{true};

private:
    std::mutex mutex_;
    bool dropped_ = false;
    std::optional<base::TaskHandle<StatsResult>> reading_;
    std::shared_ptr<AskedQuestions> asked_;
};

void AskedQuestions::end() {
    std::vector<std::shared_ptr<StatsSource::Question>> live;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (auto& kept : questions_)
            if (auto question = kept.lock()) live.push_back(std::move(question));
        questions_.clear();
    }
    for (auto& question : live) question->abandon();
}

namespace {

// How long the library may keep a question before the read counts as answered after
// all: never, in practice (a year), so that a connection it never answers is not asked
// again behind the question it holds. A question its source let go of ends earlier.
constexpr std::chrono::hours unanswered_bound{24 * 365};

// The library's answer, however long it takes; the source is free again with it.
asio::awaitable<StatsResult> until_answered(webrtc_binding::PeerConnection connection,
                                            std::shared_ptr<StatsSource::Question> question) {
    struct Free {
        std::shared_ptr<StatsSource::Question> question;
        ~Free() {
            if (question) question->asking.store(false);
        }
    } free{std::move(question)};
    co_return co_await connection.get_stats(unanswered_bound);
}

// On the statistics thread: the answer, or "get_stats timed out" when it has not come
// within the bound; the question then stays with the library, and its late answer is
// dropped.
asio::awaitable<StatsResult> ask(webrtc_binding::PeerConnection connection, std::unique_ptr<Counted> counted,
                                 std::shared_ptr<StatsSource::Question> question,
                                 std::shared_ptr<AskedQuestions> asked) {
    auto reading = base::spawn(co_await asio::this_coro::executor, until_answered(std::move(connection), question));
    auto joining = reading.join_for(stats_read_bound);
    if (question) question->keep(std::move(reading), std::move(asked), question);
    auto answered = co_await std::move(joining);
    counted.reset();
    if (answered) co_return std::move(*answered);
    if (answered.error().kind == base::TaskError::Kind::timed_out)
        co_return std::unexpected(
            webrtc_binding::RtcError{webrtc_binding::RtcErrorKind::Internal, "get_stats timed out"});
    co_return std::unexpected(webrtc_binding::RtcError{webrtc_binding::RtcErrorKind::Internal,
                                                       "get_stats failed: " + answered.error().message});
}

asio::awaitable<StatsResult> read_on_statistics_thread(webrtc_binding::PeerConnection connection,
                                                       std::shared_ptr<StatsSource::Question> question) {
    const auto caller = co_await asio::this_coro::executor;
    // One thread per runtime: `run_on` needs an executor that runs one thing at a time,
    // and one stuck question only holds up the next statistics sample, never the caller.
    auto& reads = asio::use_service<StatsReads>(asio::query(caller, asio::execution::context));
    co_return co_await base::run_on(
        reads.executor(),
        ask(std::move(connection), std::make_unique<Counted>(reads.reads()), std::move(question), reads.asked()));
}

}  // namespace

asio::awaitable<StatsResult> read_connection_stats(webrtc_binding::PeerConnection connection) {
    co_return co_await read_on_statistics_thread(std::move(connection), nullptr);
}

StatsSource::~StatsSource() {
    if (question_) question_->drop();
}

bool StatsSource::outstanding() const { return question_ && question_->asking.load(); }

asio::awaitable<StatsResult> StatsSource::read(webrtc_binding::PeerConnection connection) {
    if (question_ && question_->asking.load()) {
        if (question_->is_for(connection))
            co_return std::unexpected(
                webrtc_binding::RtcError{webrtc_binding::RtcErrorKind::Internal, "get_stats still outstanding"});
        // Another connection took the old one's place: the old one's question stands
        // neither in its way nor keeps the old connection.
        question_->drop();
    }
    question_ = std::make_shared<Question>(connection.key());
    co_return co_await read_on_statistics_thread(std::move(connection), question_);
}

}  // namespace oru::media_engine::voice

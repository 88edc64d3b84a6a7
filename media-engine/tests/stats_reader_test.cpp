// Statistics are asked of the library on its own thread: a library that holds the
// question (a flood of candidates did, for minutes) must leave the runtime free for chat
// and the rest of voice.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/base/all_together.hpp"
#include "oru/base/task.hpp"
#include "oru/media_engine/voice/share_viewers.hpp"
#include "oru/media_engine/voice/stats_reader.hpp"

#include "../../base/tests/async_support.hpp"
#include "../../webrtc-binding/tests/support/busy_library.hpp"
#include "../../webrtc-binding/tests/support/idle_peer_connection.hpp"

namespace {

namespace asio = boost::asio;
namespace mv = oru::media_engine::voice;
namespace wb = oru::webrtc_binding;
namespace bridge = oru::webrtc_binding::bridge;
using namespace std::chrono_literals;

// A connection whose statistics call holds the library's thread until released, and
// records the thread it was called on. The library's later jobs wait behind it.
struct HeldStatsConnection final : wb::testing::IdlePeerConnection {
    void post_to_library(std::move_only_function<void()> job) override { library.post(std::move(job)); }
    wb::testing::BusyThread library;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int calls = 0;
    std::vector<std::thread::id> callers;

    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    bool wait_for_call() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, oru::test::wait_bound, [&] { return calls > 0; });
    }

    void get_stats(StatsDone done) override {
        {
            std::unique_lock lock(mutex);
            ++calls;
            callers.push_back(std::this_thread::get_id());
            changed.notify_all();
            changed.wait_for(lock, oru::test::wait_bound, [&] { return released; });
        }
        done("[]");
    }
};

wb::PeerConnection connection_over(const std::shared_ptr<HeldStatsConnection>& fake) {
    return wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(), fake);
}

// A runtime thread of its own, as the client has.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Runtime() { stop(); }
    void stop() {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
    template <typename T>
    std::future<T> start(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future);
    }
    // Whether the runtime runs a posted job within the bound.
    bool answers() {
        auto answered = asio::post(io, asio::use_future([] { return true; }));
        return answered.wait_for(2s) == std::future_status::ready;
    }
};

TEST(StatisticsReads, AHeldLibraryCallLeavesTheRuntimeThreadFree) {
    Runtime runtime;
    auto fake = std::make_shared<HeldStatsConnection>();
    auto read = runtime.start(mv::read_connection_stats(connection_over(fake)));
    ASSERT_TRUE(fake->wait_for_call()) << "the read never reached the library";
    EXPECT_TRUE(runtime.answers()) << "the runtime thread waited on the library";
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
    fake->release();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto stats = read.get();
    ASSERT_TRUE(stats.has_value()) << stats.error().text();
    EXPECT_TRUE(stats->empty());
    std::lock_guard lock(fake->mutex);
    ASSERT_EQ(fake->callers.size(), 1U);
    EXPECT_NE(fake->callers[0], runtime.thread.get_id()) << "the library was asked on the runtime's thread";
}

TEST(StatisticsReads, AShareViewerIsAskedOffTheRuntimeThreadAndNamesOnlyOurShare) {
    Runtime runtime;
    auto ours = std::make_shared<HeldStatsConnection>();
    auto watched = std::make_shared<HeldStatsConnection>();
    watched->release();
    auto read =
        runtime.start(mv::read_share_viewer({1, connection_over(ours), std::nullopt, std::string("video-to-1")}));
    ASSERT_TRUE(ours->wait_for_call());
    EXPECT_TRUE(runtime.answers()) << "the runtime thread waited on the library";
    ours->release();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    const auto stats = read.get();
    ASSERT_TRUE(stats.has_value()) << stats.error().error.text();
    // Our own share's track to viewer 1 is named; a share we watch adds none.
    EXPECT_EQ(stats->share_tracks, std::vector<std::string>{"video-to-1"});
    auto other =
        runtime.start(mv::read_share_viewer({2, connection_over(watched), std::string("sharer"), std::nullopt}));
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    const auto watched_stats = other.get();
    ASSERT_TRUE(watched_stats.has_value()) << watched_stats.error().error.text();
    EXPECT_TRUE(watched_stats->share_tracks.empty());
    for (const auto& fake : {ours, watched}) {
        std::lock_guard lock(fake->mutex);
        ASSERT_EQ(fake->callers.size(), 1U);
        EXPECT_NE(fake->callers[0], runtime.thread.get_id());
    }
}

// A connection whose report is the text it is given, or none at all.
struct ReportingConnection final : wb::testing::IdlePeerConnection {
    std::optional<std::string> report;  // none: the library keeps the question
    std::atomic<int> calls = 0;
    // Where the library runs its jobs; none: at once.
    std::function<void(std::move_only_function<void()>)> post_through;

    void post_to_library(std::move_only_function<void()> job) override {
        if (post_through)
            post_through(std::move(job));
        else
            job();
    }

    void get_stats(StatsDone done) override {
        ++calls;
        if (report) {
            done(*report);
            return;
        }
        std::lock_guard lock(mutex);
        kept.push_back(std::move(done));
    }
    // The library answers the questions it kept with `text`, or drops them unanswered.
    void let_go(std::optional<std::string> text) {
        std::vector<StatsDone> questions;
        {
            std::lock_guard lock(mutex);
            questions = std::exchange(kept, {});
        }
        if (text)
            for (auto& done : questions) done(*text);
    }

private:
    std::mutex mutex;
    std::vector<StatsDone> kept;  // the questions never answered
};

wb::PeerConnection connection_over(const std::shared_ptr<ReportingConnection>& fake) {
    return wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(), fake);
}

// One candidate pair, the report of a connection that answers.
constexpr const char* kOnePair = R"([{"type":"candidate-pair","id":"CP1","timestamp":0,"bytesSent":10}])";

// A report the library never sends fails its read within a few sampling intervals, with
// a plain error, and the next read of the same runtime gets its report: the samples go
// on.
TEST(StatisticsReads, AReportThatNeverComesFailsTheReadAndTheNextReadGoesOn) {
    Runtime runtime;
    auto silent = std::make_shared<ReportingConnection>();
    const auto start = std::chrono::steady_clock::now();
    auto read = runtime.start(mv::read_connection_stats(connection_over(silent)));
    ASSERT_EQ(read.wait_for(mv::stats_read_bound + 3s), std::future_status::ready)
        << "a report that never came held the read";
    EXPECT_GE(std::chrono::steady_clock::now() - start, mv::stats_read_bound - 100ms);
    const auto failed = read.get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "get_stats timed out");

    auto answering = std::make_shared<ReportingConnection>();
    answering->report = kOnePair;
    auto next = runtime.start(mv::read_connection_stats(connection_over(answering)));
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    const auto stats = next.get();
    ASSERT_TRUE(stats.has_value()) << stats.error().text();
    EXPECT_EQ(stats->size(), 1u);
}

// Whether the test's own reference to `fake` becomes the only one within the bound:
// nothing of a read keeps the connection any more.
template <typename Fake>
bool released(const std::shared_ptr<Fake>& fake) {
    const auto deadline = std::chrono::steady_clock::now() + oru::test::wait_bound;
    while (fake.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return fake.use_count() == 1;
}

// A first read of `connection` whose question the library keeps: it fails at its bound
// and the question stays held.
void read_until_held(Runtime& runtime, const wb::PeerConnection& connection) {
    auto first = runtime.start(mv::read_connection_stats(connection));
    ASSERT_EQ(first.wait_for(mv::stats_read_bound + 3s), std::future_status::ready);
    const auto timed_out = first.get();
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message, "get_stats timed out");
    ASSERT_EQ(connection.stats_questions_held(), 1U);
}

// A connection whose question the library keeps is not asked again until the library
// lets go of it, answered late or dropped: a library that never answers holds one
// question per connection, not one more every sample, also when another reader (the
// same viewer back) reads the connection. The reads refused meanwhile fail at once;
// the first read after the library let go asks it again.
TEST(StatisticsReads, AConnectionIsAskedOnceWhileTheLibraryKeepsItsQuestion) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> endings{
        {"answered late", std::string("[]")},
        {"dropped unanswered", std::nullopt},
    };
    for (const auto& [ending, late_answer] : endings) {
        SCOPED_TRACE(ending);
        Runtime runtime;
        auto library = std::make_shared<ReportingConnection>();
        const auto connection = connection_over(library);
        read_until_held(runtime, connection);
        for (int again = 0; again < 3; ++again) {
            auto refused = runtime.start(mv::read_connection_stats(connection));
            ASSERT_EQ(refused.wait_for(1s), std::future_status::ready) << "a refused read waited";
            const auto result = refused.get();
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, "get_stats still outstanding");
        }
        EXPECT_EQ(library->calls, 1) << "the library was asked again while it kept the question";

        library->let_go(late_answer);
        EXPECT_EQ(connection.stats_questions_held(), 0U) << "the question stayed held after the library let go";
        library->report = kOnePair;
        auto next = runtime.start(mv::read_connection_stats(connection));
        ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
        const auto stats = next.get();
        ASSERT_TRUE(stats.has_value()) << stats.error().text();
        EXPECT_EQ(stats->size(), 1u);
        EXPECT_EQ(library->calls, 2);
    }
}

// A restart replaces the connection a source reads: the question the library keeps for
// the old one stands not in the new one's way, which is read at once and again at the
// next sample, and the old one is kept by nothing of the reads. Its late answer is
// dropped.
TEST(StatisticsReads, ANewConnectionIsReadAtOnceWhileTheOldOneKeepsItsQuestion) {
    Runtime runtime;
    auto old_library = std::make_shared<ReportingConnection>();
    auto new_library = std::make_shared<ReportingConnection>();
    new_library->report = kOnePair;
    auto old_connection = std::make_optional(connection_over(old_library));
    read_until_held(runtime, *old_connection);
    old_connection.reset();
    for (int sample = 0; sample < 2; ++sample) {
        SCOPED_TRACE(sample);
        auto read = runtime.start(mv::read_connection_stats(connection_over(new_library)));
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        const auto stats = read.get();
        ASSERT_TRUE(stats.has_value()) << stats.error().text();
        EXPECT_EQ(stats->size(), 1u);
    }
    EXPECT_EQ(new_library->calls, 2);
    EXPECT_EQ(old_library->calls, 1);
    EXPECT_TRUE(released(old_library)) << "the old connection's question still keeps it";
    old_library->let_go(std::string("[]"));
    EXPECT_TRUE(runtime.answers());
}

// Reads whose questions the library keeps (viewers, pairs and share sessions that came
// and went) keep none of their connections: nothing grows with them. The answers that
// come afterwards are dropped.
TEST(StatisticsReads, AReadWhoseQuestionTheLibraryKeepsLetsGoOfItsConnection) {
    Runtime runtime;
    std::vector<std::shared_ptr<ReportingConnection>> libraries;
    std::vector<std::future<mv::StatsRead>> reads;
    for (int departed = 0; departed < 4; ++departed) {
        libraries.push_back(std::make_shared<ReportingConnection>());
        reads.push_back(runtime.start(mv::read_connection_stats(connection_over(libraries.back()))));
    }
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        ASSERT_EQ(reads[i].wait_for(mv::stats_read_bound + 3s), std::future_status::ready);
        ASSERT_FALSE(reads[i].get().has_value());
        EXPECT_TRUE(released(libraries[i])) << "read " << i << " still keeps its connection";
    }
    for (auto& library : libraries) library->let_go(std::string("[]"));
    EXPECT_TRUE(runtime.answers());
}

// The reads of one sample go together: two connections whose library never answers
// hold the sample up for one bound, not one each, and the connection that answers gives
// its records in its place among the results.
TEST(StatisticsReads, StalledConnectionsDelayNoneOfTheOthersInASample) {
    Runtime runtime;
    auto silent = std::make_shared<ReportingConnection>();
    auto also_silent = std::make_shared<ReportingConnection>();
    auto answering = std::make_shared<ReportingConnection>();
    answering->report = kOnePair;
    std::vector<asio::awaitable<mv::StatsRead>> reads;
    reads.push_back(mv::read_connection_stats(connection_over(silent)));
    reads.push_back(mv::read_connection_stats(connection_over(answering)));
    reads.push_back(mv::read_connection_stats(connection_over(also_silent)));
    const auto start = std::chrono::steady_clock::now();
    auto sample = runtime.start(oru::base::all_together(std::move(reads)));
    ASSERT_EQ(sample.wait_for(2 * mv::stats_read_bound + 3s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2 * mv::stats_read_bound - 500ms) << "the stalled reads went one after the other";
    const auto results = sample.get();
    ASSERT_EQ(results.size(), 3U);
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(results[0].error().message, "get_stats timed out");
    ASSERT_TRUE(results[1].has_value()) << results[1].error().text();
    EXPECT_EQ(results[1]->size(), 1U);
    ASSERT_FALSE(results[2].has_value());
    EXPECT_EQ(results[2].error().message, "get_stats timed out");
    silent->let_go(std::nullopt);
    also_silent->let_go(std::nullopt);
}

// One connection read twice in one sample: only one read asks the library, the other
// is refused at once, and the library holds one question, not two.
TEST(StatisticsReads, OneConnectionReadTwiceInASampleIsAskedOnce) {
    Runtime runtime;
    auto silent = std::make_shared<ReportingConnection>();
    const auto connection = connection_over(silent);
    std::vector<asio::awaitable<mv::StatsRead>> reads;
    reads.push_back(mv::read_connection_stats(connection));
    reads.push_back(mv::read_connection_stats(connection));
    auto sample = runtime.start(oru::base::all_together(std::move(reads)));
    ASSERT_EQ(sample.wait_for(mv::stats_read_bound + 3s), std::future_status::ready);
    const auto results = sample.get();
    ASSERT_EQ(results.size(), 2U);
    std::vector<std::string> errors;
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        errors.push_back(result.error().message);
    }
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"get_stats still outstanding", "get_stats timed out"}));
    EXPECT_EQ(silent->calls, 1) << "the library was asked twice in one sample";
    EXPECT_EQ(connection.stats_questions_held(), 1U);
    silent->let_go(std::nullopt);
}

// The runtime ends while the library still keeps a question that outlived its read's
// bound: the end does not wait for it, and the answer that comes afterwards touches
// nothing of the runtime (under the sanitizers and valgrind).
TEST(StatisticsReads, AQuestionKeptPastItsBoundDoesNotHoldUpTheRuntimesEnd) {
    auto library = std::make_shared<ReportingConnection>();
    auto runtime = std::make_unique<Runtime>();
    auto connection = std::make_optional(connection_over(library));
    read_until_held(*runtime, *connection);
    connection.reset();
    const auto start = std::chrono::steady_clock::now();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the runtime's end waited for the kept question";
    library->let_go(std::string("[]"));
    EXPECT_EQ(library->calls, 1);
    EXPECT_TRUE(released(library)) << "the question kept its connection past the runtime's end";
}

// A library call holds the library's thread while the other reads of its sample wait
// behind it there, and the runtime ends: the end waits for none of them, and the reads,
// answered once the library lets go, ask the library and let go of their connection
// without touching the ended runtime (under the sanitizers and valgrind).
TEST(StatisticsReads, ReadsHeldUpInTheLibraryWhenTheRuntimeEndsTouchNothingOfIt) {
    auto held = std::make_shared<HeldStatsConnection>();
    auto queued = std::make_shared<ReportingConnection>();
    auto also_queued = std::make_shared<ReportingConnection>();
    queued->report = kOnePair;
    // Both queue on the held connection's library thread, as connections of one library do.
    queued->post_through = [held](std::move_only_function<void()> job) { held->library.post(std::move(job)); };
    also_queued->post_through = queued->post_through;
    auto runtime = std::make_unique<Runtime>();
    std::vector<asio::awaitable<mv::StatsRead>> reads;
    reads.push_back(mv::read_connection_stats(connection_over(held)));
    reads.push_back(mv::read_connection_stats(connection_over(queued)));
    reads.push_back(mv::read_connection_stats(connection_over(also_queued)));
    auto sample = runtime->start(oru::base::all_together(std::move(reads)));
    ASSERT_TRUE(held->wait_for_call());
    const auto start = std::chrono::steady_clock::now();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the runtime's end waited for the library";
    EXPECT_EQ(queued->calls, 0);
    held->release();
    EXPECT_TRUE(released(queued)) << "a queued read kept its connection";
    EXPECT_TRUE(released(also_queued)) << "a queued read kept its connection";
    EXPECT_EQ(queued->calls, 1);
    EXPECT_EQ(also_queued->calls, 1);
    also_queued->let_go(std::string(kOnePair));
}

// A sample is cancelled (the room's teardown) while the library's thread holds one of
// its reads and another waits behind it: the sample ends at once, without waiting for
// the library, and the library's late answers touch nothing of it.
TEST(StatisticsReads, ASampleCancelledWhileTheLibraryHoldsItsReadsEndsAtOnce) {
    Runtime runtime;
    auto held = std::make_shared<HeldStatsConnection>();
    auto queued = std::make_shared<ReportingConnection>();
    queued->report = kOnePair;
    queued->post_through = [held](std::move_only_function<void()> job) { held->library.post(std::move(job)); };
    std::vector<asio::awaitable<mv::StatsRead>> reads;
    reads.push_back(mv::read_connection_stats(connection_over(held)));
    reads.push_back(mv::read_connection_stats(connection_over(queued)));
    auto sample = oru::base::spawn(runtime.io.get_executor(), oru::base::all_together(std::move(reads)));
    ASSERT_TRUE(held->wait_for_call());
    const auto start = std::chrono::steady_clock::now();
    sample.cancel();
    auto ending = runtime.start([](oru::base::TaskHandle<std::vector<mv::StatsRead>> sample) -> asio::awaitable<bool> {
        const auto ended = co_await sample.join_for(2s);
        co_return !ended && ended.error().kind == oru::base::TaskError::Kind::cancelled;
    }(std::move(sample)));
    ASSERT_EQ(ending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(ending.get()) << "the cancelled sample did not end as cancelled";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the cancelled sample waited for the library";
    EXPECT_EQ(queued->calls, 0) << "the library let go before the sample ended";
    held->release();
    EXPECT_TRUE(released(queued));
    EXPECT_EQ(queued->calls, 1);
    EXPECT_TRUE(runtime.answers());
}

}  // namespace

// Statistics are asked of the library away from the runtime's thread: a library that
// holds the question (a flood of candidates did, for minutes) must leave the runtime
// free for chat and the rest of voice.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/media_engine/voice/share_viewers.hpp"
#include "oru/media_engine/voice/stats_reader.hpp"

#include "../../base/tests/async_support.hpp"
#include "../../webrtc-binding/tests/support/idle_peer_connection.hpp"

namespace {

namespace asio = boost::asio;
namespace mv = oru::media_engine::voice;
namespace wb = oru::webrtc_binding;
namespace bridge = oru::webrtc_binding::bridge;
using namespace std::chrono_literals;

// A connection whose statistics call blocks the calling thread until released, as the
// library's synchronous proxy does, and records the thread it was called on.
struct HeldStatsConnection final : wb::testing::IdlePeerConnection {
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
    mv::StatsSource ours_reads;
    mv::StatsSource watched_reads;
    auto read = runtime.start(
        mv::read_share_viewer(ours_reads, {1, connection_over(ours), std::nullopt, std::string("video-to-1")}));
    ASSERT_TRUE(ours->wait_for_call());
    EXPECT_TRUE(runtime.answers()) << "the runtime thread waited on the library";
    ours->release();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    const auto stats = read.get();
    ASSERT_TRUE(stats.has_value()) << stats.error().error.text();
    // Our own share's track to viewer 1 is named; a share we watch adds none.
    EXPECT_EQ(stats->share_tracks, std::vector<std::string>{"video-to-1"});
    auto other = runtime.start(
        mv::read_share_viewer(watched_reads, {2, connection_over(watched), std::string("sharer"), std::nullopt}));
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
void read_until_held(Runtime& runtime, mv::StatsSource& source, const wb::PeerConnection& connection) {
    auto first = runtime.start(source.read(connection));
    ASSERT_EQ(first.wait_for(mv::stats_read_bound + 3s), std::future_status::ready);
    const auto timed_out = first.get();
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message, "get_stats timed out");
    ASSERT_EQ(connection.stats_questions_held(), 1U);
}

// A connection whose question the library keeps is not asked again until the library
// lets go of it, answered late or dropped: a library that never answers holds one
// question per connection, not one more every sample, also when the source that asked
// has gone and another (the same viewer back) reads the connection. The reads refused
// meanwhile fail at once; the first read after the library let go asks it again.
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
        auto left = std::make_unique<mv::StatsSource>();
        read_until_held(runtime, *left, connection);
        left.reset();
        mv::StatsSource back;
        for (auto* source : {&back, &back, &back}) {
            auto refused = runtime.start(source->read(connection));
            ASSERT_EQ(refused.wait_for(1s), std::future_status::ready) << "a refused read waited";
            const auto result = refused.get();
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, "get_stats still outstanding");
        }
        EXPECT_EQ(library->calls, 1) << "the library was asked again while it kept the question";

        library->let_go(late_answer);
        EXPECT_EQ(connection.stats_questions_held(), 0U) << "the question stayed held after the library let go";
        library->report = kOnePair;
        auto next = runtime.start(back.read(connection));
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
    mv::StatsSource source;
    auto old_connection = std::make_optional(connection_over(old_library));
    read_until_held(runtime, source, *old_connection);
    old_connection.reset();
    for (int sample = 0; sample < 2; ++sample) {
        SCOPED_TRACE(sample);
        auto read = runtime.start(source.read(connection_over(new_library)));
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

// Sources that go while the library keeps their questions (viewers, pairs and share
// sessions that came and went) keep none of their connections: nothing grows with them.
// The answers that come afterwards are dropped.
TEST(StatisticsReads, ADepartedSourceLetsGoOfItsConnection) {
    Runtime runtime;
    std::vector<std::shared_ptr<ReportingConnection>> libraries;
    std::vector<std::unique_ptr<mv::StatsSource>> sources;
    std::vector<std::future<mv::StatsRead>> reads;
    for (int departed = 0; departed < 4; ++departed) {
        libraries.push_back(std::make_shared<ReportingConnection>());
        sources.push_back(std::make_unique<mv::StatsSource>());
        reads.push_back(runtime.start(sources.back()->read(connection_over(libraries.back()))));
    }
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        ASSERT_EQ(reads[i].wait_for(mv::stats_read_bound + 3s), std::future_status::ready);
        ASSERT_FALSE(reads[i].get().has_value());
    }
    sources.clear();
    for (std::size_t i = 0; i < libraries.size(); ++i)
        EXPECT_TRUE(released(libraries[i])) << "departed source " << i << " still keeps its connection";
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
    mv::StatsSource first, second, third;
    std::vector<asio::awaitable<mv::StatsRead>> reads;
    reads.push_back(first.read(connection_over(silent)));
    reads.push_back(second.read(connection_over(answering)));
    reads.push_back(third.read(connection_over(also_silent)));
    const auto start = std::chrono::steady_clock::now();
    auto sample = runtime.start(mv::all_together(std::move(reads)));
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

// Two sources read one connection in one sample: only one asks the library, the other
// is refused at once, and the library holds one question, not two.
TEST(StatisticsReads, OneConnectionReadTwiceInASampleIsAskedOnce) {
    Runtime runtime;
    auto silent = std::make_shared<ReportingConnection>();
    const auto connection = connection_over(silent);
    mv::StatsSource first, second;
    std::vector<asio::awaitable<mv::StatsRead>> reads;
    reads.push_back(first.read(connection));
    reads.push_back(second.read(connection));
    auto sample = runtime.start(mv::all_together(std::move(reads)));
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
// bound: the end does not wait for it, and neither the answer that comes afterwards nor
// the source going afterwards (before or after that answer) touches anything of the
// runtime's statistics thread (under the sanitizers and valgrind).
TEST(StatisticsReads, AQuestionKeptPastItsBoundDoesNotHoldUpTheRuntimesEnd) {
    for (const bool source_goes_first : {false, true}) {
        SCOPED_TRACE(source_goes_first ? "the source goes before the late answer" : "the late answer comes first");
        auto library = std::make_shared<ReportingConnection>();
        auto runtime = std::make_unique<Runtime>();
        auto source = std::make_unique<mv::StatsSource>();
        auto connection = std::make_optional(connection_over(library));
        read_until_held(*runtime, *source, *connection);
        connection.reset();
        const auto start = std::chrono::steady_clock::now();
        runtime.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the runtime's end waited for the kept question";
        if (source_goes_first) source.reset();
        library->let_go(std::string("[]"));
        source.reset();
        EXPECT_EQ(library->calls, 1);
        EXPECT_TRUE(released(library)) << "the question kept its connection past the runtime's end";
    }
}

// A read started on a runtime of its own, which is stopped once the library holds the
// read. `handed_back` would be set if the read ever came back to the stopped runtime.
struct ReadHeldAtTheStop {
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>();
    std::shared_ptr<HeldStatsConnection> fake = std::make_shared<HeldStatsConnection>();
    std::atomic<bool> handed_back = false;

    // False when the read never reached the library.
    [[nodiscard]] bool start() {
        asio::co_spawn(
            runtime->io,
            [](wb::PeerConnection connection, std::atomic<bool>& handed_back) -> asio::awaitable<void> {
                (void)co_await mv::read_connection_stats(std::move(connection));
                handed_back = true;  // never runs: the runtime has stopped
            }(connection_over(fake), handed_back),
            asio::detached);
        if (!fake->wait_for_call()) return false;
        runtime->stop();
        return true;
    }
};

// The runtime stops while a read is still with the library: its destruction waits
// until the read has handed its result back, so nothing touches it afterwards.
TEST(StatisticsReads, ARuntimeDestroyedDuringAReadWaitsForItsHandBack) {
    ReadHeldAtTheStop held;
    ASSERT_TRUE(held.start());
    auto& [runtime, fake, handed_back] = held;
    std::atomic<bool> released = false;
    std::thread library([&] {
        std::this_thread::sleep_for(300ms);
        released = true;
        fake->release();
    });
    const auto start = std::chrono::steady_clock::now();
    runtime.reset();  // under the sanitizers: nothing touches it after this
    const auto waited = std::chrono::steady_clock::now() - start;
    library.join();
    EXPECT_TRUE(released) << "the runtime was destroyed before the library answered";
    EXPECT_GE(waited, 250ms);
    EXPECT_FALSE(handed_back);
}

// The library keeps a read past the runtime's wait for it: the runtime is destroyed
// without its statistics thread, says so, and the answer that comes later touches
// neither the runtime nor what counted the read (under the sanitizers).
TEST(StatisticsReads, AReadStillWithTheLibraryWhenTheRuntimeEndsIsDropped) {
    oru::base::reset_log_limits();
    auto logger = oru::base::logger("media_engine::voice");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    ReadHeldAtTheStop held;
    ASSERT_TRUE(held.start());
    auto& [runtime, fake, handed_back] = held;
    runtime.reset();
    logger->sinks().pop_back();
    const auto lines = sink->last_formatted();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("warning a statistics read was still with the library when its runtime ended", 0) == 0;
    })) << "the runtime did not say it left a read with the library";
    fake->release();
    // The read lets go of its connection once the library has answered it.
    const auto deadline = std::chrono::steady_clock::now() + oru::test::wait_bound;
    while (fake.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(fake.use_count(), 1) << "the library's answer never ended the read";
    EXPECT_FALSE(handed_back);
}

// A library call holds the statistics thread while the other reads of its sample are
// queued behind it, and the runtime ends: its end gives up on the held call, and the
// queued reads, run once the library lets go, ask the library and let go of their
// connection without touching the ended runtime (under the sanitizers and valgrind).
TEST(StatisticsReads, ReadsQueuedBehindAHeldCallWhenTheRuntimeEndsTouchNothingOfIt) {
    auto held = std::make_shared<HeldStatsConnection>();
    auto queued = std::make_shared<ReportingConnection>();
    auto also_queued = std::make_shared<ReportingConnection>();
    queued->report = kOnePair;
    auto runtime = std::make_unique<Runtime>();
    mv::StatsSource first, second, third;
    std::vector<asio::awaitable<mv::StatsRead>> reads;
    reads.push_back(first.read(connection_over(held)));
    reads.push_back(second.read(connection_over(queued)));
    reads.push_back(third.read(connection_over(also_queued)));
    auto sample = runtime->start(mv::all_together(std::move(reads)));
    ASSERT_TRUE(held->wait_for_call());
    runtime.reset();  // gives up on the held call after its bound
    EXPECT_EQ(queued->calls, 0);
    held->release();
    EXPECT_TRUE(released(queued)) << "a queued read kept its connection";
    EXPECT_TRUE(released(also_queued)) << "a queued read kept its connection";
    EXPECT_EQ(queued->calls, 1);
    EXPECT_EQ(also_queued->calls, 1);
    also_queued->let_go(std::string(kOnePair));
    EXPECT_TRUE(released(held));
}

}  // namespace

#include "oru/base/log_limit.hpp"

#include <pthread.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "no_thread.hpp"
#include "oru/base/log.hpp"

namespace {

using namespace std::chrono_literals;

// The lines a registered logger writes, each with the name of the thread that wrote it.
class WrittenLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    // Waits, within a bound, until `count` lines were written.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return written_.wait_for(lock, 5s, [&] { return lines_.size() >= count; });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threads_.emplace_back(name);
        written_.notify_all();
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
    std::vector<std::string> threads_;
    std::condition_variable written_;
};

struct RegisteredLog {
    std::shared_ptr<WrittenLines> lines = std::make_shared<WrittenLines>();
    std::shared_ptr<spdlog::logger> log;
    explicit RegisteredLog(std::string name) : log(std::make_shared<spdlog::logger>(std::move(name), lines)) {
        spdlog::register_logger(log);
    }
    ~RegisteredLog() { spdlog::drop(log->name()); }
};

// Whether logging's own thread is among the process's threads.
bool log_limit_thread_running() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "oru-log-limits") return true;
    }
    return false;
}

TEST(LogLimiter, OneLinePerIntervalThenTheCountOfWhatWasHeldBack) {
    auto clock = std::make_shared<oru::base::ManualClock>();
    oru::base::LogLimiter limiter(10s, clock);
    EXPECT_EQ(limiter.admit(), 0u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.admit());
    clock->advance(9s);
    EXPECT_FALSE(limiter.admit());
    clock->advance(1s);
    EXPECT_EQ(limiter.admit(), 6u);
    clock->advance(10s);
    EXPECT_EQ(limiter.admit(), 0u);
}

TEST(LogLimited, AFloodWritesOneLineAndTheNextCarriesTheCount) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    spdlog::logger log("limited", sink);
    log.set_pattern("%v");
    auto clock = std::make_shared<oru::base::ManualClock>();
    oru::base::LogLimiter limiter(10s, clock);
    for (int i = 0; i < 20000; ++i) oru::base::log_limited(limiter, log, spdlog::level::warn, "unexpected id: {}", i);
    clock->advance(10s);
    oru::base::log_limited(limiter, log, spdlog::level::warn, "unexpected id: {}", 7);
    EXPECT_EQ(out.str(), "unexpected id: 0\nunexpected id: 7 (19999 more like this not logged)\n");
}

// A burst that no later line follows has its count written by logging's thread once
// its interval ends, and only once: the limiter is quiet after.
TEST(LogLimited, TheTailOfABurstIsCountedWhenItsIntervalEnds) {
    oru::base::init_logging();
    RegisteredLog out("base::limit_tail");
    auto clock = std::make_shared<oru::base::ManualClock>();
    oru::base::LogLimiter limiter(10s, clock);
    for (int i = 0; i < 1000; ++i)
        oru::base::log_limited(limiter, *out.log, spdlog::level::warn, "unexpected id: {}", i);
    oru::base::write_held_back_counts();
    EXPECT_EQ(out.lines->taken(), std::vector<std::string>{"unexpected id: 0"}) << "counted before the interval ended";
    clock->advance(10s);
    ASSERT_TRUE(out.lines->wait_for(2)) << "the tail was never counted";
    const std::vector<std::string> counted{"unexpected id: 0", "999 more like this not logged since: unexpected id: 0"};
    EXPECT_EQ(out.lines->taken(), counted);
    EXPECT_EQ(out.lines->threads().at(1), "oru-log-limits");

    clock->advance(60s);
    oru::base::write_held_back_counts(true);
    EXPECT_EQ(out.lines->taken(), counted) << "a quiet limiter wrote again";
    oru::base::log_limited(limiter, *out.log, spdlog::level::warn, "unexpected id: {}", 7);
    EXPECT_EQ(out.lines->taken().back(), "unexpected id: 7") << "a count was carried twice";
}

// At shutdown what is still held back is counted at once, then the thread is gone
// and writes nothing more; logging set up again brings it back.
TEST(LogLimited, ShutdownCountsWhatIsHeldAndEndsTheThread) {
    oru::base::init_logging();
    ASSERT_TRUE(log_limit_thread_running());
    RegisteredLog out("base::limit_shutdown");
    auto clock = std::make_shared<oru::base::ManualClock>();
    oru::base::LogLimiter limiter(10s, clock);
    for (int i = 0; i < 1000; ++i) oru::base::log_limited(limiter, *out.log, spdlog::level::warn, "bad frame {}", i);
    oru::base::shutdown_logging();
    EXPECT_EQ(out.lines->taken(),
              (std::vector<std::string>{"bad frame 0", "999 more like this not logged since: bad frame 0"}));
    EXPECT_FALSE(log_limit_thread_running());

    clock->advance(10s);
    for (int i = 0; i < 5; ++i) oru::base::log_limited(limiter, *out.log, spdlog::level::warn, "late frame {}", i);
    clock->advance(10s);
    EXPECT_EQ(out.lines->taken().size(), 3u);  // only the late line let through
    oru::base::init_logging();
    EXPECT_TRUE(log_limit_thread_running());
    ASSERT_TRUE(out.lines->wait_for(4));
    EXPECT_EQ(out.lines->taken().back(), "4 more like this not logged since: late frame 0");
}

using oru::test::NoThreadCanStart;

// A process out of threads still logs, without the thread; a logger made once threads
// can start again brings it.
TEST(LogLimited, LoggingGoesOnWhenNoThreadCanStartAndTheThreadComesLater) {
    oru::base::shutdown_logging();
    {
        NoThreadCanStart refuse;
        EXPECT_NO_THROW(oru::base::init_logging());
        EXPECT_NO_THROW(oru::base::logger("base::limit_no_thread")->info("written without the thread"));
        EXPECT_FALSE(log_limit_thread_running());
    }
    (void)oru::base::logger("base::limit_no_thread");
    EXPECT_TRUE(log_limit_thread_running());
}

// A limiter that goes while it holds a count is no longer looked at.
TEST(LogLimited, ALimiterThatGoesIsForgotten) {
    RegisteredLog out("base::limit_gone");
    {
        oru::base::LogLimiter limiter(10s, std::make_shared<oru::base::ManualClock>());
        for (int i = 0; i < 3; ++i) oru::base::log_limited(limiter, *out.log, spdlog::level::warn, "gone {}", i);
    }
    oru::base::write_held_back_counts(true);
    EXPECT_EQ(out.lines->taken(), std::vector<std::string>{"gone 0"});
}

TEST(PeerText, LongTextIsCutToAPrefixWithItsLength) {
    struct Case {
        std::string text;
        std::size_t shown;
        std::string expected;
    };
    const Case cases[] = {
        {"short", 8, "short"},
        {"exactly8", 8, "exactly8"},
        {std::string(30000, 'x'), 4, "xxxx…(30000 bytes)"},
        // "é" is two bytes; a cut between them backs off to before it.
        {"abc\xC3\xA9zz", 4, "abc…(7 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(oru::base::peer_text(c.text, c.shown), c.expected);
}

}  // namespace

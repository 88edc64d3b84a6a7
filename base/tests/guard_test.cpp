/*
 * Checks that guarded passes a callable's result through and turns a throw into a log line plus
 * the fallback value, so no exception reaches the caller.
 */
#include "oru/base/guard.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <gtest/gtest.h>

#include "oru/base/log.hpp"

namespace {

using oru::base::guarded;

// What the logger of `area` writes while it lives.
struct Lines {
    explicit Lines(std::string_view area) : logger(oru::base::logger(area)) {
        // Only the message and the line end are kept, which is why the expected lines below end in
        // a newline.
        sink->set_pattern("%v");
        logger->sinks().push_back(sink);
    }
    ~Lines() { logger->sinks().pop_back(); }
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
};

// Holds at compile time even though the lambdas are not marked noexcept themselves.
static_assert(noexcept(guarded("a", 0, [] { return 1; })));
static_assert(noexcept(guarded("a", [] {})));

TEST(Guarded, PassesTheResultThrough) {
    EXPECT_EQ(guarded("test::guard", 0, [] { return 7; }), 7);
    int calls = 0;
    guarded("test::guard", [&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(Guarded, AThrowIsLoggedAndAnswersTheFallback) {
    Lines lines("test::guard");
    EXPECT_EQ(guarded("test::guard", -1, []() -> int { throw std::runtime_error("bad pointer"); }), -1);
    // An int has no what() to quote, so the line says "unknown exception"; the form without a
    // result needs no fallback.
    guarded("test::guard", [] { throw 5; });
    auto written = lines.sink->last_formatted();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "a callback ended with an exception: bad pointer\n");
    EXPECT_EQ(written[1], "a callback ended with an exception: unknown exception\n");
}

}  // namespace

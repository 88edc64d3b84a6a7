#include "oru/base/log_limit.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;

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

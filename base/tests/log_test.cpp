#include "oru/base/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LogLevel, NamesMapToLevelsAndUnknownFallsBackToInfo) {
    struct Case {
        const char* text;
        spdlog::level::level_enum level;
    };
    const Case cases[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
        {"", spdlog::level::info},       {"LOUD", spdlog::level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(oru::base::parse_log_level(c.text), c.level) << c.text;
}

TEST(Logger, SameTargetGivesSameLogger) {
    auto a = oru::base::logger("client_core::gateway");
    auto b = oru::base::logger("client_core::gateway");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->name(), "client_core::gateway");
}

}  // namespace

// Start-up pieces without a window: the large-stack thread, the setup steps' order
// and their stop at a failure, the inner size kept whole.

#include <gtest/gtest.h>

#include <pthread.h>

#include "log_capture.hpp"
#include "oru/desktop/setup.hpp"

using namespace oru::desktop;

namespace {

// The body fills locals of this function by reference from another thread, and they are read as
// soon as run_with_stack returns. The test therefore holds only if the call waits for the body to
// end.
TEST(Setup, TheContextThreadHasAnEightMebibyteStack) {
    std::size_t stack = 0;
    bool ran_elsewhere = false;
    const auto caller = pthread_self();
    auto done = run_with_stack(context_stack_bytes, [&] {
        pthread_attr_t attr;
        // An assertion inside the lambda leaves the lambda alone, not the test. If it fails, stack
        // stays 0 and the size check below fails as well.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        ran_elsewhere = !pthread_equal(pthread_self(), caller);
    });
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(ran_elsewhere);
    // The figure is 8 * 1024 * 1024, written out so that a change of context_stack_bytes shows
    // here. More is accepted, since a system may round a stack up.
    EXPECT_GE(stack, std::size_t{8388608});
    // A stack the system cannot give is refused with the start-up's message.
    auto refused = run_with_stack(1, [] {});
    ASSERT_FALSE(refused);
    // The text speaks of 8MiB although one byte was asked for, so it is a fixed message and not
    // built from the size.
    EXPECT_EQ(refused.error(), "unable to create thread with 8MiB stack");
}

TEST(Setup, StepsRunInOrderEachLoggedAndAFailureEndsTheSetup) {
    LogCapture log("oru_desktop");
    // The level is put back at the end because the logger can outlive this test.
    const auto level = log.log->level();
    log.log->set_level(spdlog::level::debug);
    std::vector<std::string> ran;
    auto step = [&](std::string_view name, bool ok = true) {
        // The name is captured by value because the step runs after this helper has returned; ran
        // is captured by reference and collects across the steps.
        return SetupStep{name, [&ran, name, ok]() -> std::expected<void, std::string> {
                             ran.emplace_back(name);
                             if (!ok) return std::unexpected("no menu");
                             return {};
                         }};
    };
    const SetupStep steps[] = {step("notifications"), step("tray", false), step("window placement")};
    auto done = run_setup(steps);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no menu");
    // The failing step is itself in the list, and in the log below, so a step is logged before its
    // result is known. "window placement" is in neither.
    EXPECT_EQ(ran, (std::vector<std::string>{"notifications", "tray"}));
    log.log->set_level(level);
    EXPECT_EQ(log.text(), "setup: notifications\nsetup: tray\n");
}

TEST(Setup, InnerSizeStartsAt1280By800AndKeepsBothHalves) {
    InnerSize size;
    EXPECT_EQ(size.width(), 1280u);
    EXPECT_EQ(size.height(), 800u);
    // The largest 32-bit width next to a small height shows that neither half spills into or cuts
    // the other.
    size.store(4294967295u, 7);
    EXPECT_EQ(size.width(), 4294967295u);
    EXPECT_EQ(size.height(), 7u);
}

}  // namespace

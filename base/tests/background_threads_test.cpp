#include "oru/base/background_threads.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace {

using oru::base::join_background_threads;
using oru::base::start_background_thread;

TEST(BackgroundThreads, JoinedAtExitAfterBeingAskedToStop) {
    std::atomic<int> finished = 0;
    std::atomic<int> started = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(start_background_thread("oru-test", [&](std::stop_token stop) {
            ++started;
            // Waits until the exit asks it to stop, as a long sound effect would.
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait(lock, stop, [] { return false; });
            ++finished;
        }));
    }
    ASSERT_TRUE(start_background_thread("oru-test-quick", [&](std::stop_token) { ++finished; }));
    join_background_threads();
    // Every thread has run to its end by the time the call returns.
    EXPECT_EQ(started.load(), 3);
    EXPECT_EQ(finished.load(), 4);
    join_background_threads();  // nothing left
}

}  // namespace

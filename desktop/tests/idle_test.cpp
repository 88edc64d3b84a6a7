#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "oru/desktop/idle.hpp"

using namespace oru::desktop;
using namespace std::chrono_literals;

namespace {

TEST(Idle, TenMinutesWithoutInputIsIdle) {
    struct Case {
        std::optional<std::chrono::milliseconds> since;
        std::vector<bool> reported;
    };
    const Case cases[] = {
        {9min + 59s + 999ms, {false}},
        {10min, {true}},
        {3h, {true}},
        {0ms, {false}},
        {std::nullopt, {}},  // a failed query reports nothing
    };
    for (const auto& c : cases) {
        std::vector<bool> reported;
        idle_pass([&] { return c.since; }, [&](bool idle) { reported.push_back(idle); });
        EXPECT_EQ(reported, c.reported);
    }
}

TEST(Idle, LoopPassesAtOnceThenEveryPeriodUntilStopped) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<bool> reported;
    std::chrono::milliseconds since = 11min;
    std::jthread watcher([&](std::stop_token stop) {
        idle_loop(
            [&] {
                std::lock_guard l(mutex);
                return std::optional(since);
            },
            [&](bool idle) {
                std::lock_guard l(mutex);
                reported.push_back(idle);
                cv.notify_all();
            },
            IdleTimings{5ms}, stop);
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !reported.empty(); }));
    EXPECT_TRUE(reported.front());
    since = 1s;  // input came
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !reported.back(); }));
    lock.unlock();
    watcher.request_stop();
    watcher.join();  // the stop wakes the sleep at once
}

TEST(NotificationGate, OnlyAVisibleFocusedUnminimizedWindowHoldsNotificationsBack) {
    struct Case {
        std::optional<MainWindowView> main;
        bool sees;
    };
    const Case cases[] = {
        {MainWindowView{true, true, false}, true},
        {MainWindowView{true, true, std::nullopt}, true},    // a failed minimized query counts as not minimized
        {MainWindowView{false, true, false}, false},         // hidden to the tray
        {MainWindowView{true, false, false}, false},         // behind another application
        {MainWindowView{true, true, true}, false},           // minimized
        {MainWindowView{std::nullopt, true, false}, false},  // a failed visibility query
        {std::nullopt, false},                               // no main window
    };
    for (const auto& c : cases) EXPECT_EQ(user_sees_main_window(c.main), c.sees);
}

}  // namespace

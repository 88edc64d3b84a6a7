// Pictures handed to a stalled receiver: one waits per tile, the newest, behind one
// queued take.

#include "oru/desktop/viewer/latest_per_key.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace oru::desktop {
namespace {

TEST(LatestPerKey, AStalledReceiverHoldsTheNewestValuePerKeyBehindOneQueuedTake) {
    LatestPerKey<int, std::string> handoff;
    // A sender drawing many pictures of two tiles while nothing is taken.
    int queued = 0;
    for (int i = 0; i < 1000; ++i) queued += handoff.put(i % 2, "picture " + std::to_string(i));
    EXPECT_EQ(queued, 1);
    auto taken = handoff.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken.at(0), "picture 998");
    EXPECT_EQ(taken.at(1), "picture 999");
    // Once taken, nothing waits, and the next picture asks for a take again.
    EXPECT_TRUE(handoff.take().empty());
    EXPECT_TRUE(handoff.put(1, "next"));
    EXPECT_FALSE(handoff.put(1, "newer"));
    EXPECT_EQ(handoff.take().at(1), "newer");
}

TEST(LatestPerKey, WhatAnotherThreadPutsArrivesInOrderAndEndsWithTheNewest) {
    LatestPerKey<int, int> handoff;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (int i = 0; i < 20000; ++i) (void)handoff.put(i % 4, i);
        sent = true;
    });
    std::vector<int> newest_seen(4, -1);
    const auto drain = [&] {
        for (auto& [key, value] : handoff.take()) {
            EXPECT_GT(value, newest_seen[key]) << "a picture older than one already shown";
            newest_seen[key] = value;
        }
    };
    while (!sent) drain();
    sender.join();
    drain();
    EXPECT_EQ(newest_seen, (std::vector<int>{19996, 19997, 19998, 19999}));
}

// A draw's pictures of every tile, put together: a take finds all of one draw or
// none of it, never one tile new and another old (the window would be drawn twice
// for one draw, once half new). A take is started on another thread half-way
// through a put: it must wait for the whole put.
TEST(LatestPerKey, ATakeDuringAPutOfSeveralValuesFindsAllOfThem) {
    LatestPerKey<int, int> handoff;
    std::optional<std::thread> taker;
    std::map<int, int> taken;
    std::atomic<bool> took{false};
    // The values of one draw; reading the second starts the take and gives it time to
    // run before the put goes on.
    struct Draw {
        std::function<void()> halfway;
        struct Iter {
            const Draw* draw;
            int i;
            std::pair<int, int> operator*() const {
                if (i == 1) draw->halfway();
                return {i, 7};
            }
            Iter& operator++() {
                ++i;
                return *this;
            }
            bool operator==(const Iter& o) const { return i == o.i; }
        };
        [[nodiscard]] Iter begin() const { return {this, 0}; }
        [[nodiscard]] Iter end() const { return {this, 2}; }
    } draw{[&] {
        taker.emplace([&] {
            taken = handoff.take();
            took = true;
        });
        for (int i = 0; i < 50 && !took; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }};
    EXPECT_TRUE(handoff.put_all(draw));
    ASSERT_TRUE(taker);
    taker->join();
    EXPECT_EQ(taken, (std::map<int, int>{{0, 7}, {1, 7}})) << "a take got in between the values of one put";
    // After a take, the next values put ask for one; more before it runs do not.
    EXPECT_TRUE(handoff.put_all(std::vector<std::pair<int, int>>{{0, 1}}));
    EXPECT_FALSE(handoff.put_all(std::vector<std::pair<int, int>>{{1, 1}}));
}

}  // namespace
}  // namespace oru::desktop

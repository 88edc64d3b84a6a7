// The channels' queue: order across wrap-around and growth, every value destroyed
// once, and a block let go after a burst but kept while the queue keeps using it.

#include "oru/base/detail/ring.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using oru::base::detail::Ring;

// Counts the values alive, so that a value destroyed twice or never shows.
struct Counted {
    static inline int alive = 0;
    std::string text;
    explicit Counted(std::string t) : text(std::move(t)) { ++alive; }
    Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++alive; }
    Counted& operator=(Counted&&) = delete;
    ~Counted() { --alive; }
};

TEST(Ring, KeepsOrderWhenItGrowsWhileWrappedAndDestroysEachValueOnce) {
    Counted::alive = 0;
    {
        Ring<Counted> ring;
        int next_in = 0;
        int next_out = 0;
        // Push three, take two, over and over: the head walks round the block while it
        // grows, so growth happens with the values wrapped past its end.
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < 3; ++i) ring.push_back(Counted(std::to_string(next_in++)));
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(ring.front().text, std::to_string(next_out)) << "round " << round;
                ring.pop_front();
                ++next_out;
            }
            EXPECT_EQ(Counted::alive, next_in - next_out);
        }
        EXPECT_EQ(ring.size(), 200u);
        Ring<Counted> moved(std::move(ring));
        EXPECT_TRUE(ring.empty());
        EXPECT_EQ(moved.front().text, std::to_string(next_out));
        EXPECT_EQ(Counted::alive, 200);
    }
    // The values still queued went with the queue.
    EXPECT_EQ(Counted::alive, 0);
}

TEST(Ring, LetsABurstsBlockGoOnceLaterUseNeedsFarLess) {
    Ring<std::unique_ptr<int>> ring;
    const auto fill_and_drain = [&](int n) {
        for (int i = 0; i < n; ++i) ring.push_back(std::make_unique<int>(i));
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(*ring.front(), i);
            ring.pop_front();
        }
    };
    fill_and_drain(1000);
    const auto burst = ring.capacity();
    EXPECT_GE(burst, 1000u);
    // Drained right after the burst: the burst itself justified the block.
    EXPECT_EQ(ring.capacity(), burst);
    // The same use again keeps it, with no growth.
    fill_and_drain(1000);
    EXPECT_EQ(ring.capacity(), burst);
    // Far less use: the block goes when the queue runs empty.
    fill_and_drain(3);
    EXPECT_EQ(ring.capacity(), 0u);
    // A small block is always kept.
    fill_and_drain(3);
    EXPECT_EQ(ring.capacity(), 8u);
    fill_and_drain(1);
    EXPECT_EQ(ring.capacity(), 8u);
}

}  // namespace

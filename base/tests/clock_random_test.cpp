/*
 * Pins down the clocks and random sources that other code takes as replaceable parts. The manual
 * clock is stepped by hand and its steady and wall readings are compared after each step, while
 * the system clock is checked against the standard one. Seeded generators give repeatable draws,
 * so the range and coverage checks on `below` and `unit` come out the same on each run.
 */
#include "oru/base/clock.hpp"
#include "oru/base/random.hpp"

#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceMovesBothClocksAndSettingTheWallClockMovesOnlyIt) {
    oru::base::ManualClock clock(1'700'000'000'000);
    const auto start = clock.now();
    EXPECT_EQ(clock.unix_millis(), 1'700'000'000'000);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - start, 1500ms);
    EXPECT_EQ(clock.unix_millis(), 1'700'000'001'500);
    // The steady clock keeps the part below a millisecond, and the wall clock shows it once it
    // adds up: 1500 ms + 999 us still reads as 1500, and 1 us more makes 1501.
    clock.advance(999us);
    EXPECT_EQ(clock.unix_millis(), 1'700'000'001'500) << "whole milliseconds only";
    clock.advance(1us);
    EXPECT_EQ(clock.unix_millis(), 1'700'000'001'501);
    clock.set_unix_millis(5);
    EXPECT_EQ(clock.unix_millis(), 5);
    EXPECT_EQ(clock.now() - start, 1501ms) << "a wall-clock jump leaves steady time alone";
}

TEST(SystemClock, ReadsTheRealClocks) {
    auto clock = oru::base::system_clock();
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Read between two direct readings, all in whole milliseconds, so equal values are normal and
    // the bounds are inclusive.
    const auto read = clock->unix_millis();
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(before, read);
    EXPECT_LE(read, after);
    const auto a = clock->now();
    EXPECT_LE(a, clock->now());
}

TEST(SeededRandom, FollowsTheSplitMix64Sequence) {
    oru::base::SeededRandom random(0);
    // The first three outputs for seed 0. A change in the generator would alter the draws behind
    // each fixed seed, and this catches it.
    EXPECT_EQ(random.next_u64(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(random.next_u64(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(random.next_u64(), 0x06C45D188009454FULL);
}

TEST(SeededRandom, SameSeedSameDrawsOtherSeedOtherDraws) {
    oru::base::SeededRandom a(42), b(42), c(43);
    for (int i = 0; i < 8; ++i) {
        const auto x = a.next_u64();
        EXPECT_EQ(x, b.next_u64());
        EXPECT_NE(x, c.next_u64());
    }
}

TEST(Random, BelowStaysInRangeAndReachesEveryValue) {
    oru::base::SeededRandom random(7);
    for (std::uint64_t bound : {1ULL, 2ULL, 3ULL, 10ULL}) {
        std::set<std::uint64_t> seen;
        // A thousand draws for at most ten values make a missed value practically impossible for
        // an even generator.
        for (int i = 0; i < 1000; ++i) {
            const auto v = random.below(bound);
            ASSERT_LT(v, bound);
            seen.insert(v);
        }
        EXPECT_EQ(seen.size(), bound);
    }
    // No number is below zero, so a bound of 0 is a special case that answers 0.
    EXPECT_EQ(random.below(0), 0u);
    // Just over half of the 64-bit range, where sums or products with the bound overflow easily.
    // Only the range is checked here, not evenness.
    const std::uint64_t huge = (1ULL << 63) + 1;
    for (int i = 0; i < 100; ++i) EXPECT_LT(random.below(huge), huge);
}

TEST(Random, UnitIsInTheHalfOpenInterval) {
    oru::base::SeededRandom random(9);
    // Both start at the far end, so the draws pull them outwards; near 0 and near 1 must both be
    // reached.
    double low = 1, high = 0;
    for (int i = 0; i < 10000; ++i) {
        const double u = random.unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        low = std::min(low, u);
        high = std::max(high, u);
    }
    EXPECT_LT(low, 0.01);
    EXPECT_GT(high, 0.99);
}

TEST(Random, FillCoversOddLengths) {
    oru::base::SeededRandom a(1), b(1);
    // Eleven bytes take one whole draw and three bytes of a second. Bytes come lowest first, so
    // byte 9 is `second >> 8`; `b` has the same seed and supplies the expected draws.
    std::array<std::uint8_t, 11> bytes{};
    a.fill(bytes);
    const auto first = b.next_u64();
    const auto second = b.next_u64();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], static_cast<std::uint8_t>(first >> (8 * i)));
    for (int i = 8; i < 11; ++i) EXPECT_EQ(bytes[i], static_cast<std::uint8_t>(second >> (8 * (i - 8))));
}

TEST(SystemRandom, DrawsDiffer) {
    auto random = oru::base::system_random();
    std::set<std::uint64_t> draws;
    for (int i = 0; i < 16; ++i) draws.insert(random->next_u64());
    // Two equal values among 16 draws of 64 bits are so unlikely that a repeat points to a broken
    // source.
    EXPECT_EQ(draws.size(), 16u);
}

}  // namespace

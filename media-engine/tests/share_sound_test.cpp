/*
 * Feeds the share's sound pacer hand-made packets at made-up times, so no test sleeps, and
 * collects the blocks it pushes; then checks process ancestry against this process, its parent and
 * a spawned child. Packets are counted in stereo frames, while blocks and the pending count are in
 * samples.
 */
#include <gtest/gtest.h>

#include <vector>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "oru/media_engine/audio/share_sound.hpp"

using namespace oru::media_engine::audio;
using namespace std::chrono_literals;

namespace {

struct Pushed {
    std::vector<std::vector<std::int16_t>> blocks;
    // The callback holds this object's address, so the object must stay in place while the
    // callback is used. Each block is copied out of its span.
    ShareBlockPacer::Push fn() {
        return [this](std::span<const std::int16_t> b) { blocks.emplace_back(b.begin(), b.end()); };
    }
};

}  // namespace

TEST(SharePacer, PacketsBecomeWholeBlocks) {
    const auto t0 = ShareBlockPacer::Clock::time_point{};
    ShareBlockPacer pacer(t0);
    Pushed pushed;
    std::vector<std::int16_t> a(400, 1), b(560, 2);
    pacer.add_packet(a.data(), 200, t0 + 1ms);
    pacer.push_blocks(pushed.fn());
    EXPECT_TRUE(pushed.blocks.empty());
    // 200 + 280 frames make one block of 480, or 960 samples, so the join between the packets
    // falls at sample 400.
    pacer.add_packet(b.data(), 280, t0 + 2ms);
    pacer.push_blocks(pushed.fn());
    ASSERT_EQ(pushed.blocks.size(), 1U);
    EXPECT_EQ(pushed.blocks[0][399], 1);
    EXPECT_EQ(pushed.blocks[0][400], 2);
    EXPECT_EQ(pacer.pending(), 0U);

    std::vector<std::int16_t> big(2000, 3);
    // 1000 frames are two blocks and 40 frames over, which stay pending as 80 samples.
    pacer.add_packet(big.data(), 1000, t0 + 3ms);
    pacer.push_blocks(pushed.fn());
    EXPECT_EQ(pushed.blocks.size(), 3U);
    EXPECT_EQ(pacer.pending(), 80U);
}

TEST(SharePacer, SilentPacketAddsZerosOfItsLength) {
    const auto t0 = ShareBlockPacer::Clock::time_point{};
    ShareBlockPacer pacer(t0);
    pacer.add_packet(nullptr, 480, t0);
    Pushed pushed;
    pacer.push_blocks(pushed.fn());
    ASSERT_EQ(pushed.blocks.size(), 1U);
    EXPECT_EQ(pushed.blocks[0][5], 0);
}

TEST(SharePacer, SilenceKeepsRealTimePace) {
    const auto t0 = ShareBlockPacer::Clock::time_point{};
    ShareBlockPacer pacer(t0);
    Pushed pushed;
    std::vector<std::int16_t> a(960, 1);
    pacer.add_packet(a.data(), 480, t0 + 10ms);
    pacer.push_blocks(pushed.fn());
    pacer.fill_silence(t0 + 29ms, pushed.fn());  // 19 ms since the last packet: nothing
    EXPECT_EQ(pushed.blocks.size(), 1U);
    for (int ms = 30; ms <= 1030; ms += 10) {
        pacer.fill_silence(t0 + std::chrono::milliseconds(ms) + 300us, pushed.fn());
        // The pace counts from t0, not from the last packet: at 30.3 ms 1454 frames are due, so
        // three whole blocks (1440) are out, the packet's own included.
        const std::uint64_t due = (ms * 1000 + 300) * 48000ULL / 1000000;
        EXPECT_EQ(pacer.frames_pushed(), due / 480 * 480) << ms;
    }
    EXPECT_EQ(pushed.blocks.size(), 103U);  // one second of silence: about 100 blocks
    EXPECT_EQ(pushed.blocks.back()[0], 0);
}

TEST(ShareProcessTree, ChildrenBelongToTheirParentsTree) {
    const auto self = static_cast<std::uint32_t>(getpid());
    const auto parent = static_cast<std::uint32_t>(getppid());
    EXPECT_TRUE(in_process_tree(self, self));
    EXPECT_TRUE(in_process_tree(self, parent));
    EXPECT_FALSE(in_process_tree(parent, self));
    // Zero is no tree's root, even though parent links lead up to it.
    EXPECT_FALSE(in_process_tree(self, 0));
    pid_t child = -1;
    const char* argv[] = {"sleep", "5", nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    EXPECT_TRUE(in_process_tree(static_cast<std::uint32_t>(child), self));
    EXPECT_TRUE(in_process_tree(static_cast<std::uint32_t>(child), parent));
    // The sleep only has to outlive the checks; waitpid then reaps it so no zombie stays behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

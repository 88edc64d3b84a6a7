// A publisher's data-track packets, some frames cut short, mutated: each parses or is
// refused with its reason, a parsed payload lies inside the message, and reassembly
// holds no more frames than it may and builds no frame larger than what arrived.

#include "oru/room/data_track/pipeline.hpp"

#include "mutation_support.hpp"

#include <gtest/gtest.h>

namespace oru::room::data_track {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> frames_as_sent() {
    Packetizer packetizer(Handle{7}, 1000, 64, [] { return std::chrono::steady_clock::time_point{}; });
    std::vector<Bytes> out;
    Extensions plain;
    Extensions both{.e2ee = E2eeExt{.key_index = 3, .iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
                    .user_timestamp = 1234567};
    // Frames whose last packet never comes: more than reassembly may hold at once.
    for (int i = 0; i < 8; ++i) {
        auto packets = packetizer.packetize(SharedBytes(Bytes(150, static_cast<std::uint8_t>(i))), plain);
        EXPECT_TRUE(packets);
        auto serialized = data_track_serialize_packets(std::move(*packets));
        EXPECT_GT(serialized.size(), 1u);
        serialized.pop_back();
        for (auto& bytes : serialized) out.push_back(std::move(bytes));
    }
    for (const auto& [size, extensions] : {std::pair{150, plain}, std::pair{20, both}, std::pair{100, both}}) {
        Bytes payload(static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        auto packets = packetizer.packetize(SharedBytes(std::move(payload)), extensions);
        EXPECT_TRUE(packets);
        for (auto& bytes : data_track_serialize_packets(std::move(*packets))) out.push_back(std::move(bytes));
    }
    return out;
}

TEST(DataTrackMutation, MutatedPacketsParseOrAreRefusedAndReassemblyStaysBounded) {
    const auto valid = frames_as_sent();
    ASSERT_GT(valid.size(), 4u);
    constexpr std::size_t max_partial = 4;
    // Unmutated, the frames left open already meet the bound.
    {
        Depacketizer depacketizer;
        std::size_t most = 0;
        for (const auto& bytes : valid) {
            auto packet = data_track_parse_packet(SharedBytes(bytes));
            ASSERT_TRUE(packet);
            (void)depacketizer.depacketize(std::move(*packet), max_partial);
            most = std::max(most, depacketizer.partial_frames());
        }
        EXPECT_EQ(most, max_partial);
    }

    test::Mutator mutate(7001);
    test::SlowestInput slowest;
    test::LargestAllocation largest;
    int parsed = 0, frames = 0;
    for (int round = 0; round < 4000; ++round) {
        Depacketizer depacketizer;
        std::size_t arrived = 0;
        for (const auto& original : valid) {
            const auto bytes = mutate.chance(30) ? mutate.binary(original) : original;
            arrived += bytes.size();
            slowest.time([&] {
                auto packet = data_track_parse_packet(SharedBytes(bytes));
                if (!packet) {
                    EXPECT_FALSE(packet.error().text().empty());
                    return;
                }
                ++parsed;
                const auto payload = packet->payload.span();
                ASSERT_LE(payload.size(), bytes.size());
                if (!payload.empty()) {
                    // The payload is the message's tail.
                    ASSERT_TRUE(std::equal(payload.begin(), payload.end(), bytes.end() - payload.size()));
                }
                auto result = depacketizer.depacketize(std::move(*packet), max_partial);
                ASSERT_LE(depacketizer.partial_frames(), max_partial);
                if (result.frame) {
                    ++frames;
                    ASSERT_LE(result.frame->payload.size(), arrived);
                }
                if (result.drop) {
                    EXPECT_FALSE(result.drop->text().empty());
                }
            });
        }
    }
    // The mutations leave most packets readable, so reassembly is reached.
    EXPECT_GT(parsed, 10000);
    EXPECT_GT(frames, 1000);
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(200));
    if (largest.bytes() >= 0) {
        EXPECT_LT(largest.bytes(), 1 << 20);
    }
}

}  // namespace
}  // namespace oru::room::data_track

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

using namespace oru::webrtc_binding;

TEST(PacketTrailer, ALookupTakesTheMetadataOut) {
    PacketTrailerHandler h;
    h.store_frame_metadata(9000, {42, 7, {1, 2, 3}});
    EXPECT_EQ(h.lookup_frame_metadata(9000), (TrailerMetadata{42, 7, {1, 2, 3}}));
    EXPECT_EQ(h.lookup_frame_metadata(9000), std::nullopt);
    EXPECT_EQ(h.lookup_frame_metadata(1), std::nullopt);
}

TEST(PacketTrailer, KeepsOnlyTheNewestFramesAndEvictsTheOldestFirst) {
    PacketTrailerHandler h;
    for (std::uint32_t i = 0; i <= PacketTrailerHandler::kMaxStoredFrames; ++i)
        h.store_frame_metadata(i * 3000, {i, i});
    EXPECT_EQ(h.lookup_frame_metadata(0), std::nullopt);
    EXPECT_EQ(h.lookup_frame_metadata(3000), (TrailerMetadata{1, 1, {}}));
    EXPECT_EQ(h.lookup_frame_metadata(PacketTrailerHandler::kMaxStoredFrames * 3000)->user_timestamp,
              PacketTrailerHandler::kMaxStoredFrames);
    // Two frames taken out leave room for two more: the oldest remaining one stays
    // through the first and the second, and goes with the third.
    h.store_frame_metadata(1, {});
    h.store_frame_metadata(2, {});
    h.store_frame_metadata(3, {});
    EXPECT_EQ(h.lookup_frame_metadata(6000), std::nullopt);
    EXPECT_TRUE(h.lookup_frame_metadata(9000).has_value());
    // One entry never looked up while the rest are: it stays, and nothing grows without bound.
    PacketTrailerHandler k;
    k.store_frame_metadata(5, {5, 5});
    for (std::uint32_t i = 10; i < 10 + 3 * PacketTrailerHandler::kMaxStoredFrames; ++i) {
        k.store_frame_metadata(i, {i, i});
        ASSERT_TRUE(k.lookup_frame_metadata(i).has_value());
    }
    EXPECT_EQ(k.lookup_frame_metadata(5), (TrailerMetadata{5, 5, {}}));
}

// A timestamp received again takes the new values but keeps its place in the order,
// so it is pushed out as early as its first arrival says; only when it is the oldest of
// a full store does it go and come back as the newest.
TEST(PacketTrailer, ARepeatedTimestampKeepsItsPlace) {
    const auto max = static_cast<std::uint32_t>(PacketTrailerHandler::kMaxStoredFrames);
    PacketTrailerHandler h;
    h.store_frame_metadata(100, {1, 1});
    h.store_frame_metadata(200, {2, 2});
    h.store_frame_metadata(100, {3, 3});
    for (std::uint32_t i = 2; i < max; ++i) h.store_frame_metadata(1000 + i, {i, i});
    h.store_frame_metadata(5, {5, 5});  // the store was full: the oldest goes
    EXPECT_EQ(h.lookup_frame_metadata(100), std::nullopt);
    EXPECT_EQ(h.lookup_frame_metadata(200), (TrailerMetadata{2, 2, {}}));

    PacketTrailerHandler full;
    for (std::uint32_t i = 0; i < max; ++i) full.store_frame_metadata(i, {i, i});
    full.store_frame_metadata(0, {9, 9});  // the oldest of a full store, again
    full.store_frame_metadata(max, {});    // pushes out what is now the oldest: 1
    EXPECT_EQ(full.lookup_frame_metadata(0), (TrailerMetadata{9, 9, {}}));
    EXPECT_EQ(full.lookup_frame_metadata(1), std::nullopt);
    EXPECT_TRUE(full.lookup_frame_metadata(2).has_value());
}

TEST(PacketTrailer, ReportsReachTheObserverConverted) {
    struct Case {
        TimingReport report;
        VideoSubscribeStage stage;
        std::optional<std::uint32_t> frame_id;
    };
    const Case cases[] = {
        {{0, 10, 20, 3}, VideoSubscribeStage::TrailerRead, 3},
        {{1, 10, 20, 0}, VideoSubscribeStage::ToDecoder, std::nullopt},
        {{2, 10, 20, 1}, VideoSubscribeStage::Decoded, 1},
        {{7, 10, 20, 1}, VideoSubscribeStage::Decoded, 1},
    };
    PacketTrailerHandler h;
    std::vector<VideoSubscribeTiming> got;
    h.set_subscribe_timing_observer(std::make_shared<const std::function<void(const VideoSubscribeTiming&)>>(
        [&](const VideoSubscribeTiming& t) { got.push_back(t); }));
    for (const auto& c : cases) h.report_subscribe(c.report);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].stage, cases[i].stage) << i;
        EXPECT_EQ(got[i].frame_id, cases[i].frame_id) << i;
        EXPECT_EQ(got[i].timestamp_us, 10);
        EXPECT_EQ(got[i].user_timestamp, 20u);
    }
    EXPECT_EQ(to_publish_timing({9, 1, 2, 0}).stage, VideoPublishStage::TrailerAppended);
}

TEST(PacketTrailer, TimingIsOffWithoutAnObserver) {
    PacketTrailerHandler h;
    int publish = 0;
    std::vector<VideoSubscribeTiming> subscribe;
    // No subscribe observer: notifying does nothing.
    EXPECT_FALSE(h.subscribe_timing_on());
    h.notify_subscribe_timing(2, 1, 1);

    h.set_subscribe_timing_observer(std::make_shared<const std::function<void(const VideoSubscribeTiming&)>>(
        [&](const VideoSubscribeTiming& t) { subscribe.push_back(t); }));
    const auto before =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    h.notify_subscribe_timing(2, 55, 0);
    ASSERT_EQ(subscribe.size(), 1u);
    EXPECT_EQ(subscribe[0].stage, VideoSubscribeStage::Decoded);
    EXPECT_EQ(subscribe[0].user_timestamp, 55u);
    EXPECT_GE(subscribe[0].timestamp_us, before);  // the wall clock, not a monotonic one

    h.set_publish_timing_observer(std::make_shared<const std::function<void(const VideoPublishTiming&)>>(
        [&](const VideoPublishTiming&) { ++publish; }));
    EXPECT_TRUE(h.publish_timing_on());
    h.report_publish({0, 1, 1, 1});
    h.set_publish_timing_observer(nullptr);
    EXPECT_FALSE(h.publish_timing_on());
    for (std::uint32_t stage : {0u, 1u, 2u}) h.report_publish({stage, 1, 1, 1});
    EXPECT_EQ(publish, 1);
    EXPECT_EQ(subscribe.size(), 1u);  // the sides are apart
}

TEST(PacketTrailer, SendRecordsAreFoundByTheCaptureMillisecondAndStayForEveryLayer) {
    PacketTrailerHandler h;
    h.register_frame_metadata(1'234'567, {1, 2, {3}});
    EXPECT_EQ(h.send_metadata(1'234'000), (TrailerMetadata{1, 2, {3}}));
    EXPECT_EQ(h.send_metadata(1'234'000), (TrailerMetadata{1, 2, {3}}));  // still there for the next layer
    EXPECT_EQ(h.send_metadata(1'234'567), std::nullopt);
    EXPECT_EQ(h.send_metadata(1'235'000), std::nullopt);

    // The same capture twice keeps its place; the 301st capture pushes out the oldest.
    PacketTrailerHandler k;
    const auto limit = static_cast<std::int64_t>(PacketTrailerHandler::kMaxStoredFrames);
    for (std::int64_t i = 0; i < limit - 1; ++i)
        k.register_frame_metadata(i * 1000, {static_cast<std::uint64_t>(i + 1), 0, {}});
    k.register_frame_metadata(0, {99, 0, {}});
    k.register_frame_metadata((limit - 1) * 1000, {5, 0, {}});
    k.register_frame_metadata(5'000'000, {7, 0, {}});
    EXPECT_EQ(k.send_metadata(0), std::nullopt);
    EXPECT_EQ(k.send_metadata(1000), (TrailerMetadata{2, 0, {}}));
    EXPECT_EQ(k.send_metadata(5'000'000), (TrailerMetadata{7, 0, {}}));
}

TEST(PacketTrailer, FramesOfANewSsrcDropTheRecordsOfTheOldOne) {
    PacketTrailerHandler h;
    h.store_frame_metadata(100, {1, 1, {}}, 11);
    h.store_frame_metadata(200, {2, 2, {}}, 11);
    h.store_frame_metadata(300, {3, 3, {}}, 22);
    EXPECT_EQ(h.lookup_frame_metadata(100), std::nullopt);
    EXPECT_EQ(h.lookup_frame_metadata(200), std::nullopt);
    h.store_frame_metadata(400, {4, 4, {}}, 22);
    EXPECT_EQ(h.lookup_frame_metadata(300)->user_timestamp, 3u);
    EXPECT_EQ(h.lookup_frame_metadata(400)->user_timestamp, 4u);
}

TEST(PacketTrailer, WithoutAnEngineNoHandlerIsMade) {
    install_packet_trailer_engine({});
    auto made = PacketTrailerHandler::new_for_rtp_sender(PeerConnectionFactory(nullptr), RtpSender(nullptr));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), kNoPacketTrailer);
}

// The watch of a member's screen share in a room without a server: a member who
// switches the share off and on at once (the new share published before the old one
// ends, or with its end) keeps being watched: the new share is subscribed and its
// track feeds the same view, and the watch lets go of everything once dropped.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/media_engine/video/watched_video.hpp"
#include "oru/media_engine/voice/stream_watch.hpp"
#include "oru/room/room/room.hpp"
#include "support/serverless_room.hpp"

namespace {

using oru::media_engine::testing::eventually;

namespace asio = boost::asio;
namespace rr = oru::room::room;
namespace re = oru::room::rtc_engine;
namespace wb = oru::webrtc_binding;
namespace mvideo = oru::media_engine::video;
namespace mev = oru::media_engine::voice;
using namespace std::chrono_literals;

// Ann's room, where a share is received only when watched (as in the voice room).
struct StreamWatchRoom : oru::media_engine::testing::ServerlessRoom {
    std::shared_ptr<mvideo::WatchedVideo> watch;

    rr::RoomConnectOptions room_options() const override {
        rr::RoomConnectOptions options;
        options.auto_subscribe = false;
        return options;
    }
    void let_go() override { watch.reset(); }

    // Ann as the server tells of her, publishing these shares (each a picture and its sound).
    void ann_shares(const std::vector<std::string>& shares) {
        oru::room::proto::ParticipantInfo ann;
        ann.sid = "PA_ann";
        ann.identity = "ann";
        ann.state = static_cast<std::int32_t>(oru::room::proto::ParticipantState::Active);
        for (const auto& share : shares) {
            oru::room::proto::TrackInfo video;
            video.sid = share;
            video.type = 1;
            video.source = static_cast<std::int32_t>(rr::TrackSource::ScreenShare);
            ann.tracks.push_back(video);
            oru::room::proto::TrackInfo sound;
            sound.sid = share + "_audio";
            sound.type = 0;
            sound.source = static_cast<std::int32_t>(rr::TrackSource::ScreenShareAudio);
            ann.tracks.push_back(sound);
        }
        ++version;
        ann.version = version;
        engine_event(re::EngineEvent{re::se::ParticipantUpdate{{ann}}});
    }
    std::shared_ptr<oru::media_engine::testing::BlankVideoTrack> track_arrives(const std::string& sid, std::string id) {
        return video_arrives("PA_ann|" + sid, std::move(id));
    }
    bool wished(const std::string& sid) {
        bool out = false;
        on_room([&] {
            auto ann = room->remote_participant_by_identity("ann");
            if (!ann) return;
            auto it = ann->state->publications.find(sid);
            out = it != ann->state->publications.end() && it->second.state->subscribed;
        });
        return out;
    }
    std::string fed_from() {
        std::string out;
        on_room([&] { out = watch->stream_key(); });
        return out;
    }
    [[nodiscard]] std::expected<std::shared_ptr<mvideo::WatchedVideo>, std::string> start_watch() {
        return asio::co_spawn(io, mev::watch_room_stream(room, "ann"), asio::use_future).get();
    }
    std::uint32_t version = 0;
};

TEST_F(StreamWatchRoom, AShareStartedAgainAtOnceFeedsTheSameViewFromItsNewTrack) {
    // The new share comes before the old one's end, or in the same update.
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "one update" : "the new share first");
        const std::string one = together ? "TR_a1" : "TR_b1", two = together ? "TR_a2" : "TR_b2";
        ann_shares({one});
        auto first = track_arrives(one, "share-1");
        auto watched = start_watch();
        ASSERT_TRUE(watched) << watched.error();
        watch = std::move(*watched);
        EXPECT_EQ(fed_from(), "share-1");
        EXPECT_TRUE(wished(one) && wished(one + "_audio"));
        const auto view = mvideo::view_of(watch.get());
        ASSERT_NE(view, nullptr);

        if (!together) ann_shares({one, two});
        ann_shares({two});
        first->ended = true;
        ASSERT_TRUE(eventually([&] { return wished(two) && wished(two + "_audio"); }))
            << "the new share was not subscribed";
        auto second = track_arrives(two, "share-2");
        ASSERT_TRUE(eventually([&] { return fed_from() == "share-2"; })) << "the watch stayed on " << fed_from();
        EXPECT_EQ(mvideo::view_of(watch.get()), view) << "the picture moved to another view";
        EXPECT_EQ(first->sinks_removed.load(), 1);
        EXPECT_EQ(second->sinks_added.load(), 1);

        on_room([&] { watch.reset(); });
        EXPECT_TRUE(eventually([&] { return !wished(two) && !wished(two + "_audio"); }))
            << "the dropped watch kept its subscriptions";
        EXPECT_EQ(second->sinks_removed.load(), 1);
        ann_shares({});
    }
}

// Off, then on again after a pause: the first watch ended with its share, and the
// client watches the new one afresh; the first watch, let go only later (a tile still
// held it), leaves the new watch's subscriptions alone.
TEST_F(StreamWatchRoom, AWatchWhoseShareEndedLeavesTheNextShareToTheNextWatch) {
    ann_shares({"TR_one"});
    track_arrives("TR_one", "share-1");
    auto watched = start_watch();
    ASSERT_TRUE(watched) << watched.error();
    auto first = std::move(*watched);
    ann_shares({});
    turns();  // the first watch has looked at the room
    ann_shares({"TR_two"});
    auto track = track_arrives("TR_two", "share-2");
    watched = start_watch();
    ASSERT_TRUE(watched) << watched.error();
    watch = std::move(*watched);
    EXPECT_EQ(fed_from(), "share-2");
    ASSERT_TRUE(wished("TR_two") && wished("TR_two_audio"));
    on_room([&] { first.reset(); });
    turns();
    EXPECT_TRUE(wished("TR_two") && wished("TR_two_audio")) << "the ended watch took the new one's subscriptions";
    EXPECT_EQ(track->sinks_added.load(), 1) << "the ended watch fed its view from the new share";
    EXPECT_EQ(track->sinks_removed.load(), 0);
}

// A share whose picture never arrives: the watch asks for it for about 5 s (250 looks,
// 20 ms apart), then gives it up again and says so.
TEST_F(StreamWatchRoom, AShareWhosePictureNeverComesIsGivenUpAfterItsChecks) {
    ann_shares({"TR_share"});
    const auto started = std::chrono::steady_clock::now();
    auto watching = asio::co_spawn(io, mev::watch_room_stream(room, "ann"), asio::use_future);
    ASSERT_TRUE(oru::media_engine::testing::eventually([&] { return wished("TR_share") && wished("TR_share_audio"); }))
        << "the share was not asked for";
    ASSERT_EQ(watching.wait_for(15s), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - started;
    auto watched = watching.get();
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error(), "ann's stream did not start");
    EXPECT_GE(waited, 4900ms) << "the track was given up before its checks were done";
    EXPECT_FALSE(wished("TR_share"));
    EXPECT_FALSE(wished("TR_share_audio"));
}

TEST_F(StreamWatchRoom, AMemberWithoutASharePictureIsNotStreamingAndNothingIsSubscribed) {
    oru::room::proto::ParticipantInfo ann;
    ann.sid = "PA_ann";
    ann.identity = "ann";
    ann.state = static_cast<std::int32_t>(oru::room::proto::ParticipantState::Active);
    oru::room::proto::TrackInfo sound;
    sound.sid = "TR_sound";
    sound.type = 0;
    sound.source = static_cast<std::int32_t>(rr::TrackSource::ScreenShareAudio);
    ann.tracks.push_back(sound);
    engine_event(re::EngineEvent{re::se::ParticipantUpdate{{ann}}});
    auto watched = start_watch();
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error(), "ann is not streaming");
    EXPECT_FALSE(wished("TR_sound"));
    auto stranger = asio::co_spawn(io, mev::watch_room_stream(room, "bob"), asio::use_future).get();
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error(), "bob is not in this room");
}

}  // namespace

// The watch of a remote member's camera in a room without a server: it subscribes to
// the member's camera, sets the subscription wish again when something else cleared
// it, drops a feed whose track ended and attaches the track again once it is live,
// and lets go (line and view) when the room's events end. The room's samples report
// only the camera tracks it still receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/log.hpp"
#include "oru/media_engine/video/camera_engine.hpp"
#include "oru/media_engine/video/watched_video.hpp"
#include "oru/media_engine/voice/rtc_stats_summary.hpp"
#include "oru/media_engine/voice/voice_room.hpp"
#include "oru/room/room/room.hpp"
#include "support/serverless_room.hpp"

namespace {

using oru::media_engine::testing::eventually;

namespace asio = boost::asio;
namespace rr = oru::room::room;
namespace re = oru::room::rtc_engine;
namespace wb = oru::webrtc_binding;
namespace mv = oru::media_engine::video;
namespace mvo = oru::media_engine::voice;
namespace rs = oru::model::rtc_stats;
using namespace std::chrono_literals;

// The lines of the remote camera's log.
struct CameraLines {
    std::shared_ptr<spdlog::logger> logger = oru::base::logger("media_engine::video::remote_camera");
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    CameraLines() {
        sink->set_pattern("%v");
        logger->sinks().push_back(sink);
    }
    ~CameraLines() { std::erase(logger->sinks(), sink); }
    std::size_t count(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& line : sink->last_formatted()) n += line.find(part) != std::string::npos;
        return n;
    }
};

// Ann's room; she publishes a camera.
struct RemoteCameraRoom : oru::media_engine::testing::ServerlessRoom {
    std::shared_ptr<oru::client_core::RemoteCameraWatch> watch;

    void let_go() override { watch.reset(); }
    void SetUp() override {
        ServerlessRoom::SetUp();
        engine_event(re::EngineEvent{re::se::ParticipantUpdate{{ann_with_camera(false)}}});
    }

    // Ann's record as the server sends it.
    static oru::room::proto::ParticipantInfo ann_with_camera(bool muted) {
        oru::room::proto::ParticipantInfo ann;
        ann.sid = "PA_ann";
        ann.identity = "ann";
        ann.state = static_cast<std::int32_t>(oru::room::proto::ParticipantState::Active);
        oru::room::proto::TrackInfo camera;
        camera.sid = "TR_cam";
        camera.type = 1;
        camera.source = static_cast<std::int32_t>(rr::TrackSource::Camera);
        camera.muted = muted;
        ann.tracks.push_back(camera);
        return ann;
    }
    // Ann's camera track reaches the room.
    std::shared_ptr<oru::media_engine::testing::BlankVideoTrack> track_arrives(std::string id) {
        return video_arrives("PA_ann|TR_cam", std::move(id));
    }
    std::shared_ptr<rr::PublicationState> camera() {
        auto ann = room->remote_participant_by_identity("ann");
        return ann ? ann->state->publications.at("TR_cam").state : nullptr;
    }
    bool wished() {
        bool out = false;
        on_room([&] { out = camera()->subscribed; });
        return out;
    }
    std::string fed_from() {
        std::string out;
        on_room([&] { out = watch->stream_key(); });
        return out;
    }
    void start_watch() {
        on_room([&] { watch = mv::watch_remote_camera(io.get_executor(), room, {"bob", "ann"}, 0); });
    }
};

TEST_F(RemoteCameraRoom, AWishClearedByAnotherIsSetAgainWithOrWithoutATrack) {
    for (const bool with_track : {false, true}) {
        SCOPED_TRACE(with_track ? "a track attached" : "no track yet");
        CameraLines lines;
        start_watch();
        ASSERT_TRUE(eventually([&] { return wished(); })) << "the camera was not subscribed";
        if (with_track) {
            track_arrives("cam-1");
            ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
        }
        // Something else (another view of the room) takes the wish away, well before the
        // 2 s after which a subscription without a track is asked again anyway.
        const auto cleared = std::chrono::steady_clock::now();
        on_room([&] { asio::co_spawn(io, room->set_subscribed("TR_cam", false), asio::detached); });
        ASSERT_TRUE(eventually([&] { return wished(); })) << "the cleared wish was never set again";
        EXPECT_LT(std::chrono::steady_clock::now() - cleared, 1500ms) << "set again only by the 2 s renewal";
        EXPECT_EQ(lines.count("no track"), 0u) << "a wish set again is not a missing track";
        on_room([&] { watch.reset(); });
        ASSERT_TRUE(eventually([&] { return !wished(); })) << "the dropped watch kept its subscription";
    }
}

TEST_F(RemoteCameraRoom, AFeedWhoseTrackEndedGoesAndTheTrackIsAttachedAgainOnceLive) {
    CameraLines lines;
    start_watch();
    ASSERT_TRUE(eventually([&] { return wished(); }));
    auto track = track_arrives("cam-1");
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
    EXPECT_EQ(track->sinks_added.load(), 1);

    track->ended = true;  // the stream ended on the same track
    ASSERT_TRUE(eventually([&] { return fed_from().empty(); })) << "a feed on an ended track was kept";
    EXPECT_EQ(track->sinks_removed.load(), 1);
    EXPECT_EQ(track->sinks_added.load(), 1) << "an ended track was attached again";

    track->ended = false;
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; })) << "the live track was not attached again";
    EXPECT_EQ(track->sinks_added.load(), 2);
    EXPECT_EQ(lines.count("camera of ann: track came"), 2u);
}

// The program's watch runs on an executor of its own, beside the room's task on
// another thread: what it reads of the room's publications (the wish, the track, the
// muted flag) it reads under the room's lock, as the thread checker sees.
TEST_F(RemoteCameraRoom, AWatchOnAnotherThreadFollowsTheRoomAsOnTheRoomsOwn) {
    asio::io_context watch_io;
    auto watch_work = asio::make_work_guard(watch_io);
    std::thread watch_runner([&] { watch_io.run(); });
    const auto on_watch = [&](auto f) { asio::post(watch_io, asio::use_future(std::move(f))).get(); };
    on_watch([&] { watch = mv::watch_remote_camera(watch_io.get_executor(), room, {"ann"}, 0); });
    ASSERT_TRUE(eventually([&] { return wished(); })) << "the camera was not subscribed";
    track_arrives("cam-1");
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
    for (const bool muted : {true, false, true})
        engine_event(re::EngineEvent{re::se::ParticipantUpdate{{ann_with_camera(muted)}}});
    on_room([&] { asio::co_spawn(io, room->set_subscribed("TR_cam", false), asio::detached); });
    ASSERT_TRUE(eventually([&] { return wished(); })) << "the cleared wish was never set again";
    on_watch([&] { watch.reset(); });
    ASSERT_TRUE(eventually([&] { return !wished(); })) << "the dropped watch kept its subscription";
    watch_work.reset();
    // The dropped watch's task ends on its own executor: it runs out of work there,
    // rather than being stopped with the task's frame still waiting on the room.
    const bool ran_out = eventually([&] { return watch_io.stopped(); });
    watch_io.stop();
    watch_runner.join();
    EXPECT_TRUE(ran_out) << "the dropped watch's task never ended";
}

// The camera's first picture wakes the watch: it sees it at once, not at a look of its
// own, here put off far beyond the test's bound.
TEST_F(RemoteCameraRoom, TheFirstPictureWakesTheWatch) {
    CameraLines lines;
    on_room([&] {
        watch = mv::watch_remote_camera(io.get_executor(), room, {"ann"}, 0, {.least_wait = 60s, .longest_wait = 60s});
    });
    ASSERT_TRUE(eventually([&] { return wished(); }));
    auto track = track_arrives("cam-1");  // a room event: the watch looks and attaches
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
    ASSERT_EQ(lines.count("first picture"), 0u);
    ASSERT_TRUE(track->deliver(wb::VideoFrame{wb::I420Buffer::create(4, 4), 1}));
    EXPECT_TRUE(eventually([&] { return lines.count("camera of ann: first picture") == 1; }))
        << "the first picture was seen only by a later look";
    for (int i = 2; i <= 4; ++i) ASSERT_TRUE(track->deliver(wb::VideoFrame{wb::I420Buffer::create(4, 4), i}));
    EXPECT_EQ(mv::view_of(watch.get())->pushed(), 4u);
    EXPECT_EQ(lines.count("first picture"), 1u);
}

TEST_F(RemoteCameraRoom, AWatchWhoseRoomIsGoneLetsGoAndEmptiesItsView) {
    CameraLines lines;
    start_watch();
    ASSERT_TRUE(eventually([&] { return wished(); }));
    auto view = mv::view_of(watch.get());
    ASSERT_NE(view, nullptr);
    view->push({wb::I420Buffer::create(4, 4), 1, mv::Clock::now()});
    on_room([&] { rr::event_dispatcher_close(*dispatcher); });  // the room's events end
    ASSERT_TRUE(eventually([&] { return lines.count("camera of ann: let go") == 1; })) << "no let go line";
    EXPECT_TRUE(view->take().empty()) << "the view kept the camera's pictures";
    EXPECT_TRUE(eventually([&] { return !wished(); })) << "the subscription stayed";
}

// What the receiving connection reports of a track: it goes on reporting a track the
// server stopped sending until the connection is negotiated again.
rs::InboundRtpStats incoming_video(std::string track, std::uint32_t frames, std::uint32_t ssrc = 1) {
    rs::InboundRtpStats in;
    in.rtp_stream.kind = "video";
    in.rtp_stream.ssrc = ssrc;
    in.inbound.track_identifier = std::move(track);
    in.inbound.frames_decoded = frames;
    in.inbound.bytes_received = frames * 1000ULL;
    in.inbound.frame_width = 1280;
    in.inbound.frame_height = 720;
    return in;
}

std::vector<std::string> stream_keys(const mvo::MediaStats& sample) {
    std::vector<std::string> keys;
    for (const auto& in : sample.streams_in) keys.push_back(in.stream_key);
    std::ranges::sort(keys);
    return keys;
}

// Ann turns her camera off and on again: each sample reports the incoming video of the
// camera she shows now, never the track she stopped, which the connection still lists.
TEST_F(RemoteCameraRoom, ASampleReportsOnlyTheCameraTrackTheRoomStillReceives) {
    start_watch();
    ASSERT_TRUE(eventually([&] { return wished(); }));
    track_arrives("cam-1");
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-1"; }));
    const auto received = [&] {
        std::set<std::string> out;
        on_room([&] { out = mvo::received_video_tracks(*room); });
        return out;
    };
    EXPECT_EQ(received(), std::set<std::string>{"cam-1"});

    mvo::RtcStatsCounters counters;
    std::uint32_t frames = 0;
    // One second's report of the connection, as the room's sample reads it.
    const auto sample = [&](std::vector<rs::RtcStats> report) {
        mvo::drop_unreceived_video(report, received());
        return mvo::summarize_rtc_stats(report, counters, 1.0F, 0, {}, false);
    };
    (void)sample({incoming_video("cam-1", frames += 30), incoming_video("", 0, 77)});
    auto live = sample({incoming_video("cam-1", frames += 30), incoming_video("", 0, 77)});
    EXPECT_EQ(stream_keys(live), (std::vector<std::string>{"cam-1", "ssrc:77"}))
        << "a video without a track id is not judged";

    auto off = ann_with_camera(false);
    off.tracks.clear();
    engine_event(re::EngineEvent{re::se::ParticipantUpdate{{off}}});
    ASSERT_TRUE(eventually([&] { return received().empty(); })) << "the unpublished camera is still received";
    EXPECT_TRUE(eventually([&] { return fed_from().empty(); }));
    // The stopped track's numbers stand still in the connection's report; her voice,
    // received as ever, keeps its numbers: only video is judged by its track.
    rs::InboundRtpStats voice;
    voice.rtp_stream.kind = "audio";
    voice.rtp_stream.ssrc = 5;
    voice.inbound.track_identifier = "mic-ann";
    voice.received.jitter = 0.02;
    for (int second = 0; second < 3; ++second) {
        auto dead = sample({incoming_video("cam-1", frames), incoming_video("", 0, 77), voice});
        EXPECT_EQ(stream_keys(dead), std::vector<std::string>{"ssrc:77"}) << "second " << second;
        EXPECT_FLOAT_EQ(dead.jitter_ms, 20.0F) << "the voice's numbers went with the camera";
    }

    auto on = ann_with_camera(false);
    on.tracks[0].sid = "TR_cam2";
    engine_event(re::EngineEvent{re::se::ParticipantUpdate{{on}}});
    video_arrives("PA_ann|TR_cam2", "cam-2");
    ASSERT_TRUE(eventually([&] { return fed_from() == "cam-2"; })) << "the camera turned on again was not watched";
    EXPECT_EQ(received(), std::set<std::string>{"cam-2"});
    std::uint32_t again = 0;
    (void)sample({incoming_video("cam-1", frames), incoming_video("cam-2", again += 30, 2)});
    auto back = sample({incoming_video("cam-1", frames), incoming_video("cam-2", again += 30, 2)});
    ASSERT_EQ(stream_keys(back), std::vector<std::string>{"cam-2"}) << "the old camera piles up beside the new one";
    EXPECT_FLOAT_EQ(back.streams_in[0].fps, 30.0F);
}

}  // namespace

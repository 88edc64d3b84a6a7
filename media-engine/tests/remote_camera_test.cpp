// The watch of a remote member's camera in a room without a server: it subscribes to
// the member's camera, sets the subscription wish again when something else cleared
// it, drops a feed whose track ended and attaches the track again once it is live,
// and lets go (line and view) when the room's events end.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/log.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/camera_engine.hpp"
#include "oru/media_engine/video/watched_video.hpp"
#include "oru/room/room/room.hpp"

namespace {

namespace asio = boost::asio;
namespace rr = oru::room::room;
namespace re = oru::room::rtc_engine;
namespace wb = oru::webrtc_binding;
namespace mv = oru::media_engine::video;
using namespace std::chrono_literals;

// A received video track that carries no media: its sinks and its state are the test's.
struct CameraTrack final : wb::bridge::MediaStreamTrack {
    explicit CameraTrack(std::string id) : id_(std::move(id)) {}
    std::string kind() const override { return "video"; }
    std::string id() const override { return id_; }
    bool enabled() const override { return true; }
    bool set_enabled(bool) override { return true; }
    std::uint32_t state() const override { return ended ? 1 : 0; }
    void set_volume(double) override {}
    void add_audio_sink(std::shared_ptr<wb::AudioSink>) override {}
    void remove_audio_sink(const wb::AudioSink*) override {}
    void add_video_sink(std::shared_ptr<wb::bridge::VideoSink>) override { ++sinks_added; }
    void remove_video_sink(const wb::bridge::VideoSink*) override { ++sinks_removed; }

    std::atomic<bool> ended{false};
    std::atomic<int> sinks_added{0}, sinks_removed{0};

private:
    std::string id_;
};

struct CameraStream final : wb::bridge::MediaStream {
    explicit CameraStream(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::vector<std::shared_ptr<wb::bridge::MediaStreamTrack>> audio_tracks() const override { return {}; }
    std::vector<std::shared_ptr<wb::bridge::MediaStreamTrack>> video_tracks() const override { return {}; }

private:
    std::string id_;
};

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

// Until `done` holds, or 5 s.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A room whose engine has no session (its requests fail at once) with Ann in it,
// publishing a camera; the room runs on its own thread.
struct RemoteCameraRoom : ::testing::Test {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<rr::EventDispatcher> dispatcher = std::make_shared<rr::EventDispatcher>();
    std::shared_ptr<re::RtcEngine> engine;
    std::shared_ptr<rr::Room> room;
    std::shared_ptr<oru::client_core::RemoteCameraWatch> watch;
    std::thread runner;

    static void SetUpTestSuite() { oru::media_bridge::install_video_conversions(); }
    void SetUp() override {
        auto [engine_tx, engine_rx] = oru::base::make_channel<re::EngineEvent>();
        rr::RoomConnectOptions options;
        engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
        room = std::make_shared<rr::Room>(io.get_executor(), engine, options, rr::make_local_participant("PA_me", "me"),
                                          dispatcher);
        runner = std::thread([this] { io.run(); });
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
    void TearDown() override {
        on_room([&] { watch.reset(); });
        // The dropped watch's task ends on the room's executor a few turns later (its
        // cancel is posted, then it leaves its wait on the room's events): stopping the
        // executor before would leave its frame waiting, held by the room's event
        // channel that it holds in turn.
        for (int turn = 0; turn < 20; ++turn) on_room([] {});
        work.reset();
        io.stop();
        runner.join();
    }
    template <class F>
    void on_room(F f) {
        asio::post(io, asio::use_future(std::move(f))).get();
    }
    void engine_event(re::EngineEvent event) {
        asio::co_spawn(io, room->on_engine_event(std::move(event)), asio::use_future).get();
    }
    // Ann's camera track reaches the room.
    std::shared_ptr<CameraTrack> track_arrives(std::string id) {
        auto track = std::make_shared<CameraTrack>(std::move(id));
        engine_event(re::EngineEvent{re::se::MediaTrack{
            wb::MediaStreamTrack(track), wb::MediaStream(std::make_shared<CameraStream>("PA_ann|TR_cam")),
            wb::RtpTransceiver(nullptr), std::nullopt}});
        return track;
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

}  // namespace

// The own camera switched off and on again quickly in a voice room on the stand-in
// media server, its level changing between the starts: every start publishes a track
// of its own, which replaces the one before it in a member's view of the room, and the
// last one reaches the member announced and pictured at that start's size.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/camera.hpp"
#include "oru/media_engine/video/camera_track.hpp"
#include "oru/webrtc_binding/native_audio_source.hpp"
#include "rtc_backend.hpp"
#include "test_runtime.hpp"
#include "room_fixture.hpp"
#include "wait_until.hpp"

namespace {

namespace asio = boost::asio;
namespace wb = oru::webrtc_binding;
namespace rr = oru::room::room;
namespace mv = oru::media_engine::video;
using namespace std::chrono_literals;

// The sizes of the pictures a remote video track decodes, and where the test camera's
// bright bar was in them.
struct Watcher final : wb::bridge::VideoSink {
    void on_frame(const wb::VideoFrame& frame) override {
        const auto picture = frame.i420();
        if (!picture) return;
        const auto* row = picture->data(0) + static_cast<std::size_t>(picture->rows(0) / 2) * picture->stride(0);
        const auto bar = static_cast<int>(std::max_element(row, row + picture->width()) - row);
        std::lock_guard lock(mutex);
        if (picture->width() != width || picture->height() != height) bars.clear();
        width = picture->width();
        height = picture->height();
        bars.insert(bar / 16);
    }
    // Pictures of that size in which the bar was seen in several places: the camera moves.
    bool sees_motion(std::int32_t w, std::int32_t h) {
        std::lock_guard lock(mutex);
        return width == w && height == h && bars.size() >= 3;
    }
    std::string seen() {
        std::lock_guard lock(mutex);
        return std::to_string(width) + "x" + std::to_string(height) + ", bar at " + std::to_string(bars.size()) +
               " places";
    }
    std::mutex mutex;
    std::int32_t width = 0, height = 0;
    std::set<int> bars;
};

// The size of the last picture the camera handed on.
struct Pictures {
    void saw(const mv::VideoFrame& frame) {
        if (!frame.buffer) return;
        std::lock_guard lock(mutex);
        width = frame.buffer->width();
        height = frame.buffer->height();
    }
    bool last_is(std::uint32_t w, std::uint32_t h) {
        std::lock_guard lock(mutex);
        return width == static_cast<std::int32_t>(w) && height == static_cast<std::int32_t>(h);
    }
    std::string seen() {
        std::lock_guard lock(mutex);
        return std::to_string(width) + "x" + std::to_string(height);
    }
    std::mutex mutex;
    std::int32_t width = 0, height = 0;
};

using oru::media_engine::test::wait_until;

class CameraRestart : public oru::media_engine::test::RoomFixture {
protected:
    static void SetUpTestSuite() {
        oru::media_bridge::install_video_conversions();
        start_server();
    }
    static void TearDownTestSuite() { stop_server(); }

    // The camera tracks the member `viewer` sees `identity` publish, by sid, with what
    // each one's record says of it.
    static std::map<std::string, rr::PublicationDescription> cameras_seen(const Room& viewer,
                                                                          const std::string& identity) {
        std::map<std::string, rr::PublicationDescription> out;
        const auto participant = viewer.remote_participant_by_identity(identity);
        if (!participant) return out;
        for (const auto& [sid, publication] : viewer.remote_participant_publications(*participant))
            if (auto described = viewer.publication_description(publication);
                described.source == rr::TrackSource::Camera)
                out.emplace(sid, described);
        return out;
    }
    static std::string listed(const std::map<std::string, rr::PublicationDescription>& cameras) {
        std::string out = std::to_string(cameras.size()) + " camera tracks:";
        for (const auto& [sid, d] : cameras)
            out += " " + sid + " " + std::to_string(d.width) + "x" + std::to_string(d.height) +
                   (d.simulcasted ? " simulcast" : "");
        return out;
    }
    // Whether, within `bound`, the member sees exactly the camera tracks `sids`; `last`
    // is what it saw at the end.
    bool member_sees_cameras(const Room& viewer, const std::set<std::string>& sids, std::chrono::seconds bound,
                             std::map<std::string, rr::PublicationDescription>& last) {
        return wait_until(
            [&] {
                last = cameras_seen(viewer, "camera-restart");
                std::set<std::string> seen;
                for (const auto& [sid, d] : last) seen.insert(sid);
                return seen == sids;
            },
            bound);
    }

    // The next subscription to a camera track published under `sid`, within `bound`.
    std::optional<rr::ev::TrackSubscribed> camera_subscribed(RoomEvents& rx, const std::string& sid,
                                                             std::chrono::seconds bound) {
        return next_of<rr::ev::TrackSubscribed>(
            rx, [&](const rr::ev::TrackSubscribed& e) { return e.publication.state->sid == sid; }, bound);
    }
};

TEST_F(CameraRestart, TheCameraSwitchedOffAndOnQuicklyAtChangingLevelsPublishesEachStartAndShowsTheLast) {
    auto [room, room_events] = join("restart", "camera-restart");
    // As in a voice room: the microphone holds the connection's first section, and a
    // member receives what is published.
    auto mic = rr::create_local_audio_track("microphone", *factory_, wb::NativeAudioSource::create({}, 48000, 1, 0));
    rr::PublishOptions mic_options;
    mic_options.source = rr::TrackSource::Microphone;
    ASSERT_TRUE(runtime_.run(room->publish_track(mic, mic_options)));
    auto [viewer, viewer_events] = join("restart", "camera-viewer");
    mv::plug_test_camera("restart");
    mv::CameraController controller({100ms, 5000ms});

    // The pictures the camera hands on to the published track, as the preview gets the
    // same ones.
    auto pictures = std::make_shared<Pictures>();
    controller.feed()->set_preview([pictures](const mv::VideoFrame& frame) { pictures->saw(frame); });

    // Each level's start runs long enough for its encoder to be made and fed, the first
    // of every four long enough for the bandwidth to grow (a start after it begins with
    // every layer), then the camera goes off and on again at once. Each start is told
    // to the member, and fed, at its level's size: only the smallest is sent in one layer.
    struct Level {
        mv::CameraResolution level;
        std::uint32_t width, height;
    };
    const Level levels[] = {{mv::CameraResolution::r720p, 1280, 720},
                            {mv::CameraResolution::r720p, 1280, 720},
                            {mv::CameraResolution::r1080p, 1920, 1080},
                            {mv::CameraResolution::r360p, 640, 360},
                            {mv::CameraResolution::r720p, 1280, 720}};
    std::set<std::string> sids;
    std::map<std::string, rr::PublicationDescription> seen;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto& level = levels[round % std::size(levels)];
        controller.feed()->set_resolution_level(level.level);
        ASSERT_TRUE(controller.open("test:restart"));
        auto published = runtime_.run(mv::publish_camera(room, controller.feed(), *factory_));
        ASSERT_TRUE(published) << published.error().text();
        EXPECT_TRUE(sids.insert(published->sid).second) << "a start published under an earlier start's id";
        std::this_thread::sleep_for(round % 4 == 0 ? 4000ms : std::chrono::milliseconds(300 + 150 * (round % 5)));
        // The member sees this start's track and no earlier one: a track left behind would
        // be a frozen tile beside the live one.
        ASSERT_TRUE(member_sees_cameras(*viewer, {published->sid}, 20s, seen))
            << "the member does not see this start alone; " << listed(seen);
        const auto& announced = seen.at(published->sid);
        EXPECT_EQ(std::pair(announced.width, announced.height), std::pair(level.width, level.height)) << listed(seen);
        EXPECT_EQ(announced.simulcasted, level.level != mv::CameraResolution::r360p) << listed(seen);
        EXPECT_TRUE(wait_until([&] { return pictures->last_is(level.width, level.height); }, 5s))
            << "the camera feeds " << pictures->seen();
        runtime_.run(mv::unpublish_camera(*published, controller.feed()));
        controller.close();
    }
    EXPECT_EQ(room->local_participant_publications().size(), 1u) << "a camera track stayed behind";
    EXPECT_TRUE(member_sees_cameras(*viewer, {}, 20s, seen))
        << "the member still sees a stopped camera; " << listed(seen);

    // Started once more at the smallest level: the member is told of a track of that
    // level's size in one layer (an earlier start's 1280x720 in layers would also decode
    // at 640x360 at a low bandwidth, so the pictures alone cannot tell), and sees its
    // pictures, at that size, moving.
    controller.feed()->set_resolution_level(mv::CameraResolution::r360p);
    ASSERT_TRUE(controller.open("test:restart"));
    auto published = runtime_.run(mv::publish_camera(room, controller.feed(), *factory_));
    ASSERT_TRUE(published) << published.error().text();
    ASSERT_TRUE(member_sees_cameras(*viewer, {published->sid}, 20s, seen)) << listed(seen);
    const auto& announced = seen.at(published->sid);
    EXPECT_EQ(std::pair(announced.width, announced.height), std::pair(640u, 360u)) << listed(seen);
    EXPECT_FALSE(announced.simulcasted) << listed(seen);
    auto subscribed = camera_subscribed(viewer_events, published->sid, 30s);
    ASSERT_TRUE(subscribed) << "the last start's camera never reached the member";
    auto watcher = std::make_shared<Watcher>();
    subscribed->track.rtc_track.add_video_sink(watcher);
    EXPECT_TRUE(wait_until([&] { return watcher->sees_motion(640, 360); }, 60s)) << watcher->seen();
    subscribed->track.rtc_track.remove_video_sink(watcher.get());
    runtime_.run(mv::unpublish_camera(*published, controller.feed()));
    controller.close();
    EXPECT_TRUE(member_sees_cameras(*viewer, {}, 20s, seen))
        << "the member still sees a stopped camera; " << listed(seen);
    mv::unplug_test_camera("restart");
}

}  // namespace

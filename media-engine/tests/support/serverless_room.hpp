#pragma once

// A room without a server, for the tests of what watches a member's video: its engine
// has no session (its requests fail at once), the room runs on a thread of its own,
// and the tracks that reach it carry no media (their sinks and state are the test's).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/media_bridge/runtime.hpp"
#include "oru/room/room/room.hpp"

namespace oru::media_engine::testing {

// A received video track that carries no media.
struct BlankVideoTrack final : webrtc_binding::bridge::MediaStreamTrack {
    explicit BlankVideoTrack(std::string id) : id_(std::move(id)) {}
    std::string kind() const override { return "video"; }
    std::string id() const override { return id_; }
    bool enabled() const override { return true; }
    bool set_enabled(bool) override { return true; }
    std::uint32_t state() const override { return ended ? 1 : 0; }
    void set_volume(double) override {}
    void add_audio_sink(std::shared_ptr<webrtc_binding::AudioSink>) override {}
    void remove_audio_sink(const webrtc_binding::AudioSink*) override {}
    void add_video_sink(std::shared_ptr<webrtc_binding::bridge::VideoSink> sink) override {
        std::lock_guard lock(sink_mutex);
        last_sink = std::move(sink);
        ++sinks_added;
    }
    void remove_video_sink(const webrtc_binding::bridge::VideoSink* sink) override {
        std::lock_guard lock(sink_mutex);
        if (last_sink.get() == sink) last_sink.reset();
        ++sinks_removed;
    }
    // Hands the sink the track was last given one picture, as a decoder would; false
    // when the track has no sink.
    bool deliver(const webrtc_binding::VideoFrame& frame) {
        std::shared_ptr<webrtc_binding::bridge::VideoSink> sink;
        {
            std::lock_guard lock(sink_mutex);
            sink = last_sink;
        }
        if (!sink) return false;
        sink->on_frame(frame);
        return true;
    }

    std::atomic<bool> ended{false};
    std::atomic<int> sinks_added{0}, sinks_removed{0};
    std::mutex sink_mutex;
    std::shared_ptr<webrtc_binding::bridge::VideoSink> last_sink;

private:
    std::string id_;
};

struct BlankStream final : webrtc_binding::bridge::MediaStream {
    explicit BlankStream(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::vector<std::shared_ptr<webrtc_binding::bridge::MediaStreamTrack>> audio_tracks() const override { return {}; }
    std::vector<std::shared_ptr<webrtc_binding::bridge::MediaStreamTrack>> video_tracks() const override { return {}; }

private:
    std::string id_;
};

// Until `done` holds, or 5 s.
inline bool eventually(const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The room, "me" in it, on a thread of its own.
struct ServerlessRoom : ::testing::Test {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<room::room::EventDispatcher> dispatcher = std::make_shared<room::room::EventDispatcher>();
    std::shared_ptr<room::rtc_engine::RtcEngine> engine;
    std::shared_ptr<room::room::Room> room;
    std::thread runner;

    static void SetUpTestSuite() { media_bridge::install_video_conversions(); }
    // The room's options, the client's defaults unless a fixture says otherwise.
    virtual room::room::RoomConnectOptions room_options() const { return {}; }
    // What the fixture holds of the room (its watches), let go on the room's thread.
    virtual void let_go() {}

    void SetUp() override {
        auto [engine_tx, engine_rx] = base::make_channel<room::rtc_engine::EngineEvent>();
        const auto options = room_options();
        engine =
            std::make_shared<room::rtc_engine::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
        room = std::make_shared<room::room::Room>(io.get_executor(), engine, options,
                                                  room::room::make_local_participant("PA_me", "me"), dispatcher);
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        on_room([&] { let_go(); });
        // A dropped watch's task ends on the room's executor a few turns later (its
        // cancel is posted, then it leaves its wait on the room's events): stopping the
        // executor before would leave its frame waiting, held by the room's event
        // channel that it holds in turn.
        turns();
        work.reset();
        io.stop();
        runner.join();
    }
    template <class F>
    void on_room(F f) {
        boost::asio::post(io, boost::asio::use_future(std::move(f))).get();
    }
    // Lets what the room's executor has queued (the watches' looks, their releases) run.
    void turns() {
        for (int turn = 0; turn < 20; ++turn) on_room([] {});
    }
    void engine_event(room::rtc_engine::EngineEvent event) {
        boost::asio::co_spawn(io, room->on_engine_event(std::move(event)), boost::asio::use_future).get();
    }
    // A video track of `stream` ("<participant sid>|<track sid>") reaches the room.
    std::shared_ptr<BlankVideoTrack> video_arrives(const std::string& stream, std::string id) {
        namespace wb = webrtc_binding;
        auto track = std::make_shared<BlankVideoTrack>(std::move(id));
        engine_event(room::rtc_engine::EngineEvent{room::rtc_engine::se::MediaTrack{
            wb::MediaStreamTrack(track), wb::MediaStream(std::make_shared<BlankStream>(stream)),
            wb::RtpTransceiver(nullptr), std::nullopt}});
        return track;
    }
};

}  // namespace oru::media_engine::testing

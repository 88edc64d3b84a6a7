// The local camera's state machine on a stand-in engine: the device choice, the start
// and its failures, preview, pause, device change, stop, a device that goes away,
// leaving voice, and the remote camera watches.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "client_support.hpp"
#include "oru/client_core/camera.hpp"
#include "oru/client_core/voice_session.hpp"
#include "media_state.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;
using oru::test::ClientHarness;
using namespace std::chrono_literals;

namespace {

struct FakePublication : cc::CameraPublication {};

struct FakeWatch : cc::RemoteCameraWatch {
    std::vector<std::string> identities;
    std::atomic<std::uint8_t> layer;
    FakeWatch(std::vector<std::string> ids, std::uint8_t l) : identities(std::move(ids)), layer(l) {}
    void request_layer(std::uint8_t l) override { layer = l; }
    std::uint8_t requested_layer() const override { return layer; }
};

// A camera engine that records what it is asked to do.
struct FakeEngine : cc::CameraEngine {
    std::mutex mutex;
    std::vector<m::CameraDevice> devices;
    std::optional<std::string> open;
    std::vector<std::string> starts;
    int stops = 0, publishes = 0, unpublishes = 0;
    std::vector<bool> pauses;
    std::optional<cc::CameraStartError> fail_start;        // every device refuses
    std::map<std::string, cc::CameraStartError> refusing;  // these devices refuse
    std::optional<std::string> refuse_once;                // refuses its next start only
    std::optional<std::string> throw_on_start;             // the text the start throws with
    std::optional<std::string> fail_publish;
    std::atomic<bool> gone{false};
    std::optional<m::CameraResolution> resolution;
    std::vector<std::shared_ptr<FakeWatch>> watches;

    std::vector<m::CameraDevice> list() override {
        std::lock_guard lock(mutex);
        return devices;
    }
    std::function<void(const std::string&)> on_start;  // run as a start begins, before its work
    [[nodiscard]] std::expected<void, cc::CameraStartError> start(const std::string& device) override {
        if (on_start) on_start(device);
        std::lock_guard lock(mutex);
        if (throw_on_start) throw std::runtime_error(*throw_on_start);
        // As the real engine: the device already open (and not gone) is left alone;
        // any other start closes the open device and clears the lost mark before it
        // tries the new one, so a start that fails leaves no loss for anyone to see.
        if (open == device && !gone) return {};
        open.reset();
        gone = false;
        if (refuse_once == device) {
            refuse_once.reset();
            return std::unexpected(
                cc::CameraStartError{cc::CameraStartError::Kind::other, "no such camera: " + device});
        }
        if (auto it = refusing.find(device); it != refusing.end()) return std::unexpected(it->second);
        if (fail_start) return std::unexpected(*fail_start);
        starts.push_back(device);
        open = device;
        return {};
    }
    std::function<void()> on_stop;  // run as a stop begins, before its work
    void stop() override {
        if (on_stop) on_stop();
        std::lock_guard lock(mutex);
        if (open) ++stops;
        open.reset();
    }
    bool device_gone() const override { return gone; }
    void set_resolution(m::CameraResolution r) override {
        std::lock_guard lock(mutex);
        resolution = r;
    }
    asio::awaitable<std::expected<cc::CameraPublicationPtr, std::string>> publish(cc::VoiceRoomHandle) override {
        std::lock_guard lock(mutex);
        if (fail_publish) co_return std::unexpected(*fail_publish);
        ++publishes;
        co_return std::make_shared<FakePublication>();
    }
    void pause(const cc::CameraPublicationPtr&, bool paused) override {
        std::lock_guard lock(mutex);
        pauses.push_back(paused);
    }
    asio::awaitable<void> unpublish(cc::CameraPublicationPtr) override {
        std::lock_guard lock(mutex);
        ++unpublishes;
        co_return;
    }
    std::optional<std::string> preview_jpeg(std::uint32_t) override { return std::nullopt; }
    std::shared_ptr<cc::FrameSource> own_view = std::make_shared<cc::FrameSource>();
    std::shared_ptr<cc::FrameSource> self_view() override { return own_view; }
    std::atomic<int> device_watchers{0};
    std::shared_ptr<void> watch_devices(std::function<void(std::vector<m::CameraDevice>)>) override {
        ++device_watchers;
        return std::make_shared<int>(0);
    }
    std::shared_ptr<cc::RemoteCameraWatch> watch_remote(asio::any_io_executor, cc::VoiceRoomHandle,
                                                        std::vector<std::string> identities,
                                                        std::uint8_t layer) override {
        auto w = std::make_shared<FakeWatch>(std::move(identities), layer);
        std::lock_guard lock(mutex);
        watches.push_back(w);
        return w;
    }
};

class FakeRoom : public cc::RoomConnection {
public:
    asio::awaitable<std::expected<void, std::string>> close() override { co_return std::expected<void, std::string>{}; }
};

m::CameraDevice device(std::string id, m::CameraDeviceKind kind = m::CameraDeviceKind::usb) {
    return {id, id + " camera", kind};
}

struct CameraHarness : ClientHarness {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<cc::VoiceSession> session;
    std::shared_ptr<cc::CameraCore> camera;
    std::vector<cc::ClientEvent> pending;

    explicit CameraHarness(
        std::shared_ptr<cc::VoiceSession> s = std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}),
        std::chrono::milliseconds task_period = 20ms)
        : ClientHarness({}, hooks_for(s)), session(std::move(s)) {
        camera = std::make_shared<cc::CameraCore>(engine, cc::CameraCore::Options{task_period});
        session->set_camera(camera);
        sign_in("http://127.0.0.1:1", "t", oru::test::test_user(1, "me"));
        engine->devices = {device("a"), device("b")};
    }
    static cc::ClientHooks hooks_for(const std::shared_ptr<cc::VoiceSession>& s) {
        cc::ClientHooks hooks;
        hooks.voice_backend = s;
        return hooks;
    }
    // In a connected voice room (a room of our own), with or without the camera right.
    void in_voice(bool may_publish_camera = true) {
        oru::test::on_client_strand(*client, [&] {
            oru::test::session_state(*session).channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
            oru::test::session_state(*session).connection_state = m::VoiceConnectionState::connected;
            oru::test::session_state(*session).can_publish_camera = may_publish_camera;
            oru::test::session_state(*session).voice_room = std::make_shared<cc::VoiceRoom>(
                cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<FakeRoom>(), nullptr, {}}});
        });
    }
    // The cameraState events emitted so far, taken.
    std::vector<std::string> camera_events() {
        std::vector<std::string> out;
        while (auto e = events->try_receive())
            if (e->kind == cc::ClientEventKind::cameraState) out.push_back(std::get<cc::RawJson>(e->payload).text);
        return out;
    }
    using Result = std::expected<m::CameraState, m::ClientError>;
    Result preview(std::optional<std::string> id) {
        return run([&](cc::ClientPtr c) { return camera->set_camera_preview(c, id); });
    }
    Result start(std::optional<std::string> id = std::nullopt, std::optional<m::CameraResolution> r = std::nullopt) {
        return run([&](cc::ClientPtr c) { return camera->start_desktop_camera(c, id, r); });
    }
    Result pause(bool paused) {
        return run([&](cc::ClientPtr c) { return camera->set_camera_paused(c, paused); });
    }
    Result choose(std::optional<std::string> id) {
        return run([&](cc::ClientPtr c) { return camera->set_camera_device(c, id); });
    }
    m::CameraState stop() {
        return run([&](cc::ClientPtr c) { return camera->stop_desktop_camera(c); });
    }
    m::CameraState state() {
        return oru::test::on_client_strand(*client, [&] { return camera->read_camera_state(); });
    }
};

std::string text(const m::CameraState& s) { return cc::camera_state_json(s); }

TEST(CameraState, IdleIsWrittenWithoutDeviceOrLossAndALossWithoutDevice) {
    EXPECT_EQ(text({}), R"({"on":false,"paused":false,"preview":false})");
    EXPECT_EQ(text({false, false, false, std::nullopt, true}),
              R"({"on":false,"paused":false,"preview":false,"deviceLost":true})");
    EXPECT_EQ(text({true, true, false, "v4l2:/dev/video0", false}),
              R"({"on":true,"paused":true,"preview":false,"deviceId":"v4l2:/dev/video0"})");
}

// The camera's state is the voice session's: a reach from another thread ends the
// program, naming the camera, and the same reach on the strand goes through.
TEST(CameraOwnerStrandDeathTest, AReachFromAnotherThreadEndsTheProgramAndOneOnTheStrandDoesNot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Reach {
        std::string what;
        std::function<void(CameraHarness&)> reach;
    };
    const std::vector<Reach> reaches = {
        {"the state", [](CameraHarness& h) { (void)h.camera->read_camera_state(); }},
        {"the direct-path wishes", [](CameraHarness& h) { (void)h.camera->direct_camera_wishes(); }},
        {"the own camera's flag", [](CameraHarness& h) { (void)h.camera->own_camera_on(h.client, Snowflake{1}); }},
    };
    for (const auto& r : reaches) {
        SCOPED_TRACE(r.what);
        EXPECT_DEATH(
            {
                CameraHarness h;
                r.reach(h);
            },
            "voice state reached off the client's strand at [^ ]*camera.cpp");
        CameraHarness h;
        oru::test::on_client_strand(*h.client, [&] { r.reach(h); });
    }
}

TEST(CameraCore, TheDeviceIsTheRequestedOneTheSavedOneWhenListedOrTheFirst) {
    CameraHarness h;
    auto resolve = [&](std::optional<std::string> requested) {
        return h.run([&](cc::ClientPtr c) { return h.camera->resolve_camera_device(c, requested); });
    };
    EXPECT_EQ(resolve("elsewhere").value(), "elsewhere") << "a named device is not looked up";
    EXPECT_EQ(resolve("").value(), "a");
    h.client->update_preferences([](cc::Preferences& p) { p.camera_device = "b"; });
    EXPECT_EQ(resolve(std::nullopt).value(), "b");
    h.client->update_preferences([](cc::Preferences& p) { p.camera_device = "unplugged"; });
    EXPECT_EQ(resolve(std::nullopt).value(), "a");
    h.engine->devices.clear();
    auto none = resolve(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), m::ClientError::camera("no camera is connected"));
    EXPECT_EQ(resolve("x").value(), "x");
}

// The device list is watched from the first start on, also when the start names its
// device and no list was asked for, and by one watcher however often it starts.
TEST(CameraCore, AStartWithANamedDeviceWatchesTheDeviceListOnce) {
    struct Case {
        const char* what;
        std::function<bool(CameraHarness&)> start;
    };
    const Case cases[] = {
        {"the camera", [](CameraHarness& h) { return h.start("b").has_value(); }},
        {"the preview", [](CameraHarness& h) { return h.preview("b").has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CameraHarness h;
        h.in_voice();
        EXPECT_EQ(h.engine->device_watchers, 0);
        ASSERT_TRUE(c.start(h));
        EXPECT_EQ(h.engine->device_watchers, 1);
        (void)h.stop();
        ASSERT_TRUE(c.start(h));
        EXPECT_EQ(h.engine->device_watchers, 1);
    }
}

// The settings page ends its preview as it closes, which a sign-out does only after the
// session has ended: the preview's stop must still close the device when signed out.
TEST(CameraCore, ThePreviewStopsOnceSignedOut) {
    CameraHarness h;
    ASSERT_TRUE(h.preview("a"));
    ASSERT_EQ(h.engine->open, std::optional<std::string>("a"));
    h.run([](cc::ClientPtr c) -> asio::awaitable<int> {
        co_await c->sign_out(std::nullopt, true, false);
        co_return 0;
    });
    ASSERT_FALSE(h.on_strand([&] { return h.client->session_rest_handle().has_value(); }));

    auto stopped = h.preview(std::nullopt);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->preview);
    EXPECT_FALSE(h.engine->open) << "the camera still captures after the sign-out";
    EXPECT_FALSE(h.state().device_id);
}

TEST(CameraCore, AStartNeedsAConnectedRoomAndTheRightAndLeavesThePreviewAlone) {
    CameraHarness h;
    ASSERT_TRUE(h.preview(""));
    (void)h.camera_events();
    auto outside = h.start();
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), m::ClientError::not_in_voice());
    EXPECT_TRUE(h.state().preview);

    h.in_voice(false);
    auto refused = h.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), m::ClientError::from_api(m::ApiError(m::ApiError::Forbidden{})));
    EXPECT_TRUE(h.camera_events().empty()) << "a failed start tells nobody";
    EXPECT_EQ(h.engine->publishes, 0);
}

TEST(CameraCore, StartPreviewPauseAndStopFollowOneStateMachine) {
    CameraHarness h;
    h.in_voice();
    auto preview = h.preview("");
    ASSERT_TRUE(preview);
    EXPECT_EQ(text(*preview), R"({"on":false,"paused":false,"preview":true,"deviceId":"a"})");

    // The start shares the preview's capture and publishes once; a second start does not.
    auto live = h.start(std::nullopt, m::CameraResolution::p1080);
    ASSERT_TRUE(live) << m::client_error_text(live.error());
    EXPECT_EQ(text(*live), R"({"on":true,"paused":false,"preview":true,"deviceId":"a"})");
    EXPECT_EQ(h.engine->resolution, m::CameraResolution::p720) << "no plan known: 720p at most";
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.engine->publishes, 1);
    EXPECT_EQ(h.engine->starts, std::vector<std::string>{"a"});

    // Paused with the preview on: the capture goes on; without it, it stops.
    auto paused = h.pause(true);
    ASSERT_TRUE(paused);
    EXPECT_TRUE(paused->paused && paused->preview);
    EXPECT_TRUE(h.engine->open);
    auto without_preview = h.preview(std::nullopt);
    ASSERT_TRUE(without_preview);
    EXPECT_EQ(text(*without_preview), R"({"on":true,"paused":true,"preview":false,"deviceId":"a"})");
    EXPECT_FALSE(h.engine->open) << "a paused camera without preview captures nothing";

    // Resumed: the capture opens again on the kept device and the track is unmuted.
    auto resumed = h.pause(false);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(h.engine->open, std::optional<std::string>("a"));
    EXPECT_EQ(h.engine->pauses, (std::vector<bool>{false, true, false}));

    (void)h.camera_events();
    const auto stopped = h.stop();
    EXPECT_EQ(text(stopped), R"({"on":false,"paused":false,"preview":false})");
    EXPECT_EQ(h.engine->unpublishes, 1);
    EXPECT_FALSE(h.engine->open);
    EXPECT_EQ(h.camera_events().size(), 1u);
    // Stopping again: nothing to tell.
    (void)h.stop();
    EXPECT_TRUE(h.camera_events().empty());

    auto off = h.pause(true);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), m::ClientError::camera("the camera is off"));
}

// A media server may unmute the user's own camera track. While her switch holds the
// camera paused, also while the pause still waits for the capture to stop, the track is
// muted again; a live or stopped camera, a mute, another member's camera (her phone's
// among them) and her own microphone leave the track as it is.
TEST(CameraCore, TheRoomUnmutingHerPausedCameraMutesItAgain) {
    enum class Camera { live, paused, pausing, off };
    const struct Case {
        const char* what;
        Camera camera;
        cc::RoomMediaEvent report;
        std::vector<bool> pauses;  // what the track is given from the report's setting on
    } cases[] = {
        {"paused, own camera unmuted", Camera::paused, cc::room_media::CameraMuted{"1", false}, {true}},
        {"pausing, own camera unmuted", Camera::pausing, cc::room_media::CameraMuted{"1", false}, {true, true}},
        {"live, own camera unmuted", Camera::live, cc::room_media::CameraMuted{"1", false}, {}},
        {"off, own camera unmuted", Camera::off, cc::room_media::CameraMuted{"1", false}, {}},
        {"paused, own camera muted", Camera::paused, cc::room_media::CameraMuted{"1", true}, {}},
        {"paused, another member's camera unmuted", Camera::paused, cc::room_media::CameraMuted{"2", false}, {}},
        {"paused, her phone's camera unmuted", Camera::paused, cc::room_media::CameraMuted{"1#cam", false}, {}},
        {"paused, own microphone unmuted", Camera::paused, cc::room_media::MicrophoneMuted{"1", false}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CameraHarness h;
        h.in_voice();
        ASSERT_TRUE(h.start());
        const auto report = [&] {
            h.on_strand([&] {
                const auto generation = oru::test::session_state(*h.session).connection_generation;
                h.session->handle_session_event(h.client, {generation, c.report});
            });
        };
        if (c.camera == Camera::paused) {
            ASSERT_TRUE(h.pause(true));
        }
        if (c.camera == Camera::off) (void)h.stop();
        const auto given_before = h.engine->pauses.size();
        if (c.camera == Camera::pausing) {
            // Told on the strand while the pause waits for the capture's stop.
            h.engine->on_stop = report;
            EXPECT_TRUE(h.pause(true));
            h.engine->on_stop = nullptr;
        } else {
            report();
        }
        h.on_strand([] {});
        const std::vector<bool> given(h.engine->pauses.begin() + static_cast<std::ptrdiff_t>(given_before),
                                      h.engine->pauses.end());
        EXPECT_EQ(given, c.pauses);
        EXPECT_EQ(h.state().paused, c.camera == Camera::paused || c.camera == Camera::pausing);
    }
}

TEST(CameraCore, StoppingALiveCameraKeepsARunningPreviewOnItsDevice) {
    CameraHarness h;
    h.in_voice();
    ASSERT_TRUE(h.preview("b"));
    ASSERT_TRUE(h.start("b"));
    (void)h.camera_events();
    const auto stopped = h.stop();
    EXPECT_EQ(text(stopped), R"({"on":false,"paused":false,"preview":true,"deviceId":"b"})");
    EXPECT_EQ(h.engine->open, std::optional<std::string>("b"));
    EXPECT_EQ(h.camera_events().size(), 1u);
}

TEST(CameraCore, FailedStartsAnswerTheirOwnErrorsAndChangeNothing) {
    struct Case {
        cc::CameraStartError error;
        m::ClientError expected;
    } cases[] = {
        {{cc::CameraStartError::Kind::idle, {}}, m::ClientError::camera_idle()},
        {{cc::CameraStartError::Kind::permission, {}}, m::ClientError::camera_permission()},
        {{cc::CameraStartError::Kind::other, "no such camera: test:x"},
         m::ClientError::camera("no such camera: test:x")},
    };
    for (const auto& c : cases) {
        CameraHarness h;
        h.in_voice();
        h.engine->fail_start = c.error;
        auto started = h.start("x");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected);
        auto previewed = h.preview("x");
        ASSERT_FALSE(previewed);
        EXPECT_EQ(previewed.error(), c.expected);
        EXPECT_EQ(text(h.state()), text({}));
        EXPECT_TRUE(h.camera_events().empty());
    }
}

// A start whose blocking work throws is told as the task that ended, with its number.
TEST(CameraCore, AStartWhoseWorkThrowsIsToldAsAPanickedTask) {
    CameraHarness h;
    h.in_voice();
    h.engine->throw_on_start = "the driver crashed";
    for (auto started : {h.start("a"), h.preview("a")}) {
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind(), m::ClientErrorKind::Camera);
        const auto said = m::client_error_text(started.error());
        EXPECT_TRUE(
            std::regex_match(said, std::regex("camera: task [1-9][0-9]* panicked with message the driver crashed")))
            << said;
    }
    EXPECT_EQ(text(h.state()), text({}));
}

// A start whose publication fails leaves the camera as it was: off, or previewing on
// the device its state names, also when the start had moved the capture elsewhere.
TEST(CameraCore, APublicationFailureStopsTheCaptureUnlessThePreviewRuns) {
    struct Case {
        const char* what;
        std::optional<std::string> preview;
        std::string start;
    };
    const Case cases[] = {
        {"no preview", std::nullopt, "a"},
        {"preview on the started device", "a", "a"},
        {"preview on another device", "a", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CameraHarness h;
        h.in_voice();
        if (c.preview) {
            ASSERT_TRUE(h.preview(*c.preview));
        }
        const auto before = h.state();
        (void)h.camera_events();
        h.engine->fail_publish = "the room is closed";
        auto started = h.start(c.start);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), m::ClientError::camera("video error: publish camera: the room is closed"));
        EXPECT_EQ(h.engine->open, c.preview) << "the capture is the preview's, on the preview's device";
        EXPECT_EQ(text(h.state()), text(before));
        EXPECT_TRUE(h.camera_events().empty());
    }
}

TEST(CameraCore, ADeviceChangeIsSavedAndMovesOnlyACameraInUse) {
    CameraHarness h;
    auto idle = h.choose("b");
    ASSERT_TRUE(idle);
    EXPECT_EQ(h.client->preferences().camera_device, std::optional<std::string>("b"));
    EXPECT_TRUE(h.engine->starts.empty()) << "an idle camera only remembers the choice";

    ASSERT_TRUE(h.preview(""));
    EXPECT_EQ(h.engine->open, std::optional<std::string>("b"));
    (void)h.camera_events();
    auto moved = h.choose("a");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->device_id, std::optional<std::string>("a"));
    EXPECT_EQ(h.engine->open, std::optional<std::string>("a"));
    EXPECT_EQ(h.camera_events().size(), 1u);
    // The device in use again, or none: no restart, no event.
    ASSERT_TRUE(h.choose("a"));
    ASSERT_TRUE(h.choose(""));
    EXPECT_FALSE(h.client->preferences().camera_device);
    EXPECT_EQ(h.engine->starts, (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(h.camera_events().empty());

    // A failed move keeps the state on the old device, which captures again, and the
    // new choice saved.
    h.engine->refusing["b"] = cc::CameraStartError{cc::CameraStartError::Kind::idle, {}};
    ASSERT_FALSE(h.choose("b"));
    EXPECT_EQ(h.client->preferences().camera_device, std::optional<std::string>("b"));
    EXPECT_EQ(h.state().device_id, std::optional<std::string>("a"));
    EXPECT_EQ(h.engine->open, std::optional<std::string>("a"));
    EXPECT_TRUE(h.camera_events().empty());
}

// A live camera moved to a device that will not open captures again on its own
// device, whichever command moved it; when its own device will not open either, it
// ends as a lost one (unpublished, the page told) instead of claiming to be on.
TEST(CameraCore, AFailedMoveOfALiveCameraReopensItsDeviceOrStopsItAsLost) {
    struct Move {
        const char* what;
        std::function<CameraHarness::Result(CameraHarness&)> move;
    };
    const std::vector<Move> moves = {
        {"device choice", [](CameraHarness& h) { return h.choose("b"); }},
        {"preview", [](CameraHarness& h) { return h.preview("b"); }},
        {"camera start", [](CameraHarness& h) { return h.start("b"); }},
    };
    const cc::CameraStartError refused{cc::CameraStartError::Kind::other, "no such camera: b"};
    for (const auto& mv : moves) {
        SCOPED_TRACE(mv.what);
        {
            CameraHarness h;
            h.in_voice();
            ASSERT_TRUE(h.start("a"));
            const auto before = h.state();
            (void)h.camera_events();
            h.engine->refusing["b"] = refused;
            auto moved = mv.move(h);
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), m::ClientError::camera("no such camera: b"));
            EXPECT_EQ(h.engine->open, std::optional<std::string>("a")) << "the camera's own device captures again";
            EXPECT_EQ(text(h.state()), text(before));
            EXPECT_EQ(h.engine->unpublishes, 0);
            EXPECT_TRUE(h.camera_events().empty());
        }
        {
            CameraHarness h;
            h.in_voice();
            ASSERT_TRUE(h.start("a"));
            (void)h.camera_events();
            h.engine->refusing["b"] = refused;
            h.engine->refusing["a"] = refused;  // unplugged meanwhile
            ASSERT_FALSE(mv.move(h));
            EXPECT_FALSE(h.engine->open);
            const auto lost = R"({"on":false,"paused":false,"preview":false,"deviceLost":true})";
            EXPECT_EQ(text(h.state()), lost);
            EXPECT_EQ(h.engine->unpublishes, 1);
            EXPECT_EQ(h.camera_events(), std::vector<std::string>{lost});
        }
    }
}

TEST(CameraCore, ADeviceThatGoesAwayStopsTheCameraOnceAndAPreviewStartClearsTheMark) {
    CameraHarness h;
    h.in_voice();
    ASSERT_TRUE(h.preview(""));
    ASSERT_TRUE(h.start());
    (void)h.camera_events();
    h.engine->gone = true;
    auto lost = h.wait_for(cc::ClientEventKind::cameraState, 10s);
    ASSERT_TRUE(lost) << "the lost device was never noticed";
    EXPECT_EQ(std::get<cc::RawJson>(lost->payload).text,
              R"({"on":false,"paused":false,"preview":false,"deviceLost":true})");
    EXPECT_EQ(text(h.state()), R"({"on":false,"paused":false,"preview":false,"deviceLost":true})");
    // Two camera tasks ran (the preview's and the start's): the loss is told once.
    EXPECT_FALSE(h.wait_for(cc::ClientEventKind::cameraState, 300ms));
    EXPECT_EQ(h.engine->unpublishes, 1);
    EXPECT_FALSE(h.engine->open);

    auto again = h.preview("a");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->device_lost);
}

// A loss seen just before a move to another device took the camera's turn was the old
// device's: once the move has opened the new one, the stale loss stops nothing.
TEST(CameraCore, ALossSeenBeforeAMoveToAnotherDeviceLeavesTheNewDeviceRunning) {
    CameraHarness h;
    h.engine->devices = {device("a"), device("b")};
    ASSERT_TRUE(h.preview("a"));
    std::promise<void> entered, go;
    auto opening = go.get_future().share();
    h.engine->on_start = [&entered, opening](const std::string& id) {
        if (id != "b") return;
        entered.set_value();
        opening.wait();
    };
    std::thread move([&] {
        auto moved = h.choose("b");
        EXPECT_TRUE(moved) << (moved ? "" : m::client_error_text(moved.error()));
    });
    entered.get_future().wait();
    h.engine->gone = true;               // the old device goes while the move opens the new one
    std::this_thread::sleep_for(200ms);  // the camera task (every 20 ms) sees it and waits its turn
    go.set_value();
    move.join();
    std::this_thread::sleep_for(200ms);  // the stale stop has its turn
    EXPECT_EQ(h.engine->open, std::optional<std::string>("b"));
    EXPECT_EQ(text(h.state()), R"({"on":false,"paused":false,"preview":true,"deviceId":"b"})");
}

// The settings page's preview outlives a sign-out, and so does what it needs of the
// camera: a device that goes is still noticed and stopped, and a stop still clears the
// lost mark, though the session's camera operations end with the session.
TEST(CameraCore, APreviewOutlivesASignOutWholeItsLostDeviceStoppedAndItsMarkCleared) {
    CameraHarness h;
    ASSERT_TRUE(h.preview("a"));
    h.run([](cc::ClientPtr c) -> asio::awaitable<int> {
        co_await c->sign_out(std::nullopt, true, false);
        co_return 0;
    });
    (void)h.camera_events();
    h.engine->gone = true;
    const auto lost = R"({"on":false,"paused":false,"preview":false,"deviceLost":true})";
    auto told = h.wait_for(cc::ClientEventKind::cameraState, 10s);
    ASSERT_TRUE(told) << "the lost device was never handled";
    EXPECT_EQ(std::get<cc::RawJson>(told->payload).text, lost);
    EXPECT_EQ(text(h.state()), lost);
    EXPECT_FALSE(h.engine->open) << "the lost device was left open";

    const auto stopped = h.stop();
    EXPECT_EQ(text(stopped), R"({"on":false,"paused":false,"preview":false})");
    EXPECT_TRUE(h.camera_events().empty()) << "an idle camera's stop tells nobody";
}

// A sign-out ends the session's waits before its leave takes the camera out of the room.
// A device lost in between is the preview's too: it is stopped whole then (the leave
// finding nothing left to take out), not left running on the device that went.
TEST(CameraCore, ADeviceLostAsTheSessionEndsStopsALiveCameraWithItsPreview) {
    CameraHarness h;
    h.in_voice();
    ASSERT_TRUE(h.preview("a"));
    ASSERT_TRUE(h.start("a"));
    h.on_strand([&] { h.session->end_voice_waits(); });
    (void)h.camera_events();
    h.engine->gone = true;
    const auto lost = R"({"on":false,"paused":false,"preview":false,"deviceLost":true})";
    auto told = h.wait_for(cc::ClientEventKind::cameraState, 10s);
    ASSERT_TRUE(told) << "the lost device was never handled";
    EXPECT_EQ(std::get<cc::RawJson>(told->payload).text, lost);
    EXPECT_FALSE(h.engine->open) << "the lost device was left open";
    h.run([&](cc::ClientPtr c) { return h.session->leave_voice_channel(c); });
    EXPECT_EQ(text(h.state()), lost);
    EXPECT_EQ(h.engine->unpublishes, 1);
    EXPECT_TRUE(h.camera_events().empty()) << "the loss was told twice";
}

// Paused with the preview on, the device unplugged and a resume before any camera
// check: the failed resume leaves no preview that gives no picture. The camera
// captures again when its device reopens, or ends as lost with the page told.
TEST(CameraCore, AFailedResumeWithThePreviewOnCapturesAgainOrStopsTheCameraAsLost) {
    struct Case {
        const char* what;
        bool back_at_once;  // the device refuses only the resume's start
    };
    const Case cases[] = {{"the device opens again", true}, {"the device stays away", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No camera check runs during the test: only the resume can see the loss.
        CameraHarness h(std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}), 1h);
        h.in_voice();
        ASSERT_TRUE(h.start("a"));
        ASSERT_TRUE(h.preview("a"));
        ASSERT_TRUE(h.pause(true));
        const auto before = h.state();
        (void)h.camera_events();
        h.engine->gone = true;
        if (c.back_at_once)
            h.engine->refuse_once = "a";
        else
            h.engine->refusing["a"] = cc::CameraStartError{cc::CameraStartError::Kind::other, "no such camera: a"};
        auto resumed = h.pause(false);
        ASSERT_FALSE(resumed);
        EXPECT_EQ(resumed.error(), m::ClientError::camera("no such camera: a"));
        if (c.back_at_once) {
            EXPECT_EQ(h.engine->open, std::optional<std::string>("a"));
            EXPECT_EQ(text(h.state()), text(before));
            EXPECT_EQ(h.engine->unpublishes, 0);
            EXPECT_TRUE(h.camera_events().empty());
        } else {
            EXPECT_FALSE(h.engine->open);
            const auto lost = R"({"on":false,"paused":false,"preview":false,"deviceLost":true})";
            EXPECT_EQ(text(h.state()), lost);
            EXPECT_EQ(h.engine->unpublishes, 1);
            EXPECT_EQ(h.camera_events(), std::vector<std::string>{lost});
        }
    }
}

TEST(CameraCore, LeavingVoiceTakesTheCameraOutOfTheRoom) {
    CameraHarness h;
    h.in_voice();
    ASSERT_TRUE(h.start());
    h.run([&](cc::ClientPtr c) { return h.session->leave_voice_channel(c); });
    EXPECT_EQ(h.engine->unpublishes, 1);
    EXPECT_FALSE(h.state().on);
    EXPECT_FALSE(h.engine->open);
}

TEST(CameraWatch, OneWatchPerUserWhoseLayerFollowsTheRequests) {
    CameraHarness h;
    const Snowflake other{7}, me{1};
    auto outside = oru::test::on_client_strand(
        *h.client, [&] { return h.camera->watch_camera(h.client, other, m::CameraLayer::high); });
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), m::ClientError::not_in_voice());

    h.in_voice();
    ASSERT_TRUE(oru::test::on_client_strand(
        *h.client, [&] { return h.camera->watch_camera(h.client, other, m::CameraLayer::high); }));
    ASSERT_TRUE(oru::test::on_client_strand(
        *h.client, [&] { return h.camera->watch_camera(h.client, other, m::CameraLayer::low); }));
    ASSERT_EQ(h.engine->watches.size(), 1u);
    auto watch = h.engine->watches.front();
    EXPECT_EQ(watch->identities, (std::vector<std::string>{"7", "7#cam"}));
    EXPECT_EQ(watch->requested_layer(), 0);
    oru::test::on_client_strand(*h.client, [&] { return h.camera->unwatch_camera(h.client, other); });
    EXPECT_EQ(watch->requested_layer(), cc::RemoteCameraWatch::no_layer);
    ASSERT_TRUE(oru::test::on_client_strand(
        *h.client, [&] { return h.camera->watch_camera(h.client, other, m::CameraLayer::medium); }));
    EXPECT_EQ(h.engine->watches.size(), 1u) << "a re-watch reuses the watch";
    EXPECT_EQ(watch->requested_layer(), 1);

    // The own camera comes only from a companion; while it is on there is nothing to receive.
    ASSERT_TRUE(oru::test::on_client_strand(*h.client,
                                            [&] { return h.camera->watch_camera(h.client, me, m::CameraLayer::low); }));
    ASSERT_EQ(h.engine->watches.size(), 2u);
    EXPECT_EQ(h.engine->watches.back()->identities, std::vector<std::string>{"1#cam"});
}

TEST(CameraWatch, TheOwnCameraOnMakesNoWatchAndTheDirectPathKeepsWishes) {
    CameraHarness h;
    h.in_voice();
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(oru::test::on_client_strand(
        *h.client, [&] { return h.camera->watch_camera(h.client, Snowflake{1}, m::CameraLayer::low); }));
    EXPECT_TRUE(h.engine->watches.empty());

    // A session without a room of its own: the wish is kept, nothing subscribed.
    CameraHarness d;
    oru::test::on_client_strand(*d.client, [&] {
        oru::test::session_state(*d.session).connection_state = m::VoiceConnectionState::connected;
        oru::test::session_state(*d.session).voice_room =
            std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{cc::ExternalVoiceRoom{nullptr, 0}});
    });
    ASSERT_TRUE(oru::test::on_client_strand(
        *d.client, [&] { return d.camera->watch_camera(d.client, Snowflake{7}, m::CameraLayer::medium); }));
    EXPECT_TRUE(d.engine->watches.empty());
    EXPECT_EQ(oru::test::on_client_strand(*d.client, [&] { return d.camera->direct_camera_wishes(); }).at(Snowflake{7}),
              m::CameraLayer::medium);
    oru::test::on_client_strand(*d.client, [&] { return d.camera->unwatch_camera(d.client, Snowflake{7}); });
    EXPECT_TRUE(oru::test::on_client_strand(*d.client, [&] { return d.camera->direct_camera_wishes(); }).empty());
}

// What a tile draws for a camera: the own self view, mirrored, only while the own
// camera is on (not for the preview alone); a watched camera as it is received.
TEST(CameraWatch, TheTilePictureIsTheOwnSelfViewWhileOnAndOtherwiseTheWatchedCamera) {
    CameraHarness h;
    const Snowflake me{1}, other{7}, stranger{8};
    h.in_voice();
    EXPECT_FALSE(oru::test::on_client_strand(*h.client, [&] { return h.camera->camera_video_view(h.client, me); }))
        << "the own camera is off";
    ASSERT_TRUE(h.preview(""));
    EXPECT_FALSE(oru::test::on_client_strand(*h.client, [&] { return h.camera->camera_video_view(h.client, me); }))
        << "the preview alone is not shown in a tile";
    ASSERT_TRUE(h.start());
    auto own = oru::test::on_client_strand(*h.client, [&] { return h.camera->camera_video_view(h.client, me); });
    ASSERT_TRUE(own);
    EXPECT_EQ(own->source, h.engine->own_view);
    EXPECT_TRUE(own->mirror);

    ASSERT_TRUE(oru::test::on_client_strand(
        *h.client, [&] { return h.camera->watch_camera(h.client, other, m::CameraLayer::low); }));
    auto remote = oru::test::on_client_strand(*h.client, [&] { return h.camera->camera_video_view(h.client, other); });
    ASSERT_TRUE(remote);
    ASSERT_EQ(h.engine->watches.size(), 1u);
    EXPECT_EQ(remote->source, h.engine->watches.front());
    EXPECT_FALSE(remote->mirror);
    EXPECT_FALSE(
        oru::test::on_client_strand(*h.client, [&] { return h.camera->camera_video_view(h.client, stranger); }));

    (void)h.stop();
    EXPECT_FALSE(oru::test::on_client_strand(*h.client, [&] { return h.camera->camera_video_view(h.client, me); }))
        << "a stopped camera leaves no self view";
}

// Every way out of a room (a leave before the next join; the teardown that a move and
// a rejoin after a drop run between two rooms) lets the old room's camera watches go:
// the next room's watch of the same member subscribes afresh.
TEST(CameraWatch, AfterTheRoomEndsTheNextRoomsWatchSubscribesAfresh) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(cc::VoiceSession&, cc::ClientPtr)> out;
    };
    const Case cases[] = {
        {"leave, then join", [](cc::VoiceSession& s, cc::ClientPtr c) { return s.leave_voice_channel(c); }},
        {"moved or rejoined", [](cc::VoiceSession& s, cc::ClientPtr c) { return s.unpublish_voice_media(c); }},
    };
    for (const auto& c : cases) {
        CameraHarness h;
        const Snowflake other{7};
        h.in_voice();
        ASSERT_TRUE(oru::test::on_client_strand(*h.client, [&] {
            return h.camera->watch_camera(h.client, other, m::CameraLayer::high);
        })) << c.name;
        h.run([&](cc::ClientPtr client) { return c.out(*h.session, client); });
        h.in_voice();
        ASSERT_TRUE(oru::test::on_client_strand(*h.client, [&] {
            return h.camera->watch_camera(h.client, other, m::CameraLayer::low);
        })) << c.name;
        ASSERT_EQ(h.engine->watches.size(), 2u) << c.name << ": the old room's watch was reused";
        EXPECT_EQ(h.engine->watches[1]->requested_layer(), 0) << c.name;
        EXPECT_EQ(h.engine->watches[0].use_count(), 1) << c.name << ": the old watch is still held";
    }
}

// A direct call has no room of its own: the camera wish is kept for the direct path
// and nothing subscribes; the unwatch takes it back.
TEST(CameraWatch, InADirectCallTheWishIsKeptForTheDirectPath) {
    CameraHarness h;
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::session_state(*h.session).channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
        oru::test::session_state(*h.session).connection_state = m::VoiceConnectionState::connected;
    });
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::media_state(*h.client).direct_call =
            cc::DirectCall{Snowflake{10},
                           Snowflake{20},
                           {.table = cc::DirectPairTable(Snowflake{1}, Snowflake{10}, Snowflake{20}, 10)}};
    });
    ASSERT_TRUE(oru::test::on_client_strand(
        *h.client, [&] { return h.camera->watch_camera(h.client, Snowflake{7}, m::CameraLayer::high); }));
    EXPECT_TRUE(h.engine->watches.empty());
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.camera->direct_camera_wishes(); }).at(Snowflake{7}),
              m::CameraLayer::high);
    oru::test::on_client_strand(*h.client, [&] { return h.camera->unwatch_camera(h.client, Snowflake{7}); });
    EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] { return h.camera->direct_camera_wishes(); }).empty());
}

}  // namespace

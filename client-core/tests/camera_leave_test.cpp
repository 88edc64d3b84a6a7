// The camera and the ways out of voice that race a camera start: the start holds the
// camera while it opens the device and publishes, and marks the camera on only at the
// end, so a leave in that gap must wait for it and then take the camera out.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "client_support.hpp"
#include "media_state.hpp"
#include "oru/client_core/camera.hpp"
#include "oru/client_core/voice_session.hpp"

namespace camera_leave {

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;
using namespace std::chrono_literals;

struct HeldPublication : cc::CameraPublication {};

// A camera engine whose publish waits until the test lets it finish.
struct HeldPublishEngine : cc::CameraEngine {
    std::mutex mutex;
    std::optional<std::string> open;
    int publishes = 0, unpublishes = 0;
    std::atomic<bool> opening{false};
    std::atomic<bool> publishing{false};
    std::atomic<bool> release{false};
    // The device open waits too, until let through (on the camera's own thread).
    std::atomic<bool> hold_open{false};

    std::vector<m::CameraDevice> list() override { return {{"a", "a camera", m::CameraDeviceKind::usb}}; }
    [[nodiscard]] std::expected<void, cc::CameraStartError> start(const std::string& device) override {
        opening = true;
        while (hold_open && !release) std::this_thread::sleep_for(2ms);
        std::lock_guard lock(mutex);
        open = device;
        return {};
    }
    void stop() override {
        std::lock_guard lock(mutex);
        open.reset();
    }
    bool device_gone() const override { return false; }
    void set_resolution(m::CameraResolution) override {}
    asio::awaitable<std::expected<cc::CameraPublicationPtr, std::string>> publish(cc::VoiceRoomHandle) override {
        publishing = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!release) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::lock_guard lock(mutex);
        ++publishes;
        co_return std::make_shared<HeldPublication>();
    }
    void pause(const cc::CameraPublicationPtr&, bool) override {}
    asio::awaitable<void> unpublish(cc::CameraPublicationPtr) override {
        std::lock_guard lock(mutex);
        ++unpublishes;
        co_return;
    }
    std::optional<std::string> preview_jpeg(std::uint32_t) override { return std::nullopt; }
    std::shared_ptr<cc::FrameSource> self_view() override { return nullptr; }
    std::shared_ptr<void> watch_devices(std::function<void(std::vector<m::CameraDevice>)>) override {
        return std::make_shared<int>(0);
    }
    std::shared_ptr<cc::RemoteCameraWatch> watch_remote(asio::any_io_executor, cc::VoiceRoomHandle,
                                                        std::vector<std::string>, std::uint8_t) override {
        return nullptr;
    }
};

class ClosingRoom : public cc::RoomConnection {
public:
    asio::awaitable<std::expected<void, std::string>> close() override { co_return std::expected<void, std::string>{}; }
};

struct LeaveHarness : oru::test::ClientHarness {
    std::shared_ptr<HeldPublishEngine> engine = std::make_shared<HeldPublishEngine>();
    std::shared_ptr<cc::VoiceSession> session;
    std::shared_ptr<cc::CameraCore> camera;

    explicit LeaveHarness(
        std::chrono::milliseconds leave_wait = 1s,
        std::shared_ptr<cc::VoiceSession> s = std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{}))
        : ClientHarness({}, hooks_for(s)), session(std::move(s)) {
        camera = std::make_shared<cc::CameraCore>(engine, cc::CameraCore::Options{20ms, leave_wait});
        session->set_camera(camera);
        sign_in("http://127.0.0.1:1", "t", oru::test::test_user(1, "me"));
        oru::test::on_client_strand(*client, [&] {
            auto& state = oru::test::session_state(*session);
            state.channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
            state.connection_state = m::VoiceConnectionState::connected;
            state.can_publish_camera = true;
            state.voice_room = std::make_shared<cc::VoiceRoom>(
                cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<ClosingRoom>(), nullptr, {}}});
        });
    }
    static cc::ClientHooks hooks_for(const std::shared_ptr<cc::VoiceSession>& s) {
        cc::ClientHooks hooks;
        hooks.voice_backend = s;
        return hooks;
    }
};

// Each way out of the room that comes while the start publishes: the camera ends off,
// its publication taken back, and the device closed.
TEST(CameraLeave, AWayOutOfTheRoomDuringACameraStartEndsWithTheCameraOff) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(cc::VoiceSession&, cc::ClientPtr)> out;
    };
    const Case cases[] = {
        {"leave", [](cc::VoiceSession& s, cc::ClientPtr c) { return s.leave_voice_channel(c); }},
        {"switch or rejoin teardown", [](cc::VoiceSession& s, cc::ClientPtr c) { return s.unpublish_voice_media(c); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeaveHarness h;
        auto starting =
            asio::co_spawn(h.client->executor(), h.camera->start_desktop_camera(h.client, std::nullopt, std::nullopt),
                           asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!h.engine->publishing && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(h.engine->publishing) << "the start never reached its publish";

        auto leaving = asio::co_spawn(h.client->executor(), c.out(*h.session, h.client), asio::use_future);
        // A leave that does not wait for the start ends here on its own; one that waits
        // goes on once the publish is let through.
        (void)leaving.wait_for(200ms);
        h.engine->release = true;
        ASSERT_EQ(starting.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(leaving.wait_for(5s), std::future_status::ready);
        (void)starting.get();

        const auto state = oru::test::on_client_strand(*h.client, [&] { return h.camera->read_camera_state(); });
        EXPECT_FALSE(state.on) << "the camera is still on after the room ended";
        std::lock_guard lock(h.engine->mutex);
        EXPECT_EQ(h.engine->publishes, 1);
        EXPECT_EQ(h.engine->unpublishes, 1) << "the publication outlived its room";
        EXPECT_FALSE(h.engine->open) << "the camera still captures";
    }
}

// A start whose device open or publish does not end holds the leave for the leave's
// short wait only. When the start ends after the leave went on, it finds its room gone
// and takes itself out: the camera ends off, unpublished and closed, and the page hears.
TEST(CameraLeave, AStartThatOutlastsTheLeavesWaitTakesItselfOutOfTheRoom) {
    struct Case {
        const char* name;
        bool hold_open;
    };
    const Case cases[] = {{"the device open hangs", true}, {"the publish hangs", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeaveHarness h(100ms);
        h.engine->hold_open = c.hold_open;
        auto starting =
            asio::co_spawn(h.client->executor(), h.camera->start_desktop_camera(h.client, std::nullopt, std::nullopt),
                           asio::use_future);
        auto& reached = c.hold_open ? h.engine->opening : h.engine->publishing;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!reached && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(reached) << "the start never got that far";
        (void)h.drain();

        auto leaving = asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
        EXPECT_EQ(leaving.wait_for(3s), std::future_status::ready) << "the hung start holds the leave";
        EXPECT_EQ(starting.wait_for(0ms), std::future_status::timeout) << "the start was not held";

        h.engine->release = true;
        ASSERT_EQ(starting.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(leaving.wait_for(5s), std::future_status::ready);
        auto started = starting.get();
        EXPECT_FALSE(started) << "a start into a room that was left reports success";

        const auto state = oru::test::on_client_strand(*h.client, [&] { return h.camera->read_camera_state(); });
        EXPECT_FALSE(state.on) << "the camera is on after the room ended";
        {
            std::lock_guard lock(h.engine->mutex);
            EXPECT_EQ(h.engine->publishes, 1);
            EXPECT_EQ(h.engine->unpublishes, 1) << "the publication outlived its room";
            EXPECT_FALSE(h.engine->open) << "the camera still captures";
        }
        std::vector<std::string> told;
        for (const auto& e : h.drain())
            if (e.kind == cc::ClientEventKind::cameraState) told.push_back(std::get<cc::RawJson>(e.payload).text);
        ASSERT_FALSE(told.empty()) << "the page never heard the camera's state";
        EXPECT_EQ(told.back().find(R"("on":true)"), std::string::npos) << told.back();
    }
}

}  // namespace camera_leave

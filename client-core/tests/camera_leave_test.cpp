// The camera and the ways out of voice that race a camera operation: a start holds the
// camera while it opens the device and publishes, and marks the camera on only at the
// end, so a leave in that gap waits for it a short while and takes the camera out
// behind it, however late it ends.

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
#include "voice_fakes.hpp"

namespace camera_leave {

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;
using namespace std::chrono_literals;

// A publication that knows the room it went to.
// The room is known by its address only: the real engine keeps no hold on the room's
// handle, and a hold here would change who takes a left room down.
struct HeldPublication : cc::CameraPublication {
    explicit HeldPublication(const cc::VoiceRoom* r) : room(r) {}
    const cc::VoiceRoom* room;
};

// A camera engine whose publish waits until the test lets it finish.
struct HeldPublishEngine : cc::CameraEngine {
    std::mutex mutex;
    std::optional<std::string> open;
    int publishes = 0, unpublishes = 0;
    // Publications made and taken back, per room.
    std::map<const cc::VoiceRoom*, int> published_in, unpublished_in;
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
    asio::awaitable<std::expected<cc::CameraPublicationPtr, std::string>> publish(cc::VoiceRoomHandle room) override {
        publishing = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!release) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::lock_guard lock(mutex);
        ++publishes;
        ++published_in[room.get()];
        co_return std::make_shared<HeldPublication>(room.get());
    }
    void pause(const cc::CameraPublicationPtr&, bool) override {}
    asio::awaitable<void> unpublish(cc::CameraPublicationPtr publication) override {
        std::lock_guard lock(mutex);
        ++unpublishes;
        ++unpublished_in[std::static_pointer_cast<HeldPublication>(publication)->room];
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
        join_room(Snowflake{20});
    }
    // The session in a connected room of its own in `channel`, as a join leaves it.
    cc::VoiceRoomHandle join_room(Snowflake channel) {
        return oru::test::on_client_strand(*client, [&] {
            auto& state = oru::test::session_state(*session);
            state.channel = cc::GuildChannel{Snowflake{10}, channel};
            state.connection_state = m::VoiceConnectionState::connected;
            state.can_publish_camera = true;
            state.voice_room = std::make_shared<cc::VoiceRoom>(
                cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<ClosingRoom>(), nullptr, {}}});
            return state.voice_room;
        });
    }
    cc::VoiceRoomHandle room() {
        return oru::test::on_client_strand(*client, [&] { return oru::test::session_state(*session).voice_room; });
    }
    // Waits until the engine has reached `flag`.
    static bool reached(const std::atomic<bool>& flag) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        return flag;
    }
    std::vector<std::string> camera_states_told() {
        std::vector<std::string> told;
        for (const auto& e : drain())
            if (e.kind == cc::ClientEventKind::cameraState) told.push_back(std::get<cc::RawJson>(e.payload).text);
        return told;
    }
    // The camera on in the current room, its publish let through.
    void start_camera() {
        engine->release = true;
        auto started = asio::co_spawn(
            client->executor(), camera->start_desktop_camera(client, std::nullopt, std::nullopt), asio::use_future);
        ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
        ASSERT_TRUE(started.get());
        engine->release = false;
        engine->opening = false;
        engine->publishing = false;
    }
    // The client's leaves are the session's, as in the program: sign-out and the
    // shutdown leave through it.
    static cc::ClientHooks hooks_for(const std::shared_ptr<cc::VoiceSession>& s) {
        cc::ClientHooks hooks;
        hooks.voice_backend = s;
        hooks.leave_voice_channel =
            [weak = std::weak_ptr<cc::VoiceSession>(s)](cc::ClientPtr client) -> asio::awaitable<void> {
            if (auto held = weak.lock()) co_await held->leave_voice_channel(std::move(client));
        };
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

// The step a leave leaves behind when a camera operation other than a start hangs (a
// device change while the camera is on): when the operation ends, the step takes the
// camera out of the room that was left, closes the device and tells the page; a room
// joined meanwhile, and the camera started there, are not its business.
TEST(CameraLeave, TheStepALeaveLeavesBehindEndsTheCameraOnceTheHungOperationEnds) {
    for (const bool rejoined : {false, true}) {
        SCOPED_TRACE(rejoined ? "a room joined meanwhile" : "out of voice");
        LeaveHarness h(100ms);
        h.start_camera();
        const auto first = h.room();
        h.engine->hold_open = true;
        auto changing = asio::co_spawn(h.client->executor(), h.camera->set_camera_device(h.client, std::string("b")),
                                       asio::use_future);
        ASSERT_TRUE(LeaveHarness::reached(h.engine->opening)) << "the device change never opened its device";
        (void)h.drain();

        auto leaving = asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
        ASSERT_EQ(leaving.wait_for(3s), std::future_status::ready) << "the hung device change holds the leave";
        std::optional<std::future<std::expected<m::CameraState, m::ClientError>>> restarting;
        cc::VoiceRoomHandle second;
        if (rejoined) {
            second = h.join_room(Snowflake{21});
            restarting =
                asio::co_spawn(h.client->executor(),
                               h.camera->start_desktop_camera(h.client, std::nullopt, std::nullopt), asio::use_future);
        }
        h.engine->release = true;
        ASSERT_EQ(changing.wait_for(5s), std::future_status::ready);
        (void)changing.get();
        if (restarting) {
            ASSERT_EQ(restarting->wait_for(5s), std::future_status::ready);
            EXPECT_TRUE(restarting->get()) << "the start asked in the new room failed";
        }
        // The step runs in its turn behind the change: a call that waits for the next
        // turn answers once it has run.
        auto turn =
            asio::co_spawn(h.client->executor(), h.camera->set_camera_device(h.client, std::nullopt), asio::use_future);
        ASSERT_EQ(turn.wait_for(5s), std::future_status::ready);

        const auto state = oru::test::on_client_strand(*h.client, [&] { return h.camera->read_camera_state(); });
        const auto told = h.camera_states_told();
        std::lock_guard lock(h.engine->mutex);
        EXPECT_EQ(h.engine->published_in[first.get()], 1);
        EXPECT_EQ(h.engine->unpublished_in[first.get()], 1) << "the camera stayed published in the room that was left";
        ASSERT_FALSE(told.empty()) << "the page never heard the camera's state";
        if (!rejoined) {
            EXPECT_FALSE(state.on) << "the camera is on out of voice";
            EXPECT_FALSE(h.engine->open) << "the camera still captures";
            EXPECT_EQ(told.back().find(R"("on":true)"), std::string::npos) << told.back();
        } else {
            EXPECT_TRUE(state.on) << "the step took out the camera of the room joined since";
            EXPECT_EQ(h.engine->published_in[second.get()], 1);
            EXPECT_EQ(h.engine->unpublished_in[second.get()], 0)
                << "the step took out the camera of the room joined since";
            EXPECT_TRUE(h.engine->open);
            EXPECT_NE(told.back().find(R"("on":true)"), std::string::npos) << told.back();
            // Off for the room left, before on in the new one.
            EXPECT_TRUE(std::any_of(told.begin(), told.end() - 1, [](const std::string& t) {
                return t.find(R"("on":false)") != std::string::npos;
            })) << "the page never heard the camera leave the old room";
        }
    }
}

// A start queued in a room behind one that hangs, when the room is left and another
// joined before its turn, was asked for the room that ended: it publishes nowhere,
// rather than coming on in the new room to be taken out again at once.
TEST(CameraLeave, AStartQueuedInARoomThatWasLeftNeverPublishesInTheNext) {
    LeaveHarness h(100ms);
    const auto first = h.room();
    auto hung = asio::co_spawn(h.client->executor(),
                               h.camera->start_desktop_camera(h.client, std::nullopt, std::nullopt), asio::use_future);
    ASSERT_TRUE(LeaveHarness::reached(h.engine->publishing)) << "the first start never reached its publish";
    auto queued = asio::co_spawn(
        h.client->executor(), h.camera->start_desktop_camera(h.client, std::nullopt, std::nullopt), asio::use_future);
    // The second start has asked for its turn before the leave.
    (void)oru::test::on_client_strand(*h.client, [&] { return 0; });
    auto leaving = asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
    ASSERT_EQ(leaving.wait_for(3s), std::future_status::ready);
    const auto second = h.join_room(Snowflake{21});
    (void)h.drain();
    h.engine->release = true;
    ASSERT_EQ(hung.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(hung.get());
    const auto answer = queued.get();
    ASSERT_FALSE(answer) << "a start asked in the room that was left came on in the next";
    EXPECT_EQ(answer.error(), m::ClientError::not_in_voice());

    const auto state = oru::test::on_client_strand(*h.client, [&] { return h.camera->read_camera_state(); });
    EXPECT_FALSE(state.on);
    for (const auto& told : h.camera_states_told())
        EXPECT_EQ(told.find(R"("on":true)"), std::string::npos) << "the page saw the camera come on: " << told;
    std::lock_guard lock(h.engine->mutex);
    EXPECT_EQ(h.engine->published_in[second.get()], 0) << "the new room saw the camera come and go";
    EXPECT_EQ(h.engine->published_in[first.get()], 1);
    EXPECT_EQ(h.engine->unpublished_in[first.get()], 1);
    EXPECT_FALSE(h.engine->open) << "the camera still captures";
}

// The room camera's operations queued behind a hung one belong to the session: a
// sign-out ends each at once (cancelled; a stop does nothing), none waits for the hung
// one.
TEST(CameraLeave, ASignOutEndsTheCameraOperationsWaitingTheirTurn) {
    LeaveHarness h(100ms);
    auto hung = asio::co_spawn(h.client->executor(),
                               h.camera->start_desktop_camera(h.client, std::nullopt, std::nullopt), asio::use_future);
    ASSERT_TRUE(LeaveHarness::reached(h.engine->publishing)) << "the first start never reached its publish";
    using Answer = std::future<std::expected<m::CameraState, m::ClientError>>;
    const auto ex = h.client->executor();
    std::vector<std::pair<const char*, Answer>> queued;
    queued.emplace_back(
        "start",
        asio::co_spawn(ex, h.camera->start_desktop_camera(h.client, std::nullopt, std::nullopt), asio::use_future));
    queued.emplace_back("pause", asio::co_spawn(ex, h.camera->set_camera_paused(h.client, true), asio::use_future));
    auto stop = asio::co_spawn(ex, h.camera->stop_desktop_camera(h.client), asio::use_future);
    // The settings page's preview is not the session's: its stop still runs in turn.
    auto preview_off = asio::co_spawn(ex, h.camera->set_camera_preview(h.client, std::nullopt), asio::use_future);
    (void)oru::test::on_client_strand(*h.client, [&] { return 0; });
    auto ending = asio::co_spawn(ex, h.client->sign_out(std::nullopt, false, false), asio::use_future);
    for (auto& [name, answer] : queued) {
        SCOPED_TRACE(name);
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "it still waits behind the hung start";
        const auto got = answer.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), m::ClientErrorKind::Cancelled);
    }
    EXPECT_EQ(stop.wait_for(5s), std::future_status::ready) << "the stop still waits behind the hung start";
    EXPECT_EQ(preview_off.wait_for(0s), std::future_status::timeout) << "the preview's stop did not wait its turn";
    h.engine->release = true;
    ASSERT_EQ(hung.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(preview_off.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(preview_off.get()) << "the preview's stop was ended with the session";
    ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(oru::test::on_client_strand(*h.client, [&] { return h.camera->read_camera_state(); }).on);
    std::lock_guard lock(h.engine->mutex);
    EXPECT_FALSE(h.engine->open) << "the camera still captures";
}

// A leave while a camera start holds the room it was asked in, queued behind a hung
// operation or hung itself at its device open: the audio engine's capture link to that
// room is stopped once, by the leave's close where the start holds the room weakly
// (queued), else by the start when it ends (left with no teardown, the engine would go
// on feeding the closed room's source for as long as it runs).
TEST(CameraLeave, TheRoomsCaptureFeedStopsOnceWhateverCameraStartHoldsTheLeftRoom) {
    struct FeedCountingEngine : oru::test::SilentAudioEngine {
        std::atomic<int> feed_stops{0};
        void stop_capture_feed() override { ++feed_stops; }
    };
    enum class Start { none, queued, hung };
    for (const auto start : {Start::none, Start::queued, Start::hung}) {
        SCOPED_TRACE(start == Start::none ? "no start" : start == Start::queued ? "a start queued" : "a start hung");
        LeaveHarness h(300ms);
        auto engine = std::make_shared<FeedCountingEngine>();
        oru::test::on_client_strand(*h.client, [&] {
            auto& state = oru::test::session_state(*h.session);
            state.voice_room = std::make_shared<cc::VoiceRoom>(
                cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<ClosingRoom>(), engine, {}}});
        });
        h.engine->hold_open = true;
        using Started = std::future<std::expected<m::CameraState, m::ClientError>>;
        std::optional<std::future<std::expected<m::CameraState, m::ClientError>>> preview;
        std::optional<Started> started;
        const auto start_camera = [&] {
            return asio::co_spawn(h.client->executor(),
                                  h.camera->start_desktop_camera(h.client, std::nullopt, std::nullopt),
                                  asio::use_future);
        };
        if (start == Start::hung) {
            started = start_camera();
        } else {
            preview = asio::co_spawn(h.client->executor(), h.camera->set_camera_preview(h.client, std::string("a")),
                                     asio::use_future);
        }
        ASSERT_TRUE(LeaveHarness::reached(h.engine->opening));
        if (start == Start::queued) started = start_camera();
        (void)oru::test::on_client_strand(*h.client, [&] { return 0; });
        auto leaving = asio::co_spawn(h.client->executor(), h.session->leave_voice_channel(h.client), asio::use_future);
        ASSERT_EQ(leaving.wait_for(5s), std::future_status::ready);
        if (start != Start::hung) {
            EXPECT_EQ(engine->feed_stops.load(), 1) << "the leave's close left the capture feeding the closed room";
        }
        h.engine->release = true;
        if (preview) {
            ASSERT_EQ(preview->wait_for(5s), std::future_status::ready);
        }
        ASSERT_TRUE(started || start == Start::none);
        if (started) {
            ASSERT_EQ(started->wait_for(5s), std::future_status::ready);
        }
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (engine->feed_stops.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        (void)h.drain();
        EXPECT_EQ(engine->feed_stops.load(), 1) << "the capture went on feeding the closed room, or stopped twice";
        if (start == Start::queued) {
            const auto answer = started->get();
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), m::ClientError::not_in_voice());
        }
    }
}

// The exit leaves twice, the shutdown's leave and then the sign-out's: with a camera
// operation hung, only the first waits for it. The second finds the first's step still
// queued behind that operation and goes on, so the client's stop stays within the
// desktop's budget for it; both steps run once the operation ends.
TEST(CameraLeave, AnExitWithACameraOperationHungWaitsForItOnce) {
    constexpr auto wait = 1500ms;
    LeaveHarness h(wait);
    h.engine->hold_open = true;
    auto hung = asio::co_spawn(h.client->executor(),
                               h.camera->start_desktop_camera(h.client, std::nullopt, std::nullopt), asio::use_future);
    ASSERT_TRUE(LeaveHarness::reached(h.engine->opening)) << "the start never opened its device";

    const auto began = std::chrono::steady_clock::now();
    auto stopping = asio::co_spawn(h.client->executor(), h.client->shutdown(), asio::use_future);
    // Two waits would come to 3 s; one, and the rest of the stop, well within it.
    ASSERT_EQ(stopping.wait_until(began + wait + 1s), std::future_status::ready)
        << "the exit waited for the hung camera more than once";
    EXPECT_GE(std::chrono::steady_clock::now() - began, wait) << "the exit never waited for the camera";

    h.engine->release = true;
    ASSERT_EQ(hung.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(hung.get());
    std::lock_guard lock(h.engine->mutex);
    EXPECT_EQ(h.engine->publishes, h.engine->unpublishes) << "the camera stayed published after the exit";
    EXPECT_FALSE(h.engine->open) << "the camera still captures after the exit";
}

}  // namespace camera_leave

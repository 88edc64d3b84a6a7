/*
 * Feeds client events one at a time to apply_event_side_effects and checks which hooks of a
 * BridgeSurfaces get called and with what values. The Effects fixture fills that struct with
 * lambdas that write into its own vectors, while ViewerSurfaces lets connect_viewer_surfaces fill
 * it for a real inline view, so there the outcome is read from the view's shared state. The
 * notification test replaces the main loop with a queue run by hand, which separates the moment
 * work is queued from the moment it runs. Two further tests drive Updates through the callback
 * that takes its JSON. A hook the fixture leaves unset has to be assigned before the event that is
 * meant to reach it.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "log_capture.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/desktop/bridge_effects.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/notify/route.hpp"
#include "oru/desktop/updates.hpp"

using namespace oru::desktop;
namespace cc = oru::client_core;
namespace m = oru::model;

namespace {

struct Effects : ::testing::Test {
    Overlay overlay;
    std::vector<TrayChecks> checks;
    std::vector<std::string> removed;
    std::vector<std::string> notified;
    // Built while the fixture is still being constructed, before the two vectors below exist. That
    // works because the lambdas only capture this and touch the vectors when an event calls them;
    // a hook must not be called from make_surfaces itself.
    BridgeSurfaces surfaces = make_surfaces();
    std::vector<m::VoiceStatus> tray_voices;
    std::vector<std::pair<std::uint64_t, std::string>> renamed;

    BridgeSurfaces make_surfaces() {
        BridgeSurfaces s;
        // A plain pointer into the fixture: the overlay has to stay at this address as long as
        // events are applied, and tests read the same object back to see what an event did to it.
        s.overlay = &overlay;
        s.set_tray_checks = [this](TrayChecks c) { checks.push_back(c); };
        s.remove_notifications = [this](std::string g) { removed.push_back(std::move(g)); };
        s.notify_when_away = [this](const cc::DesktopNotification& n) { notified.push_back(n.title); };
        s.tray_voice = [this](const m::VoiceStatus& v) { tray_voices.push_back(v); };
        s.rename_channel = [this](m::Snowflake id, std::string name) {
            renamed.emplace_back(id.value, std::move(name));
        };
        return s;
    }
};

TEST_F(Effects, AStreamNoLongerWatchedAndTheOwnCameraOffCleanUp) {
    std::vector<std::string> done;
    // Captured by reference below, so assigning it later changes who is signed in without setting
    // the hook again.
    std::optional<m::Snowflake> me;
    surfaces.close_viewer = [&](m::Snowflake u) { done.push_back("close " + std::to_string(u.value)); };
    surfaces.release_inline_stream = [&](m::Snowflake u) { done.push_back("release " + std::to_string(u.value)); };
    surfaces.signed_in_user = [&] { return me; };
    surfaces.remove_own_camera_tile = [&](m::Snowflake u) { done.push_back("tile " + std::to_string(u.value)); };
    // A watch that begins calls neither clean-up hook; with the flag false, both run for that
    // user, the viewer first and the inline stream second.
    apply_event_side_effects({cc::ClientEventKind::watching, cc::UserFlag{m::Snowflake(9), true}}, surfaces);
    EXPECT_TRUE(done.empty());
    apply_event_side_effects({cc::ClientEventKind::watching, cc::UserFlag{m::Snowflake(9), false}}, surfaces);
    EXPECT_EQ(done, (std::vector<std::string>{"close 9", "release 9"}));
    done.clear();
    auto camera = [](std::string json) {
        return cc::ClientEvent{cc::ClientEventKind::cameraState, cc::RawJson{std::move(json)}};
    };
    apply_event_side_effects(camera(R"({"on":false,"preview":false})"), surfaces);  // signed out
    me = m::Snowflake(3);
    apply_event_side_effects(camera(R"({"on":false,"preview":true})"), surfaces);  // the preview keeps it
    apply_event_side_effects(camera(R"({"on":true,"preview":false})"), surfaces);
    // Text that does not parse must be passed over without an exception and without counting as
    // "camera off".
    apply_event_side_effects(camera("not json"), surfaces);
    EXPECT_TRUE(done.empty());
    // Off and not previewing, with a user signed in: the one combination here that removes the
    // tile. The extra deviceId member must not disturb the reading.
    apply_event_side_effects(camera(R"({"on":false,"preview":false,"deviceId":null})"), surfaces);
    EXPECT_EQ(done, (std::vector<std::string>{"tile 3"}));
}

// A sign-out, whether the page or the service ended the session, leaves the client
// offline; the states of a gateway that drops and comes back leave the view alone.
TEST_F(Effects, OnlyTheEndOfTheSessionHidesTheInlineView) {
    // Counts calls instead of setting a flag, so hiding twice for one offline state would fail
    // too.
    int hidden = 0;
    surfaces.hide_inline_view = [&] { ++hidden; };
    for (const auto state : {m::GatewayConnectionState::connecting, m::GatewayConnectionState::connected,
                             m::GatewayConnectionState::reconnecting})
        apply_event_side_effects(cc::ClientEvent::connection({state, std::nullopt}), surfaces);
    EXPECT_EQ(hidden, 0);
    apply_event_side_effects(cc::ClientEvent::connection({m::GatewayConnectionState::offline, std::nullopt}), surfaces);
    EXPECT_EQ(hidden, 1);
}

TEST_F(Effects, OnlyAChannelUpdateRenamesInTheTray) {
    m::Channel channel;
    channel.id = m::Snowflake(5);
    channel.name = "lounge";
    // A create carries the same channel as the update after it, so the single entry expected in
    // renamed shows that the event's kind decides, not its payload.
    apply_event_side_effects(cc::ClientEvent::gateway(m::make_event<m::EventKind::channelCreate>(channel)), surfaces);
    apply_event_side_effects(cc::ClientEvent::gateway(m::make_event<m::EventKind::channelUpdate>(channel)), surfaces);
    EXPECT_EQ(renamed, (std::vector<std::pair<std::uint64_t, std::string>>{{5, "lounge"}}));
}

// Builds the read state of one channel; the other fields keep their defaults.
m::ReadState read_state(std::uint64_t channel, std::uint32_t unread, std::uint32_t mentions) {
    m::ReadState r;
    r.channel_id = m::Snowflake(channel);
    r.unread_count = unread;
    r.mention_count = mentions;
    return r;
}

TEST_F(Effects, ReadChannelTakesItsNotificationsAway) {
    // Both counts must be zero before notifications go: 0 unread with 1 mention keeps them, and so
    // does 3 unread with 0 mentions. The group removed is the channel's id in decimal, here "42".
    apply_event_side_effects(cc::ClientEvent::read_state(read_state(42, 0, 1)), surfaces);
    apply_event_side_effects(cc::ClientEvent::read_state(read_state(42, 3, 0)), surfaces);
    EXPECT_TRUE(removed.empty());
    apply_event_side_effects(cc::ClientEvent::read_state(read_state(42, 0, 0)), surfaces);
    EXPECT_EQ(removed, std::vector<std::string>{"42"});
}

TEST_F(Effects, VoiceSetsTheTrayMarksAndSpeakingFollowsTheOverlay) {
    m::VoiceStatus v;
    v.channel_id = m::Snowflake(5);
    v.self_mute = true;
    v.self_deaf = true;
    apply_event_side_effects({cc::ClientEventKind::voice, v}, surfaces);
    v.self_deaf = false;
    apply_event_side_effects({cc::ClientEventKind::voice, v}, surfaces);
    // Deafened takes precedence over muted: mute and deaf together give {false, true}, and mute
    // alone gives {true, false}. The two marks are not both set even though both voice flags are.
    EXPECT_EQ(checks, (std::vector<TrayChecks>{{false, true}, {true, false}}));
    ASSERT_EQ(tray_voices.size(), 2u);  // the tray gets the whole record too
    EXPECT_EQ(tray_voices[1], v);

    // Declared in the test and captured by reference by a hook stored in the fixture, so no event
    // may be applied once the test body has returned.
    std::vector<std::pair<std::uint64_t, bool>> tray_speaking;
    surfaces.tray_speaking = [&](m::Snowflake u, bool on) {
        // The overlay has the change before the tray hears of it.
        EXPECT_EQ(overlay.speaking().contains(u), on);
        tray_speaking.emplace_back(u.value, on);
    };
    apply_event_side_effects({cc::ClientEventKind::speaking, cc::UserFlag{m::Snowflake(7), true}}, surfaces);
    apply_event_side_effects({cc::ClientEventKind::speaking, cc::UserFlag{m::Snowflake(8), true}}, surfaces);
    apply_event_side_effects({cc::ClientEventKind::speaking, cc::UserFlag{m::Snowflake(7), false}}, surfaces);
    EXPECT_EQ(overlay.speaking(), (std::set<m::Snowflake>{m::Snowflake(8)}));
    // A watching event with the same payload shape is not a speaking change.
    apply_event_side_effects({cc::ClientEventKind::watching, cc::UserFlag{m::Snowflake(9), true}}, surfaces);
    EXPECT_EQ(overlay.speaking().size(), 1u);
    EXPECT_EQ(tray_speaking, (std::vector<std::pair<std::uint64_t, bool>>{{7, true}, {8, true}, {7, false}}));
    v.channel_id.reset();  // left voice
    // User 8 was still marked as speaking; a voice status without a channel has to empty the set,
    // since no speaking change for them follows here.
    apply_event_side_effects({cc::ClientEventKind::voice, v}, surfaces);
    EXPECT_TRUE(overlay.speaking().empty());
}

TEST_F(Effects, NotificationsGoThroughTheGate) {
    cc::DesktopNotification n;
    n.title = "Ada";
    apply_event_side_effects({cc::ClientEventKind::notification, n}, surfaces);
    EXPECT_EQ(notified, std::vector<std::string>{"Ada"});
}

TEST(NotificationRoad, AReadChannelsRemovalComesAfterTheNotificationQueuedBeforeIt) {
    std::deque<std::function<void()>> main_loop;                                // what waits for the main loop's turn
    std::optional<MainWindowView> window = MainWindowView{true, false, false};  // behind another application
    std::vector<std::string> done;
    BridgeSurfaces surfaces;
    // Takes four callables: one that queues work for the main loop, one that reads the window's
    // state, one that shows a notification and one that removes a group. The tests observe the
    // order in which the last two are reached.
    route_notifications(
        surfaces, {[&](std::function<void()> work) { main_loop.push_back(std::move(work)); }, [&] { return window; },
                   [&](const cc::DesktopNotification& n) { done.push_back("show " + n.group); },
                   [&](std::string group) { done.push_back("remove " + group); }});
    // Takes each piece of work off the queue before running it, so work may queue more work, which
    // then runs in the same call. Returns once the queue is empty.
    auto run_main_loop = [&] {
        while (!main_loop.empty()) {
            auto work = std::move(main_loop.front());
            main_loop.pop_front();
            work();
        }
    };
    cc::DesktopNotification n;
    // The same text that a read of channel 42 passes on as the group to remove, which is what ties
    // the two events together.
    n.group = "42";
    // A message and the read of its channel close together.
    apply_event_side_effects({cc::ClientEventKind::notification, n}, surfaces);
    apply_event_side_effects(cc::ClientEvent::read_state(read_state(42, 0, 0)), surfaces);
    EXPECT_TRUE(done.empty());  // the removal waits its turn too
    run_main_loop();
    EXPECT_EQ(done, (std::vector<std::string>{"show 42", "remove 42"}));

    // The window is looked at when the notification's turn comes: the user is
    // looking by then, so nothing is shown; the removal still goes through.
    done.clear();
    n.group = "7";
    apply_event_side_effects({cc::ClientEventKind::notification, n}, surfaces);
    apply_event_side_effects(cc::ClientEvent::read_state(read_state(7, 0, 0)), surfaces);
    // Changed after both events were queued and before either runs. Had the window been read at
    // queueing time, "show 7" would appear in done.
    window = MainWindowView{true, true, false};
    run_main_loop();
    EXPECT_EQ(done, (std::vector<std::string>{"remove 7"}));
}

TEST(Updates, AStatusIsSentOnlyWhenItChanges) {
    std::vector<std::string> sent;
    // The callback answers nothing when the JSON was delivered and an error text when it was not.
    Updates updates([&](std::string json) -> std::optional<std::string> {
        sent.push_back(std::move(json));
        return std::nullopt;
    });
    EXPECT_EQ(updates.status().state, "checking");
    EXPECT_TRUE(updates.status().startup);
    // The very first status is already stored, so repeating it counts as no change.
    updates.emit_update_status(updates.status());  // the stored one: not sent
    EXPECT_TRUE(sent.empty());
    updates.emit_update_status({"downloading", "2.0.0", 0.25f, std::nullopt, true});
    updates.emit_update_status({"downloading", "2.0.0", 0.25f, std::nullopt, true});
    // Differs from the status before it in the last field alone, so the comparison has to cover
    // the startup flag as well. Three calls therefore give two lines.
    updates.emit_update_status({"downloading", "2.0.0", 0.25f, std::nullopt, false});
    EXPECT_EQ(sent,
              (std::vector<std::string>{
                  R"({"state":"downloading","version":"2.0.0","progress":0.25,"restartIn":null,"startup":true})",
                  R"({"state":"downloading","version":"2.0.0","progress":0.25,"restartIn":null,"startup":false})"}));
}

TEST(Updates, FailedEmitIsLoggedAtDebug) {
    LogCapture log("oru_desktop::updater");
    // Must precede the emit: at the info level the logger would drop the debug message and the
    // search below would find nothing.
    log.log->set_level(spdlog::level::debug);
    Updates updates([](std::string) -> std::optional<std::string> { return "no window"; });
    // Has to differ from the stored "checking" status, or it would be skipped before the failing
    // callback is ever called.
    updates.emit_update_status({"upToDate", std::nullopt, std::nullopt, std::nullopt, false});
    EXPECT_NE(log.text().find("update status event failed: no window"), std::string::npos);
    log.log->set_level(spdlog::level::info);
}

// The viewer windows as the bridge reaches them: which users' windows it closed.
class ClosingHost final : public StreamWindowHost {
public:
    // Reports success without opening anything.
    [[nodiscard]] std::expected<void, std::string> open(std::uint64_t, std::shared_ptr<cc::FrameSource>, std::string,
                                                        ViewerAccess, Opened) override {
        return {};
    }
    bool is_open(std::uint64_t) override { return false; }
    bool close(std::uint64_t user_id) override {
        // Records the request even though is_open answers false, and claims success, so the list
        // holds what the hook asked for, duplicates included.
        closed.push_back(user_id);
        return true;
    }
    bool any_in_view() override { return false; }
    bool main_in_view() override { return false; }
    bool show_camera(std::uint64_t, std::optional<m::ViewerCamera>, CameraLookup) override { return false; }
    std::vector<std::uint64_t> closed;
};

// Stands in for the renderer without drawing: it does not report itself finished, and waking it
// does nothing.
class IdleRenderer final : public InlineRenderer {
public:
    bool finished() const override { return false; }
    void wake() override {}
};

// The program's own clean-up hooks on a real inline view and a stand-in for the
// viewer windows.
struct ViewerSurfaces : ::testing::Test {
    std::shared_ptr<Viewers> viewers = std::make_shared<Viewers>();
    std::shared_ptr<ClosingHost> host = std::make_shared<ClosingHost>();
    // Initialised from viewers, so it must stay declared after it. It is the view the hooks act
    // on, which lets tests inspect the effects directly.
    std::shared_ptr<InlineView> tiles = viewers->inline_view();
    std::optional<m::Snowflake> me;
    BridgeSurfaces surfaces;
    // Keeps a reference to each source handed to the view, so none is destroyed during a test
    // merely because its tile went away.
    std::vector<std::shared_ptr<cc::FrameSource>> pictures;
    // Counts renderer starts: a view that stops and begins again raises it, while one that keeps
    // rendering does not.
    int renderers = 0;

    ViewerSurfaces() {
        viewers->set_host(host);
        tiles->set_renderer_starter(
            [this](std::shared_ptr<InlineView>) -> std::expected<std::unique_ptr<InlineRenderer>, std::string> {
                ++renderers;
                return std::make_unique<IdleRenderer>();
            });
        // Passes the signed-in user as a callable, so a test can change me between events.
        connect_viewer_surfaces(surfaces, viewers, [this] { return me; });
    }
    // Returns void because ASSERT_TRUE needs it; a failure ends this helper but not the test
    // calling it. In these tests mirror is true for the user's own camera tile.
    void show(VideoKey key, bool mirror) {
        ASSERT_TRUE(tiles->show(key, pictures.emplace_back(std::make_shared<cc::FrameSource>()), mirror));
    }
    // Lists the tiles as (user id, is camera) in the order the view holds them. The pairs are
    // copied out, so the result does not refer to the shared state after the call.
    std::vector<std::pair<std::uint64_t, bool>> keys() {
        return tiles->with_shared([](InlineShared& s) {
            std::vector<std::pair<std::uint64_t, bool>> out;
            for (const auto& source : s.sources) out.emplace_back(source.key.user_id.value, source.key.camera);
            return out;
        });
    }
    // Counts the places the page has sent. They are held apart from the tiles, so a place can
    // exist without a tile and the other way round.
    std::size_t places() {
        return tiles->with_shared([](InlineShared& s) { return s.viewports.size(); });
    }
    void apply(cc::ClientEvent event) { apply_event_side_effects(event, surfaces); }
    static cc::ClientEvent watching(std::uint64_t user, bool on) {
        return {cc::ClientEventKind::watching, cc::UserFlag{m::Snowflake(user), on}};
    }
    static cc::ClientEvent camera(std::string json) {
        return {cc::ClientEventKind::cameraState, cc::RawJson{std::move(json)}};
    }
};

TEST_F(ViewerSurfaces, AStreamNoLongerWatchedClosesItsViewerAndLeavesTheInlineView) {
    show({m::Snowflake(9), false}, false);
    show({m::Snowflake(9), true}, false);
    apply(watching(9, true));
    EXPECT_TRUE(host->closed.empty());
    EXPECT_EQ(keys().size(), 2u);
    apply(watching(9, false));
    EXPECT_EQ(host->closed, std::vector<std::uint64_t>{9});
    // Bob's stream leaves the inline view; his camera stays.
    EXPECT_EQ(keys(), (std::vector<std::pair<std::uint64_t, bool>>{{9, true}}));
    // The camera tile is still there, so losing the stream must not stop the renderer.
    EXPECT_TRUE(tiles->rendering());
}

TEST_F(ViewerSurfaces, OnlyTheOwnCameraTileGoesWhenTheCameraAndItsPreviewStop) {
    const m::Snowflake own(3);
    show({own, true}, true);
    show({m::Snowflake(4), true}, false);  // another member's camera, not drawn as the own
    show({own, false}, false);             // the own share's preview
    const std::vector<std::pair<std::uint64_t, bool>> all{{3, true}, {4, true}, {3, false}};
    struct Case {
        std::optional<m::Snowflake> me;
        std::string state;
    };
    // Each case misses one condition: nobody signed in, a user whose tile is not mirrored, a
    // preview still running, or the camera still on. For user 4 the id and the camera flag match a
    // tile, so the mirror setting is what saves it.
    for (const auto& [who, state] : std::vector<Case>{{std::nullopt, R"({"on":false,"preview":false})"},
                                                      {m::Snowflake(4), R"({"on":false,"preview":false})"},
                                                      {own, R"({"on":false,"preview":true})"},
                                                      {own, R"({"on":true,"preview":false})"}}) {
        me = who;
        apply(camera(state));
        EXPECT_EQ(keys(), all) << state << " signed in as " << (who ? who->value : 0);
    }
    me = own;
    apply(camera(R"({"on":false,"preview":false})"));
    // Of user 3's two tiles the mirrored camera goes and the share's preview stays, in unchanged
    // order.
    EXPECT_EQ(keys(), (std::vector<std::pair<std::uint64_t, bool>>{{4, true}, {3, false}}));
}

// The page sends a tile's place when its hole mounts and shows the video after its
// watch answered; a watch ending elsewhere meanwhile must not take that place away.
TEST_F(ViewerSurfaces, AWatchEndingWithoutATileKeepsThePagesPlaces) {
    // Sent before any tile exists, so at this point the view holds one place and no source.
    tiles->set_viewports({{{m::Snowflake(5), true}, {0, 0, 320, 180}, {0, 0, 320, 180}}});
    apply(watching(9, false));
    EXPECT_EQ(places(), 1u);
    show({m::Snowflake(5), true}, false);
    apply(watching(9, false));
    EXPECT_EQ(places(), 1u);
    EXPECT_EQ(keys(), (std::vector<std::pair<std::uint64_t, bool>>{{5, true}}));
    // One start in all: the end of user 9's watch neither stopped nor restarted the renderer that
    // user 5's tile set going.
    EXPECT_EQ(renderers, 1);
    EXPECT_TRUE(tiles->rendering());
    // The own camera stopping while it has no tile here leaves the view alone too.
    me = m::Snowflake(5);
    apply(camera(R"({"on":false,"preview":false})"));
    EXPECT_EQ(keys().size(), 1u);
    EXPECT_TRUE(tiles->rendering());
}

// The own camera alone on the stage, switched off and on: the page keeps its tile (the
// service lists the camera a while longer) and sends its place only when it changes,
// so the tile shown again must still have the place to be drawn in.
TEST_F(ViewerSurfaces, TheOwnCameraAloneSwitchedOffAndOnKeepsItsPlace) {
    const m::Snowflake own(3);
    me = own;
    show({own, true}, true);
    tiles->set_viewports({{{own, true}, {0, 0, 320, 180}, {0, 0, 320, 180}}});
    apply(camera(R"({"on":false,"preview":false})"));
    EXPECT_TRUE(keys().empty());
    EXPECT_FALSE(tiles->rendering()) << "no tile left, yet the render thread runs on";
    EXPECT_EQ(places(), 1u) << "the own camera's stop took the page's place";
    // No set_viewports call comes before this, so the place checked next can only be the one sent
    // earlier.
    show({own, true}, true);
    EXPECT_EQ(places(), 1u);
    EXPECT_TRUE(tiles->rendering());
    // Removing the last tile ended the first renderer, and showing the tile again started a
    // second.
    EXPECT_EQ(renderers, 2);
}

TEST_F(ViewerSurfaces, TheSessionsEndHidesTheInlineView) {
    show({m::Snowflake(9), false}, false);
    tiles->set_viewports({{{m::Snowflake(9), false}, {0, 0, 320, 180}, {0, 0, 320, 180}}});
    apply(cc::ClientEvent::connection({m::GatewayConnectionState::offline, std::nullopt}));
    EXPECT_TRUE(keys().empty());
    // Unlike the own camera stopping, the end of the session takes the places as well as the
    // tiles.
    EXPECT_EQ(places(), 0u);
    EXPECT_FALSE(tiles->rendering());
}

}  // namespace

// The in-game overlay's record: where its window goes, when it exists and shows,
// and what its page hears; the window is a recording stand-in.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "oru/desktop/overlay.hpp"
#include "oru/json/value.hpp"

using namespace oru::desktop;
namespace m = oru::model;

namespace {

TEST(OverlayRect, ByAnchorSizeAndScale) {
    struct Case {
        const char* what;
        m::Size size;
        OverlayRect work;
        double scale;
        m::Anchor anchor;
        double x, y;
        OverlayRect want;
    };
    const Case cases[] = {
        {"small top right", m::Size::small, {0, 0, 1920, 1040}, 1, m::Anchor::topRight, 0, 0, {1688, 12, 1908, 362}},
        {"large bottom centre at 1.5",
         m::Size::large,
         {0, 0, 2560, 1400},
         1.5,
         m::Anchor::bottomCenter,
         0,
         0,
         {1017, 602, 1542, 1382}},
        {"medium custom middle",
         m::Size::medium,
         {0, 0, 1920, 1080},
         1,
         m::Anchor::custom,
         0.5,
         0.5,
         {815, 325, 1105, 755}},
        {"medium at 1.25: 363 by 538, margin 15",
         m::Size::medium,
         {0, 0, 1920, 1080},
         1.25,
         m::Anchor::topLeft,
         0,
         0,
         {15, 15, 378, 553}},
        {"a work area 10 wider: margin 5",
         m::Size::small,
         {100, 0, 330, 1000},
         1,
         m::Anchor::topLeft,
         0,
         0,
         {105, 12, 325, 362}},
        {"smaller than the window: top left corner",
         m::Size::small,
         {50, 60, 150, 160},
         1,
         m::Anchor::bottomRight,
         0,
         0,
         {50, 60, 270, 410}},
        {"custom out of range and not a number",
         m::Size::small,
         {0, 0, 1220, 1350},
         1,
         m::Anchor::custom,
         7,
         NAN,
         {1000, 0, 1220, 350}},
    };
    for (const auto& c : cases) EXPECT_EQ(overlay_rect(c.size, c.work, c.scale, c.anchor, c.x, c.y), c.want) << c.what;
}

// A scale that is not a positive finite number is taken as 1: the plain-size window.
TEST(OverlayRect, AScaleThatIsNoPositiveNumberCountsAsOne) {
    const OverlayRect work{0, 0, 1920, 1040};
    const OverlayRect plain{1688, 678, 1908, 1028};
    ASSERT_EQ(overlay_rect(m::Size::small, work, 1, m::Anchor::bottomRight, 0, 0), plain);
    const double scales[] = {0, -0.0, -1, NAN, INFINITY, -INFINITY};
    for (double s : scales) EXPECT_EQ(overlay_rect(m::Size::small, work, s, m::Anchor::bottomRight, 0, 0), plain) << s;
    // A real scale below 1 is kept.
    EXPECT_EQ(overlay_rect(m::Size::small, work, 0.5, m::Anchor::topLeft, 0, 0), (OverlayRect{6, 6, 116, 181}));
}

TEST(OverlayAlign, FromTheAnchorOrTheFractions) {
    using A = m::OverlayAlign;
    auto align = [](m::Anchor anchor, double x = 0, double y = 0) {
        OverlayConfig c;
        c.anchor = anchor;
        c.x = x;
        c.y = y;
        return overlay_align(c);
    };
    EXPECT_EQ(align(m::Anchor::topLeft), (std::array{A::start, A::start}));
    EXPECT_EQ(align(m::Anchor::bottomCenter), (std::array{A::center, A::end}));
    EXPECT_EQ(align(m::Anchor::middleRight), (std::array{A::end, A::center}));
    EXPECT_EQ(align(m::Anchor::custom, 1.0 / 3.0, 2.0 / 3.0), (std::array{A::center, A::center}));
    EXPECT_EQ(align(m::Anchor::custom, 0.9, INFINITY), (std::array{A::end, A::start}));
}

TEST(OverlayShowsOver, EachRule) {
    ForegroundInfo game{{}, false, false, true, 1}, maximized{{}, false, false, false, 2};
    ForegroundInfo desktop{{}, false, true, true, 3}, own{{}, true, false, true, 4};
    EXPECT_TRUE(overlay_shows_over(m::ShowWhen::fullscreen, game));
    EXPECT_FALSE(overlay_shows_over(m::ShowWhen::fullscreen, maximized));
    EXPECT_FALSE(overlay_shows_over(m::ShowWhen::fullscreen, desktop));
    EXPECT_TRUE(overlay_shows_over(m::ShowWhen::notFocused, maximized));
    EXPECT_TRUE(overlay_shows_over(m::ShowWhen::notFocused, desktop));
    EXPECT_FALSE(overlay_shows_over(m::ShowWhen::notFocused, own));
    EXPECT_TRUE(overlay_shows_over(m::ShowWhen::always, own));
}

// A window side that records what the overlay asks of it.
struct FakeWindow : OverlayWindow {
    int creates = 0, closes = 0;
    std::function<void(bool)> pending_made;
    std::vector<OverlayPlacement> placements;
    std::vector<std::string> overlay_events, main_events;
    std::optional<std::pair<OverlayRect, MonitorArea>> at;
    std::optional<ForegroundInfo> front;
    MonitorArea main{{0, 0, 1920, 1040}, 1};

    void create(std::array<std::int32_t, 2>, std::function<void(bool)> made) override {
        ++creates;
        pending_made = std::move(made);
    }
    void close() override { ++closes; }
    void place(const OverlayPlacement& p) override { placements.push_back(p); }
    std::vector<bool> capture;  // what each set_capture_visible said
    void set_capture_visible(bool visible) override { capture.push_back(visible); }
    std::optional<std::pair<OverlayRect, MonitorArea>> where() const override { return at; }
    std::optional<MonitorArea> main_monitor() const override { return main; }
    std::optional<ForegroundInfo> foreground() const override { return front; }
    void emit_to_overlay(std::string_view e, std::string json) override {
        overlay_events.push_back(std::string(e) + " " + json);
    }
    void emit_to_main(std::string_view e, std::string json) override {
        main_events.push_back(std::string(e) + " " + json);
    }
    void made(bool ok = true) {
        auto f = std::move(pending_made);
        pending_made = nullptr;
        f(ok);
    }
};

m::VoiceStatus voice(m::VoiceConnectionState state, std::uint64_t channel = 9) {
    m::VoiceStatus v;
    v.state = state;
    if (state != m::VoiceConnectionState::idle) v.channel_id = m::Snowflake{channel};
    return v;
}

OverlayConfig enabled(m::ShowWhen when = m::ShowWhen::always) {
    OverlayConfig c;
    c.enabled = true;
    c.show_when = when;
    return c;
}

TEST(Overlay, TheWindowExistsWhileEnabledAndInVoiceOrPlacing) {
    auto window = std::make_shared<FakeWindow>();
    Overlay o;
    o.attach(window);
    o.voice_update(voice(m::VoiceConnectionState::connected));
    EXPECT_EQ(window->creates, 0);  // not enabled
    o.apply_overlay_config(enabled());
    o.apply_overlay_config(enabled());  // quickly again: one creation
    EXPECT_EQ(window->creates, 1);
    window->made();
    EXPECT_TRUE(o.window_open());
    ASSERT_FALSE(window->overlay_events.empty());
    EXPECT_EQ(window->overlay_events.back().rfind("overlay://state ", 0), 0u);
    // Shown on the main window's monitor (nothing in front), click-through.
    ASSERT_EQ(window->placements.size(), 1u);
    EXPECT_TRUE(window->placements[0].shown);
    EXPECT_TRUE(window->placements[0].click_through);
    EXPECT_EQ(window->placements[0].rect, (OverlayRect{12, 12, 232, 362}));
    // Leaving voice closes it; placing opens it again outside voice.
    o.voice_update(voice(m::VoiceConnectionState::idle));
    EXPECT_EQ(window->closes, 1);
    EXPECT_FALSE(o.window_open());
    o.report_overlay_place(true);
    EXPECT_EQ(window->creates, 2);
    window->made();
    ASSERT_FALSE(window->placements.empty());
    EXPECT_FALSE(window->placements.back().click_through);  // the user drags it
    // Switched off: closed.
    o.switch_off_and_close();
    EXPECT_EQ(window->closes, 2);
}

TEST(Overlay, AWindowReadyWhenNoLongerWantedIsClosed) {
    auto window = std::make_shared<FakeWindow>();
    Overlay o;
    o.attach(window);
    o.apply_overlay_config(enabled());
    o.voice_update(voice(m::VoiceConnectionState::connected));
    EXPECT_EQ(window->creates, 1);
    o.apply_overlay_config(OverlayConfig{});  // disabled while it is being made
    window->made();
    EXPECT_EQ(window->closes, 1);
    EXPECT_FALSE(o.window_open());
    // A failed creation is tried again by the next change.
    o.apply_overlay_config(enabled());
    window->made(false);
    EXPECT_FALSE(o.window_open());
    o.apply_overlay_config(enabled());
    EXPECT_EQ(window->creates, 3);
}

TEST(Overlay, FollowsTheForegroundRule) {
    auto window = std::make_shared<FakeWindow>();
    Overlay o;
    o.attach(window);
    o.apply_overlay_config(enabled(m::ShowWhen::fullscreen));
    o.voice_update(voice(m::VoiceConnectionState::connected));
    window->made();
    EXPECT_TRUE(window->placements.empty());  // nothing in front under "fullscreen": hidden, and already hidden
    window->front = ForegroundInfo{{{1920, 0, 3840, 1080}, 1}, false, false, true, 77};
    o.foreground_changed();
    ASSERT_EQ(window->placements.size(), 1u);
    EXPECT_EQ(window->placements[0].rect, (OverlayRect{1932, 12, 2152, 362}));
    o.foreground_changed();  // nothing changed: nothing posted
    EXPECT_EQ(window->placements.size(), 1u);
    window->front->full_screen = false;  // a maximized window in front
    o.foreground_changed();
    ASSERT_EQ(window->placements.size(), 2u);
    EXPECT_FALSE(window->placements[1].shown);
}

TEST(Overlay, SpeakingAndRosterReachAnOpenWindowOnlyWhenTheyChange) {
    auto window = std::make_shared<FakeWindow>();
    Overlay o;
    o.attach(window);
    o.apply_overlay_config(enabled());
    o.voice_update(voice(m::VoiceConnectionState::connected));
    o.send_overlay_speaking(m::Snowflake{5}, true);  // no window yet: kept, not sent
    EXPECT_TRUE(window->overlay_events.empty());
    window->made();
    window->overlay_events.clear();
    o.send_overlay_speaking(m::Snowflake{5}, true);   // already speaking: nothing
    o.send_overlay_speaking(m::Snowflake{6}, false);  // not speaking: nothing
    EXPECT_TRUE(window->overlay_events.empty());
    o.send_overlay_speaking(m::Snowflake{6}, true);
    EXPECT_EQ(window->overlay_events,
              (std::vector<std::string>{R"(overlay://speaking {"userId":"6","speaking":true})"}));
    o.set_overlay_roster_state(oru::json::Value::parse(R"([{"id":"5"}])").value());
    o.set_overlay_roster_state(oru::json::Value::parse(R"([{"id":"5"}])").value());
    EXPECT_EQ(window->overlay_events.size(), 2u);
    const auto state = o.overlay_state_snapshot();
    EXPECT_EQ(state.speaking, (std::vector<m::Snowflake>{m::Snowflake{5}, m::Snowflake{6}}));
    // Another channel empties the speaking set.
    o.voice_update(voice(m::VoiceConnectionState::connected, 10));
    EXPECT_TRUE(o.speaking().empty());
}

TEST(Overlay, PlacingByHandEndsInACustomPlaceReportedToTheMainWindow) {
    auto window = std::make_shared<FakeWindow>();
    Overlay o;
    o.attach(window);
    o.apply_overlay_config(enabled());
    o.report_overlay_place(true);
    window->made();
    window->at = std::pair{OverlayRect{850, 345, 1070, 695}, MonitorArea{{0, 0, 1920, 1040}, 1}};
    o.report_overlay_place(false);
    EXPECT_EQ(window->main_events, (std::vector<std::string>{R"(overlay://placed {"x":0.5,"y":0.5})"}));
    const auto state = o.overlay_state_snapshot();
    EXPECT_EQ(state.align, (std::array{m::OverlayAlign::center, m::OverlayAlign::center}));
    EXPECT_EQ(window->closes, 1);  // not in voice: placing over, the window goes
}

// Placing reads where the window is: started, the overlay stays there; dragged, it
// follows the drag, and dragged onto a monitor with another scale it keeps its
// relative place on that monitor and takes that monitor's size.
TEST(Overlay, PlacingFollowsWhereTheWindowIs) {
    const MonitorArea screen{{0, 0, 1920, 1040}, 1}, second{{1920, 0, 4480, 1400}, 1.5};
    auto window = std::make_shared<FakeWindow>();
    Overlay o;
    o.attach(window);
    o.apply_overlay_config(enabled());
    o.voice_update(voice(m::VoiceConnectionState::connected));
    window->made();
    ASSERT_EQ(window->placements.size(), 1u);
    const OverlayRect shown{12, 12, 232, 362};
    ASSERT_EQ(window->placements[0].rect, shown);
    window->at = std::pair{shown, screen};
    o.report_overlay_place(true);
    ASSERT_EQ(window->placements.size(), 2u);
    EXPECT_TRUE(window->placements[1].shown);
    EXPECT_FALSE(window->placements[1].click_through);
    EXPECT_EQ(window->placements[1].rect, shown);
    // Dragged, and placed again then (another window in front): it stays where it was dragged.
    window->at = std::pair{OverlayRect{850, 345, 1070, 695}, screen};
    window->front = ForegroundInfo{screen, false, false, true, 78};
    o.foreground_changed();
    ASSERT_EQ(window->placements.size(), 3u);
    EXPECT_EQ(window->placements[2].rect, (OverlayRect{850, 345, 1070, 695}));
    // Dragged half-way across and 0.4 down the second monitor, still at the first's size:
    // there it is 330 by 525.
    window->at = std::pair{OverlayRect{3090, 420, 3310, 770}, second};
    window->front->window = 79;
    o.foreground_changed();
    ASSERT_EQ(window->placements.size(), 4u);
    const OverlayRect there{3035, 350, 3365, 875};
    EXPECT_EQ(window->placements[3].rect, there);
    window->at = std::pair{there, second};
    o.report_overlay_place(false);
    EXPECT_EQ(window->main_events, (std::vector<std::string>{R"(overlay://placed {"x":0.5,"y":0.4})"}));
}

// The spot the window was made at is an ordinary place: a drag that ends exactly there
// (a screen corner, where edge resistance lands it) is kept, however soon after the
// overlay opened; the window side alone tells a late answer from a move.
TEST(Overlay, ADragEndingOnTheSpotTheWindowWasMadeAtIsKept) {
    const MonitorArea screen{{0, 0, 1920, 1040}, 1};
    const OverlayRect corner{0, 0, 220, 350}, shown{12, 12, 232, 362};
    auto window = std::make_shared<FakeWindow>();
    Overlay o;
    o.attach(window);
    o.apply_overlay_config(enabled());
    o.voice_update(voice(m::VoiceConnectionState::connected));
    window->at = std::pair{corner, screen};
    window->made();
    ASSERT_EQ(window->placements.back().rect, shown);
    window->at = std::pair{shown, screen};  // the place asked of it
    o.report_overlay_place(true);
    window->at = std::pair{corner, screen};  // dragged into the corner
    o.report_overlay_place(false);
    EXPECT_EQ(window->main_events, (std::vector<std::string>{R"(overlay://placed {"x":0.0,"y":0.0})"}));
    // Placed again, it stays in the corner.
    window->front = ForegroundInfo{screen, false, false, true, 78};
    o.foreground_changed();
    EXPECT_EQ(window->placements.back().rect, corner);
}

}  // namespace

// The capture setting reaches an open window when it changes; a closed one's waits,
// and a new window hidden by the setting is told so when it opens.
TEST(Overlay, TheCaptureSettingReachesTheOpenWindowWhenItChanges) {
    auto window = std::make_shared<FakeWindow>();
    Overlay o;
    o.attach(window);
    o.voice_update(voice(m::VoiceConnectionState::connected));
    auto config = enabled();
    config.capture = true;
    o.apply_overlay_config(config);
    window->made();
    EXPECT_TRUE(window->capture.empty()) << "a new window is seen already";
    config.capture = false;
    o.apply_overlay_config(config);
    o.apply_overlay_config(config);  // unchanged: nothing more
    EXPECT_EQ(window->capture, std::vector<bool>{false});
    config.capture = true;
    o.apply_overlay_config(config);
    EXPECT_EQ(window->capture, (std::vector<bool>{false, true}));

    // Closed (out of voice), a change only waits.
    o.voice_update(voice(m::VoiceConnectionState::idle));
    config.capture = false;
    o.apply_overlay_config(config);
    EXPECT_EQ(window->capture.size(), 2u);
    // The next window opens hidden, and the same setting again changes nothing.
    o.voice_update(voice(m::VoiceConnectionState::connected));
    window->made();
    EXPECT_EQ(window->capture, (std::vector<bool>{false, true, false}));
    o.apply_overlay_config(config);
    EXPECT_EQ(window->capture.size(), 3u);
}

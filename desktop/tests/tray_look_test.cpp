// The tray's tooltip: voice line, marks and counts, in the interface language; the
// channel name kept across renames of the user's channel only.

#include <gtest/gtest.h>

#include "oru/desktop/tray_look.hpp"

using namespace oru::desktop;
namespace m = oru::model;
using State = m::VoiceConnectionState;

namespace {

TEST(TrayTooltip, ByCase) {
    auto look = [](State status, std::optional<std::string> name, bool muted, bool deafened, std::uint32_t mentions,
                   std::uint32_t unread, Locale l = Locale::en) {
        TrayLook t;
        t.status = status;
        t.channel_name = std::move(name);
        t.muted = muted;
        t.deafened = deafened;
        t.mentions = mentions;
        t.unread = unread;
        t.language = l;
        return t;
    };
    struct Case {
        TrayLook look;
        const char* tooltip;
    };
    const Case cases[] = {
        {look(State::idle, std::nullopt, false, false, 0, 0), "Vell"},
        {look(State::connected, "General", true, false, 3, 0), "Vell — In voice: General · Mic off · 3 notifications"},
        {look(State::idle, std::nullopt, true, true, 0, 0), "Vell — Not in voice · Sound off"},
        {look(State::connecting, std::nullopt, false, false, 0, 5), "Vell — Connecting… · Unread messages"},
        {look(State::reconnecting, "  Padded  ", false, false, 1, 9), "Vell — Reconnecting: Padded · 1 notification"},
        // 33 characters: the first 31, trimmed at the end, and an ellipsis.
        {look(State::connected, std::string(30, 'a') + " bc", false, false, 0, 0),
         "Vell — In voice: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…"},
        {look(State::connected, std::string(32, 'x'), false, false, 0, 0),
         "Vell — In voice: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {look(State::connected, "Salon", false, true, 2, 0, Locale::tr),
         "Vell — Seste: Salon · Ses kapalı · 2 bildirim"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.look), c.tooltip);

    // The count adds mentions, DMs and requests without wrapping around.
    TrayLook many;
    many.mentions = 4000000000u;
    many.dms = 4000000000u;
    EXPECT_EQ(tray_tooltip(many), "Vell — 4294967295 notifications");
}

TEST(TrayLookState, KeepsTheChannelNameAcrossRenamesOfTheUsersChannel) {
    TrayLookState state(Locale::en);
    int lookups = 0;
    auto names = [&](m::Snowflake id) -> std::optional<std::string> {
        ++lookups;
        return id.value == 7 ? std::optional<std::string>("Lounge") : std::nullopt;
    };
    EXPECT_FALSE(state.channel_renamed(m::Snowflake{7}, "Early"));  // not in a channel yet
    m::VoiceStatus voice;
    voice.state = State::connected;
    voice.channel_id = m::Snowflake{7};
    state.voice_changed(voice, names);
    EXPECT_EQ(state.look().channel_name, "Lounge");
    EXPECT_FALSE(state.channel_renamed(m::Snowflake{8}, "Other"));
    EXPECT_TRUE(state.channel_renamed(m::Snowflake{7}, "Quiet"));
    // The same channel again keeps the renamed name and asks nothing.
    state.voice_changed(voice, names);
    EXPECT_EQ(state.look().channel_name, "Quiet");
    EXPECT_EQ(lookups, 1);
    voice.channel_id.reset();
    voice.state = State::idle;
    state.voice_changed(voice, names);
    EXPECT_EQ(state.look().channel_name, std::nullopt);
    EXPECT_FALSE(state.channel_renamed(m::Snowflake{7}, "Late"));
}

// Attention: raised when what notifies grows, kept while it only shrinks, dropped
// at 0, reset by the main window's focus; the counts stay for the tooltip.
TEST(TrayLookState, AttentionFollowsTheCountsAndTheMainWindowsFocus) {
    struct Step {
        const char* what;
        std::optional<m::Attention> counts;  // none: the main window gained focus
        std::optional<std::uint8_t> badge;
        bool redraw_on_focus = false;
    };
    const Step steps[] = {
        {"focus with nothing shown", std::nullopt, std::nullopt, false},
        {"only unread messages", m::Attention{0, 0, 0, 5}, std::nullopt},
        {"a mention", m::Attention{1, 0, 0, 5}, 1},
        {"a direct message too", m::Attention{1, 2, 0, 5}, 3},
        {"one read: still shown, smaller", m::Attention{0, 2, 0, 5}, 2},
        {"focus resets it", std::nullopt, std::nullopt, true},
        {"the same counts again", m::Attention{0, 2, 0, 5}, std::nullopt},
        {"fewer", m::Attention{0, 1, 0, 0}, std::nullopt},
        {"a friend request: more than before", m::Attention{0, 1, 1, 0}, 2},
        {"all read", m::Attention{0, 0, 0, 0}, std::nullopt},
        {"a second focus changes nothing", std::nullopt, std::nullopt, false},
        {"counts past a byte saturate", m::Attention{4000000000u, 4000000000u, 0, 0}, 255},
    };
    TrayLookState state(Locale::en);
    for (const auto& step : steps) {
        if (step.counts) {
            state.attention_changed(*step.counts);
            EXPECT_EQ(state.look().mentions, step.counts->mentions) << step.what;
            EXPECT_EQ(state.look().unread, step.counts->unread) << step.what;
        } else {
            EXPECT_EQ(state.main_window_focused(), step.redraw_on_focus) << step.what;
        }
        EXPECT_EQ(state.icons().badge, step.badge) << step.what;
    }
    // Focus leaves the counts in the tooltip.
    state.main_window_focused();
    EXPECT_EQ(tray_tooltip(state.look()), "Vell — 4294967295 notifications");
}

TEST(TrayIconName, OnePerLook) {
    EXPECT_EQ(tray_icon_name({32, std::nullopt}), "oru-tray-32");
    EXPECT_EQ(tray_icon_name({64, std::nullopt}), "oru-tray-64");
    EXPECT_EQ(tray_icon_name({32, 3}), "oru-tray-32-badge-3");
    EXPECT_NE(tray_icon_name({32, 1}), tray_icon_name({32, std::nullopt}));
    // Counts that draw the same badge share a name.
    EXPECT_EQ(tray_icon_name({32, 12}), "oru-tray-32-badge-9plus");
    EXPECT_EQ(tray_icon_name({32, 255}), tray_icon_name({32, 10}));
    EXPECT_NE(tray_icon_name({32, 9}), tray_icon_name({32, 10}));
}

}  // namespace

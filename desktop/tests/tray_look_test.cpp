// The tray's tooltip: voice line, marks and counts, in the interface language; the
// channel name kept across renames of the user's channel only.

#include <gtest/gtest.h>

#include <functional>

#include "oru/desktop/tray_look.hpp"

using namespace oru::desktop;
namespace m = oru::model;
using State = m::VoiceConnectionState;

namespace {

// Each row pairs a whole look with the exact text expected for it, so the order of the parts and
// their separators are checked along with the words.
TEST(TrayTooltip, ByCase) {
    // The arguments go by position: mentions come before unread. DMs and requests keep their
    // defaults, so a count in the rows below comes from mentions alone.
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
    // A look with nothing to tell gives the bare name, while a mark brings in the voice line even
    // out of voice, as in "Not in voice · Sound off". Deafened hides the muted mark when both are
    // set. In the reconnecting row one mention hides nine unread messages, and the spaces around
    // the channel name go. A name of 32 characters stays whole. At 33, the first 31 are thirty
    // letters and a space, so thirty letters and the ellipsis remain.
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
    // Each count fits in 32 bits but their sum, 8000000000, does not: wrapped, it would read
    // 3705032704. The tooltip must stop at the largest 32-bit value, 4294967295.
    many.mentions = 4000000000u;
    many.dms = 4000000000u;
    EXPECT_EQ(tray_tooltip(many), "Vell — 4294967295 notifications");
}

TEST(TrayLookState, KeepsTheChannelNameAcrossRenamesOfTheUsersChannel) {
    TrayLookState state(Locale::en);
    int lookups = 0;
    // Stands in for the channel list: it knows channel 7 only, and counts its calls so the test
    // can tell a kept name from one looked up again.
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
    // The user is in channel 7, so a new name for channel 8 must report no change to the look.
    EXPECT_FALSE(state.channel_renamed(m::Snowflake{8}, "Other"));
    EXPECT_TRUE(state.channel_renamed(m::Snowflake{7}, "Quiet"));
    // The same channel again keeps the renamed name and asks nothing.
    state.voice_changed(voice, names);
    EXPECT_EQ(state.look().channel_name, "Quiet");
    // The one call came from entering the channel. A second one would have answered "Lounge" again
    // and undone the rename to "Quiet".
    EXPECT_EQ(lookups, 1);
    // Leaving clears the name, and with it the claim on channel 7: the late rename below is then
    // refused like the early one.
    voice.channel_id.reset();
    voice.state = State::idle;
    state.voice_changed(voice, names);
    EXPECT_EQ(state.look().channel_name, std::nullopt);
    EXPECT_FALSE(state.channel_renamed(m::Snowflake{7}, "Late"));
}

// The picture's key: the voice state and the attention badge.
TEST(TrayLookState, ThePictureFollowsVoiceSpeakingAndCounts) {
    // One step of a running story: the change is applied to what the earlier steps left, then the
    // key must match the badge kind, count and state given here.
    struct Step {
        const char* what;
        std::function<void(TrayLookState&)> change;
        BadgeKind kind;
        std::uint8_t count;
        IconState state;
    };
    // Shared by the steps through reference captures, so flags set in one step stay set in the
    // later ones.
    m::VoiceStatus voice;
    voice.channel_id = m::Snowflake{7};
    // Filled by the step that stops speaking and read by the next one, so those two must stay in
    // this order.
    std::optional<std::uint64_t> hold;
    const Step steps[] = {
        {"start", [](TrayLookState&) {}, BadgeKind::none, 0, IconState::idle},
        {"unread alone",
         [](TrayLookState& s) {
             // The last number is the unread count. Alone it gives a dot, which carries no number.
             s.attention_changed({0, 0, 0, 5});
         },
         BadgeKind::dot, 0, IconState::idle},
        {"a mention",
         [](TrayLookState& s) {
             // Unread messages are still there, but one mention is enough to turn the dot into a
             // count.
             s.attention_changed({1, 0, 0, 5});
         },
         BadgeKind::count, 1, IconState::idle},
        {"twelve: shown as ten",
         [](TrayLookState& s) {
             // The first three numbers are added: 10 + 1 + 1 = 12, which the key holds as 10.
             // Larger counts thus share one picture.
             s.attention_changed({10, 1, 1, 0});
         },
         BadgeKind::count, 10, IconState::idle},
        {"connecting",
         [&](TrayLookState& s) {
             voice.state = State::connecting;
             s.voice_changed(voice, {});
         },
         BadgeKind::count, 10, IconState::connecting},
        {"speaking while connecting is ignored",
         [&](TrayLookState& s) { EXPECT_EQ(s.speaking_changed(true), std::nullopt); }, BadgeKind::count, 10,
         IconState::connecting},
        {"connected",
         [&](TrayLookState& s) {
             // Expecting in_voice here also shows that the speaking report made while connecting
             // was dropped, not kept for later.
             voice.state = State::connected;
             s.voice_changed(voice, {});
         },
         BadgeKind::count, 10, IconState::in_voice},
        {"speaking", [&](TrayLookState& s) { s.speaking_changed(true); }, BadgeKind::count, 10, IconState::speaking},
        {"stopped: held", [&](TrayLookState& s) { hold = s.speaking_changed(false); }, BadgeKind::count, 10,
         IconState::speaking},
        {"the hold ends", [&](TrayLookState& s) { EXPECT_TRUE(s.speaking_hold_over(*hold)); }, BadgeKind::count, 10,
         IconState::in_voice},
        {"speaking, muted",
         [&](TrayLookState& s) {
             // Speaking is switched on first so that muting has something to override: the picture
             // goes to muted at once, without waiting for a hold to end.
             s.speaking_changed(true);
             voice.self_mute = true;
             s.voice_changed(voice, {});
         },
         BadgeKind::count, 10, IconState::muted},
        {"deafened wins over muted",
         [&](TrayLookState& s) {
             // self_mute is still true from the step before, so both flags compete here.
             voice.self_deaf = true;
             s.voice_changed(voice, {});
         },
         BadgeKind::count, 10, IconState::deafened},
        {"all read",
         [](TrayLookState& s) {
             s.attention_changed({0, 0, 0, 0});
         },
         BadgeKind::none, 0, IconState::deafened},
    };
    TrayLookState state(Locale::en);
    for (const auto& step : steps) {
        step.change(state);
        // The whole key is compared, so a step that should touch only the badge also fails if it
        // disturbs the voice state, and the other way round.
        EXPECT_EQ(state.icons().key, IconKey::of(step.kind, step.count, step.state)) << step.what;
    }
}

// The value returned when speaking stops names that one hold. Only the latest hold, with no speech
// since, may end speaking.
TEST(TrayLookState, AHoldIsOverOnlyIfSpeakingDidNotResume) {
    TrayLookState state(Locale::en);
    m::VoiceStatus voice;
    voice.state = State::connected;
    // Speaking reports count only while connected, so this has to come first.
    state.voice_changed(voice, {});
    state.speaking_changed(true);
    const auto first = state.speaking_changed(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(state.speaking_changed(false), std::nullopt);  // already holding
    state.speaking_changed(true);                            // resumed within the hold
    const auto second = state.speaking_changed(false);
    ASSERT_TRUE(second);
    EXPECT_FALSE(state.speaking_hold_over(*first));  // the old hold's end changes nothing
    EXPECT_TRUE(state.look().speaking);
    EXPECT_TRUE(state.speaking_hold_over(*second));
    EXPECT_FALSE(state.look().speaking);
    // Leaving voice ends speaking at once.
    state.speaking_changed(true);
    // Unlike a plain stop, losing the connection gives no hold: the speaking flag is already off
    // on the next line.
    voice.state = State::reconnecting;
    state.voice_changed(voice, {});
    EXPECT_FALSE(state.look().speaking);
    // Focus reports a change only when there is something to change: false with no counts, true
    // once two are pending.
    EXPECT_FALSE(state.main_window_focused());
    state.attention_changed({0, 2, 0, 0});
    EXPECT_TRUE(state.main_window_focused());
}

TEST(TrayIconName, OnePerLook) {
    auto name = [](std::uint32_t size, BadgeKind kind, std::uint8_t count, IconState st) {
        return tray_icon_name({size, IconKey::of(kind, count, st)});
    };
    // A name is built from the size, then the state, then the badge. Idle and no badge add
    // nothing, so the plainest look is just the prefix and the size.
    EXPECT_EQ(name(32, BadgeKind::none, 0, IconState::idle), "oru-tray-32");
    EXPECT_EQ(name(64, BadgeKind::none, 0, IconState::idle), "oru-tray-64");
    EXPECT_EQ(name(32, BadgeKind::count, 3, IconState::idle), "oru-tray-32-badge-3");
    EXPECT_EQ(name(32, BadgeKind::count, 10, IconState::muted), "oru-tray-32-muted-badge-9plus");
    EXPECT_EQ(name(32, BadgeKind::dot, 0, IconState::speaking), "oru-tray-32-speaking-dot");
    // Nine and ten sit on either side of the cap: "badge-9" must not be confused with
    // "badge-9plus".
    EXPECT_NE(name(32, BadgeKind::count, 9, IconState::idle), name(32, BadgeKind::count, 10, IconState::idle));
    EXPECT_NE(name(32, BadgeKind::none, 0, IconState::connecting), name(32, BadgeKind::none, 0, IconState::in_voice));
}

}  // namespace

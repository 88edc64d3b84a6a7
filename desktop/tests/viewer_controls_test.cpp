// A viewer window's controls: the menu's texts and marks, what each item does, the
// wheel's steps and the volume title, in the shell's languages.

#include <gtest/gtest.h>

#include "oru/client_core/store.hpp"
#include "oru/desktop/viewer/viewer_controls.hpp"

using namespace oru::desktop;
using K = ViewerChoice::Kind;

TEST(ViewerControls, TheMenuNamesTheVolumeAndMarksItsLevel) {
    auto items = viewer_menu_items(Locale::en, 0.8F, false);
    // The checks below go by position: 0 is the volume label, 2 the mute item, 4 to 9 the levels
    // from 25% to 200%, 11 the full screen item and 12 close. An item added or moved shifts all
    // the indices after it.
    ASSERT_EQ(items.size(), 13u);
    EXPECT_EQ(items[0].id, "viewer-label");
    EXPECT_EQ(items[0].text, "Stream volume: 80%");
    EXPECT_FALSE(items[0].enabled);
    EXPECT_TRUE(items[1].id.empty());
    EXPECT_EQ(items[2].text, "Mute stream");
    // 80% is not one of the offered levels, so none is marked; the nearest one is not chosen. Only
    // the label tells the exact volume.
    for (std::size_t i = 4; i < 10; ++i) EXPECT_FALSE(items[i].checked) << items[i].id;
    EXPECT_EQ(items[4].id, "viewer-level:25");
    EXPECT_EQ(items[9].text, "200%");
    EXPECT_EQ(items[11].text, "Fullscreen");
    EXPECT_EQ(items[12].id, "viewer-close");

    auto at_75 = viewer_menu_items(Locale::en, 0.75F, true);
    EXPECT_TRUE(at_75[6].checked);
    EXPECT_EQ(at_75[6].id, "viewer-level:75");
    EXPECT_EQ(at_75[11].text, "Exit fullscreen");
    // Volume 0 is what counts as muted; there is no separate flag to pass.
    EXPECT_EQ(viewer_menu_items(Locale::en, 0, false)[2].text, "Unmute stream");
    // Never set: 100 %, marked.
    EXPECT_TRUE(viewer_menu_items(Locale::en, 1.0F, false)[7].checked);
}

TEST(ViewerControls, PercentTextsFollowTheLanguage) {
    EXPECT_EQ(percent_text(Locale::tr, 80), "%80");
    EXPECT_EQ(percent_text(Locale::en, 80), "80%");
    // The space is U+00A0, which does not break, so the number and its sign stay on one line.
    // French also puts one before the colon, as the next check shows.
    for (auto l : {Locale::de, Locale::fr, Locale::es}) EXPECT_EQ(percent_text(l, 80), "80\u00a0%");
    EXPECT_EQ(viewer_menu_items(Locale::fr, 0.5F, false)[0].text, "Volume du stream\u00a0: 50\u00a0%");
}

TEST(ViewerControls, EachItemDoesWhatItSays) {
    struct Case {
        const char* id;
        // The current volume, and the one to return to when a muted stream is unmuted.
        float volume, last;
        ViewerChoice choice;
    };
    // Mute sends a sounding stream to 0 and a silent one back to last. A level is a whole
    // percentage with an optional plus, divided by 100: "150" gives 1.5. Text that is empty,
    // negative, followed by other characters or too large, such as 2^32, gives the default choice,
    // as does an id that has no action.
    const Case cases[] = {
        {"viewer-mute", 0.8F, 0.8F, {K::volume, 0}},
        {"viewer-mute", 0, 0.8F, {K::volume, 0.8F}},
        {"viewer-level:150", 1, 1, {K::volume, 1.5F}},
        {"viewer-level:+50", 1, 1, {K::volume, 0.5F}},
        {"viewer-level:999", 1, 1, {K::volume, 9.99F}},  // held at 2 when stored
        {"viewer-level:-50", 1, 1, {}},
        {"viewer-level:+", 1, 1, {}},
        {"viewer-level:5x", 1, 1, {}},
        {"viewer-level:", 1, 1, {}},
        {"viewer-level:4294967296", 1, 1, {}},
        {"viewer-label", 1, 1, {}},
        {"something", 1, 1, {}},
        {"viewer-fullscreen", 1, 1, {K::full_screen}},
        {"viewer-close", 1, 1, {K::close}},
    };
    for (const auto& c : cases) EXPECT_EQ(viewer_menu_choice(c.id, c.volume, c.last), c.choice) << c.id;
}

TEST(ViewerControls, VolumesStepHoldTheirRangeAndShowInTheTitle) {
    // A wheel step is 0.05, so three steps from 1.0 give 1.15. One step down from 0.02 would be
    // -0.03 and ends at 0. Settling rounds to whole percents, 0.333 to 0.33, and holds the result
    // at 2 at most.
    EXPECT_FLOAT_EQ(settle_viewer_volume(wheel_volume(1.0F, 3)), 1.15F);
    EXPECT_FLOAT_EQ(settle_viewer_volume(wheel_volume(1.95F, 1)), 2.0F);
    EXPECT_FLOAT_EQ(settle_viewer_volume(wheel_volume(0.02F, -1)), 0.0F);
    EXPECT_FLOAT_EQ(settle_viewer_volume(0.333F), 0.33F);
    EXPECT_FLOAT_EQ(settle_viewer_volume(9.99F), 2.0F);
    EXPECT_EQ(viewer_volume_title(Locale::en, "Cem's stream", 0.33F), "Cem's stream \u00b7 Volume 33%");
    EXPECT_EQ(viewer_volume_title(Locale::tr, "x", 1.5F), "x \u00b7 Ses %150");
}

namespace {

namespace m = oru::model;

// Builds a member whose user and membership carry the same id. A std::nullopt leaves the display
// name or nickname unset, which is how the test reaches each fallback.
m::GuildMember listed(std::uint64_t id, std::string username, std::optional<std::string> display,
                      std::optional<std::string> nick) {
    m::GuildMember out;
    out.user.id = m::Snowflake{id};
    out.user.username = std::move(username);
    out.user.display_name = std::move(display);
    out.member.user_id = m::Snowflake{id};
    out.member.nick = std::move(nick);
    return out;
}

}  // namespace

TEST(ViewerControls, TheTitleNamesTheMemberByTheFirstGuildThatListsThem) {
    std::vector<m::GuildSnapshot> guilds(2);
    guilds[0].guild.id = m::Snowflake{100};
    guilds[1].guild.id = m::Snowflake{200};
    // The first guild lists 7 without a nickname: it decides even though the second has one.
    guilds[0].members = {listed(5, "ece", std::nullopt, "Ece N"), listed(7, "cem", "Cem D", std::nullopt),
                         listed(8, "ada", std::nullopt, std::nullopt)};
    guilds[1].members = {listed(7, "cem", "Cem D", "Cemo"), listed(9, "deniz", "Deniz D", "Den")};
    oru::client_core::Store store(100);
    store.replace_all_guilds(std::move(guilds));
    // Within the deciding guild the nickname comes first, then the display name, then the
    // username: 5 has a nickname, 7 only a display name there, and 8 neither. User 9 is found in
    // the second guild, and an id listed nowhere is shown as its digits.
    struct Case {
        std::uint64_t user;
        std::string name;
    } cases[] = {{5, "Ece N"}, {7, "Cem D"}, {8, "ada"}, {9, "Den"}, {123456789012345678, "123456789012345678"}};
    for (const auto& c : cases) EXPECT_EQ(viewer_member_name(store, m::Snowflake{c.user}), c.name) << c.user;
    EXPECT_EQ(viewer_member_name(oru::client_core::Store(100), m::Snowflake{42}), "42");
}

TEST(ViewerControls, TheTitleIsTheStreamOfTheMemberInTheShellsLanguage) {
    // The name stands first in English and Turkish but last in German and Spanish, so the whole
    // title is translated as a pattern and not joined from a name and a fixed ending.
    EXPECT_EQ(viewer_window_title(Locale::en, "Cem"), "Cem\u2019s stream \u2014 Vell");
    EXPECT_EQ(viewer_window_title(Locale::tr, "Cem"), "Cem yay\u0131n\u0131 \u2014 Vell");
    EXPECT_EQ(viewer_window_title(Locale::de, "Cem"), "Stream von Cem \u2014 Vell");
    EXPECT_EQ(viewer_window_title(Locale::es, "Cem"), "Transmisi\u00f3n de Cem \u2014 Vell");
    // A name that itself looks like the placeholder is put in once, as it is.
    EXPECT_EQ(viewer_window_title(Locale::fr, "{name}"), "Stream de {name} \u2014 Vell");
}

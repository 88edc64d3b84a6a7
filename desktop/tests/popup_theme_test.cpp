// The toolkit theme chosen for the page's pop-ups.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oru/desktop/gtk/popup_theme.hpp"

namespace {

using oru::desktop::theme_for_scheme;

// Each case runs `theme_for_scheme` with `exists` answering from the fixed set below, so the
// outcome does not hang on the themes of the machine. "Mint-Y-dark" for a light page becomes
// "Mint-Y-light", while "Arc-Dark" loses its suffix altogether and becomes "Arc".
TEST(PopupTheme, AThemeDarkOrLightByNameGivesWayToItsOtherVariant) {
    // "Adwaita-dark" is left out on purpose of the cases: a dark page still gets it back, since a
    // theme that already fits is kept without being listed here.
    const std::set<std::string> installed{"Adwaita", "Arc", "Arc-Dark", "Mint-Y-light", "Mint-Y-dark", "Only-dark"};
    const auto exists = [&](std::string_view n) { return installed.contains(std::string(n)); };
    struct Case {
        const char* user;
        bool dark;
        const char* expected;
    };
    // The last case is a bare suffix: taking it off would leave an empty name, so "-dark" comes
    // back unchanged.
    for (const Case& c : {
             Case{"Adwaita-dark", false, "Adwaita"},
             Case{"Adwaita-dark", true, "Adwaita-dark"},
             Case{"Arc-Dark", false, "Arc"},
             Case{"Mint-Y-dark", false, "Mint-Y-light"},
             Case{"Mint-Y-light", true, "Mint-Y-dark"},
             Case{"Mint-Y-light", false, "Mint-Y-light"},
             // No light variant installed: the user's theme stays.
             Case{"Only-dark", false, "Only-dark"},
             // Neither by name: the prefer-dark setting does the work.
             Case{"Arc", true, "Arc"},
             Case{"Adwaita", true, "Adwaita"},
             Case{"", true, ""},
             Case{"-dark", false, "-dark"},
         })
        EXPECT_EQ(theme_for_scheme(c.user, c.dark, exists), c.expected) << c.user << (c.dark ? " dark" : " light");
}

// The names match exactly: a capital, a trailing space or a longer text gives no value rather than
// a nearby scheme.
TEST(PopupTheme, OnlyTheThreeLooksAreNamed) {
    EXPECT_EQ(oru::desktop::page_scheme_named("dark"), oru::desktop::PageScheme::dark);
    EXPECT_EQ(oru::desktop::page_scheme_named("light"), oru::desktop::PageScheme::light);
    EXPECT_EQ(oru::desktop::page_scheme_named("system"), oru::desktop::PageScheme::system);
    for (const char* other : {"", "Dark", "dark ", "sepia", "dark/x"})
        EXPECT_FALSE(oru::desktop::page_scheme_named(other).has_value()) << other;
}

TEST(PopupTheme, ABuiltInThemeExistsAndAPathDoesNot) {
    // The built-in themes are the toolkit's resources, there once it is initialised.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    EXPECT_TRUE(oru::desktop::toolkit_theme_exists("Adwaita"));
    // The empty name and the two with dots must not pass as themes, even where joining them to a
    // theme folder would reach something that exists.
    for (const char* name : {"", "..", "../Adwaita", "No-such-theme-here"})
        EXPECT_FALSE(oru::desktop::toolkit_theme_exists(name)) << name;
}

}  // namespace

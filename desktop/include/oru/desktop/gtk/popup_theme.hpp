#pragma once
// The toolkit's theme for the pop-ups the web engine draws itself (a drop-down list's
// menu): they follow the page's light or dark look instead of the desktop's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace oru::desktop {

// What the page tells of its look: dark, light, or following the desktop's own
// preference (the toolkit's settings are then the user's, untouched, since the web
// engine reads the desktop's preference from them).
enum class PageScheme { dark, light, system };
[[nodiscard]] std::optional<PageScheme> page_scheme_named(std::string_view name);

// The theme to use for `dark` (or light) pop-ups when the user's theme is `user`:
// a theme dark or light by name ("Foo-dark", "Foo-Light") gives way to its other
// variant where `exists` finds one ("Foo", "Foo-light" / "Foo-dark"); any other
// theme stays, its dark variant being the toolkit's prefer-dark setting's work.
[[nodiscard]] std::string theme_for_scheme(std::string_view user, bool dark,
                                           const std::function<bool(std::string_view)>& exists);

// Whether the toolkit can load the theme: built in, or a gtk-3.x folder with a
// gtk.css in one of the themes folders it searches.
[[nodiscard]] bool toolkit_theme_exists(std::string_view name);

// Applies the page's scheme to one toolkit settings object (the screen's).
class PopupTheme {
public:
    explicit PopupTheme(GtkSettings* settings) : settings_(settings) {}
    void follow(PageScheme scheme);

private:
    GtkSettings* settings_;
    // The user's theme name, read before the first change of ours; none while the
    // settings are the user's own.
    std::optional<std::string> user_theme_;
};

}  // namespace oru::desktop

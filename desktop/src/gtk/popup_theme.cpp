/*
 * Turns the toolkit's own theme dark or light to match the scheme the page names. The first dark
 * or light scheme stores the user's theme name, from which each later variant is worked out and
 * checked against the installed themes. The system scheme drops both settings made here and the
 * stored name.
 */
#include "oru/desktop/gtk/popup_theme.hpp"

#include <glib.h>

#include <array>
#include <filesystem>
#include <utility>
#include <vector>

namespace oru::desktop {

std::optional<PageScheme> page_scheme_named(std::string_view name) {
    if (name == "dark") return PageScheme::dark;
    if (name == "light") return PageScheme::light;
    if (name == "system") return PageScheme::system;
    return std::nullopt;
}

namespace {

// The name without a "-dark" or "-light" ending (any case), and which it was.
struct NamedVariant {
    // A view into the name passed in, valid only as long as that text is.
    std::string_view base;
    std::optional<bool> dark;
};

NamedVariant variant_of(std::string_view name) {
    const auto ends_with = [&](std::string_view suffix) {
        // Strictly longer: a theme named just "-dark" keeps its name instead of leaving an empty
        // base.
        return name.size() > suffix.size() &&
               g_ascii_strncasecmp(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
    };
    if (ends_with("-dark")) return {name.substr(0, name.size() - 5), true};
    if (ends_with("-light")) return {name.substr(0, name.size() - 6), false};
    return {name, std::nullopt};
}

}  // namespace

// For "Foo-dark" and a light page this tries "Foo-light", "Foo-Light", then "Foo", and keeps
// "Foo-dark" if none exists. A name without an ending is returned as it is, and the prefer-dark
// setting alone asks for the variant.
std::string theme_for_scheme(std::string_view user, bool dark, const std::function<bool(std::string_view)>& exists) {
    const auto [base, named_dark] = variant_of(user);
    if (!named_dark || *named_dark == dark) return std::string(user);
    const std::string b(base);
    const std::array<std::string, 3> candidates = dark ? std::array<std::string, 3>{b + "-dark", b + "-Dark", b}
                                                       : std::array<std::string, 3>{b + "-light", b + "-Light", b};
    for (const auto& c : candidates)
        if (exists(c)) return c;
    return std::string(user);
}

bool toolkit_theme_exists(std::string_view name) {
    // The name becomes part of a path below, so one that would lead out of the theme folders is
    // refused.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return false;
    const std::string n(name);
    // Themes built into GTK lie in its resources and may have no folder on disk.
    if (g_resources_get_info(("/org/gtk/libgtk/theme/" + n + "/gtk.css").c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr,
                             nullptr, nullptr))
        return true;
    std::vector<std::filesystem::path> folders{std::filesystem::path(g_get_user_data_dir()) / "themes",
                                               std::filesystem::path(g_get_home_dir()) / ".themes"};
    for (const gchar* const* d = g_get_system_data_dirs(); d && *d; ++d)
        folders.push_back(std::filesystem::path(*d) / "themes");
    // A theme folder that is missing or unreadable sets this instead of throwing, and the search
    // goes on with the next one.
    std::error_code ec;
    for (const auto& folder : folders)
        for (std::filesystem::directory_iterator it(folder / n, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string sub = it->path().filename().string();
            if (sub.starts_with("gtk-3.") && std::filesystem::is_regular_file(it->path() / "gtk.css", ec)) return true;
        }
    return false;
}

void PopupTheme::follow(PageScheme scheme) {
    if (scheme == PageScheme::system) {
        // The user's own settings again: the page follows what they say.
        if (std::exchange(user_theme_, std::nullopt)) {
            gtk_settings_reset_property(settings_, "gtk-theme-name");
            gtk_settings_reset_property(settings_, "gtk-application-prefer-dark-theme");
        }
        return;
    }
    // Read only before the first change: afterwards the setting may hold a name set here, not the
    // user's.
    if (!user_theme_) {
        gchar* name = nullptr;
        g_object_get(settings_, "gtk-theme-name", &name, nullptr);
        user_theme_ = name ? name : "";
        g_free(name);
    }
    const bool dark = scheme == PageScheme::dark;
    const std::string theme = theme_for_scheme(*user_theme_, dark, &toolkit_theme_exists);
    gchar* current = nullptr;
    g_object_get(settings_, "gtk-theme-name", &current, nullptr);
    // Setting the name again reloads the theme's styles: only a change is set.
    if (theme != (current ? current : "")) g_object_set(settings_, "gtk-theme-name", theme.c_str(), nullptr);
    g_free(current);
    g_object_set(settings_, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace oru::desktop

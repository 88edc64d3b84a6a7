#pragma once

// The controls of a stream viewer window, which carries no web content: its context
// menu, the wheel and the menu changing the stream's volume, and the volume shown in
// the title for a moment after each change. Texts come in the shell's language.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/desktop/locale.hpp"
#include "oru/model/shell/snapshot.hpp"

namespace oru::client_core {
class Store;
}  // namespace oru::client_core

namespace oru::desktop {

// What a viewer window reaches of the program for its stream's volume.
struct ViewerControls {
    std::function<float()> volume;          // the member's stream volume, 1 when never set
    std::function<void(float)> set_volume;  // stores and applies it, and tells the page
    std::function<void()> closed;           // the user closed the window: the watch ends
};

inline constexpr std::uint32_t viewer_levels[] = {25, 50, 75, 100, 150, 200};

// round(volume × 100).
[[nodiscard]] std::uint32_t volume_percent(float volume);
// The percent as the language writes it: "%80", "80%", "80 %" (a no-break space).
[[nodiscard]] std::string percent_text(Locale locale, std::uint32_t percent);
// A volume as it is stored: within 0..2, to two decimals.
[[nodiscard]] float settle_viewer_volume(float volume);
// The volume after `notches` wheel notches (5 points each; positive away from the user).
[[nodiscard]] float wheel_volume(float current, float notches);

struct ViewerMenuItem {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
};

// The menu for a stream at `volume`: the volume label, mute or unmute, the levels
// (the current one marked), full screen or leaving it, and close.
[[nodiscard]] std::vector<ViewerMenuItem> viewer_menu_items(Locale locale, float volume, bool full_screen);

// What choosing a menu item does.
struct ViewerChoice {
    enum class Kind : std::uint8_t { none, volume, full_screen, close };
    Kind kind = Kind::none;
    float volume = 0;
    friend bool operator==(const ViewerChoice&, const ViewerChoice&) = default;
};
// The item's effect at the current volume; mute goes to 0 and back to `last_volume`
// (the last one above 0). A level item whose number is not a plain decimal that
// fits 32 bits, and any other id, does nothing.
[[nodiscard]] ViewerChoice viewer_menu_choice(std::string_view id, float volume, float last_volume);

// "{plain} · {Volume 33%}" in the language.
// The name a viewer window's title shows for a member: the first guild (in the
// store's order, the snapshot's) that lists the user gives its nickname, else the
// user's display name, else the username; the id in decimal when no guild lists the
// user. Read in the store itself: a copy of a big account's whole state for one name
// would cost more than the window.
[[nodiscard]] std::string viewer_member_name(const client_core::Store& store, model::Snowflake user_id);
// The window's plain title for the member's stream, in the shell's language.
[[nodiscard]] std::string viewer_window_title(Locale locale, std::string_view name);
[[nodiscard]] std::string viewer_volume_title(Locale locale, std::string_view plain, float volume);

}  // namespace oru::desktop

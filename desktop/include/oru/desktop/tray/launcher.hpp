#pragma once
// The count a dock or launcher shows on the program's entry, through the session
// bus's launcher-entry signal (docks that do not listen simply show nothing).

#include <cstdint>
#include <string_view>

namespace oru::desktop {

inline constexpr std::string_view launcher_entry_uri = "application://oru-vell-handler.desktop";

// Sends the count (hidden at 0). False when there is no session bus.
bool update_launcher_count(std::uint32_t count);

}  // namespace oru::desktop

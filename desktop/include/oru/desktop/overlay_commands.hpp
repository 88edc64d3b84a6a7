#pragma once
// The overlay's four commands: its state for the overlay page, the roster and the
// configuration from the main page, and placing by hand.

#include "oru/desktop/overlay.hpp"

namespace oru::desktop {

// Registers overlay_state, set_overlay_roster, set_overlay and set_overlay_placing
// over `overlay`, which must outlive them.
void register_overlay_commands(Overlay& overlay);

}  // namespace oru::desktop

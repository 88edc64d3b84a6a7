#pragma once
// The events bridge's road to the notifier. Whether to show a notification is
// decided on the main loop, where the main window lives; a read channel's removal
// takes the same road, so it can never overtake a notification asked for before it
// and leave that one on screen.

#include <functional>
#include <optional>
#include <string>

#include "oru/client_core/events.hpp"
#include "oru/desktop/bridge_effects.hpp"
#include "oru/desktop/idle.hpp"

namespace oru::desktop {

struct NotificationRoad {
    // Runs `work` later on the main loop, from any thread; works run in call order.
    std::function<void(std::function<void()> work)> post_to_main;
    // On the main loop: how the main window looks now (none: there is none).
    std::function<std::optional<MainWindowView>()> main_window;
    std::function<void(const client_core::DesktopNotification&)> show;
    std::function<void(std::string group)> remove;
};

// Points the surfaces' `notify_when_away` and `remove_notifications` down `road`.
void route_notifications(BridgeSurfaces& surfaces, NotificationRoad road);

}  // namespace oru::desktop

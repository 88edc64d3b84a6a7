#include "oru/desktop/notify/route.hpp"

#include <memory>

namespace oru::desktop {

void route_notifications(BridgeSurfaces& surfaces, NotificationRoad road) {
    auto r = std::make_shared<const NotificationRoad>(std::move(road));
    surfaces.notify_when_away = [r](const client_core::DesktopNotification& n) {
        // The window is looked at when the main loop gets to it, not when the event came.
        r->post_to_main([r, n] {
            if (!user_sees_main_window(r->main_window())) r->show(n);
        });
    };
    surfaces.remove_notifications = [r](std::string group) {
        r->post_to_main([r, group = std::move(group)]() mutable { r->remove(std::move(group)); });
    };
}

}  // namespace oru::desktop

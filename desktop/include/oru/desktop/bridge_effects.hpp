#pragma once
// What the events bridge does with some client events before it forwards them to
// the page: the tray's mute and deafen marks, the overlay's speaking set, taking a
// read channel's notifications away, and showing notifications while the user is
// away from the main window.

#include <functional>
#include <optional>
#include <string>

#include "oru/client_core/events.hpp"
#include "oru/desktop/overlay.hpp"
#include "oru/desktop/viewers.hpp"

namespace oru::desktop {

// The tray menu's check marks for the user's voice state.
struct TrayChecks {
    bool mute = false;    // muted and not deafened
    bool deafen = false;  // deafened
    friend bool operator==(const TrayChecks&, const TrayChecks&) = default;
};
[[nodiscard]] TrayChecks tray_checks_for_voice(const model::VoiceStatus& voice);

struct BridgeSurfaces {
    Overlay* overlay = nullptr;
    std::function<void(TrayChecks)> set_tray_checks;
    // Takes away the notifications of a group (a channel id in decimal).
    std::function<void(std::string group)> remove_notifications;
    // Shows a notification unless the user is looking at the main window.
    std::function<void(const client_core::DesktopNotification&)> notify_when_away;
    // The tray's messages: the user's voice record, a channel's new name.
    std::function<void(const model::VoiceStatus&)> tray_voice;
    std::function<void(model::Snowflake, std::string)> rename_channel;
    // The stream viewer windows and the inline video view: a user's stream that
    // is no longer watched closes its viewer and leaves the inline view; the own
    // camera switched off (preview too) takes its own tile away.
    std::function<void(model::Snowflake user)> close_viewer;
    std::function<void(model::Snowflake user)> release_inline_stream;
    std::function<std::optional<model::Snowflake>()> signed_in_user;
    std::function<void(model::Snowflake user)> remove_own_camera_tile;
    // The session ended (signed out here, or by the service): the inline view shows
    // what its user watched or shares, and hides.
    std::function<void()> hide_inline_view;
    // The tray's message of a speaking change (after the overlay has it).
    std::function<void(model::Snowflake user, bool speaking)> tray_speaking;
};

// Points the clean-up hooks at the shell's viewer windows and inline view: a stream
// no longer watched closes its window and leaves the inline view, and the own
// camera's tile (the one drawn as the own, flipped) goes when the camera and its
// preview are off, and the session's end hides the inline view; `signed_in_user`
// says who the own is.
void connect_viewer_surfaces(BridgeSurfaces& surfaces, std::shared_ptr<Viewers> viewers,
                             std::function<std::optional<model::Snowflake>()> signed_in_user);

// The side effects of one event; complete before the event is forwarded.
void apply_event_side_effects(const client_core::ClientEvent& event, const BridgeSurfaces& surfaces);

}  // namespace oru::desktop

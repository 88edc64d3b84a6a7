#pragma once
// What the tray shows in words: the voice channel the user is in (kept across
// renames), the voice state and the waiting notifications, as the tooltip text in
// the interface language.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "oru/desktop/locale.hpp"
#include "oru/model/guild/requests.hpp"
#include "oru/model/shell/snapshot.hpp"

namespace oru::desktop {

struct TrayLook {
    std::optional<std::string> channel_name;
    std::uint32_t mentions = 0, dms = 0, requests = 0, unread = 0;
    bool muted = false;
    bool deafened = false;
    model::VoiceConnectionState status = model::VoiceConnectionState::idle;
    Locale language = Locale::en;
    friend bool operator==(const TrayLook&, const TrayLook&) = default;
};

// "Vell", or "Vell — {parts}" with the voice line, the mute or sound-off note and
// the notification count joined by " · ".
[[nodiscard]] std::string tray_tooltip(const TrayLook& look);

// The tray's icons: the mark drawn at `size` pixels, with the count badge in a
// corner while attention is raised.
struct TrayIconLook {
    std::uint32_t size = 32;
    std::optional<std::uint8_t> badge;
    friend bool operator==(const TrayIconLook&, const TrayIconLook&) = default;
};

// The icon's file name (without ".png"): one name per look as drawn, so that a
// status notifier host that caches icons by name shows every change.
[[nodiscard]] std::string tray_icon_name(const TrayIconLook& look);

// The tray's bookkeeping of its look, fed by the events bridge, the front end's
// attention counts, the main window's focus and the language hook. Each call
// answers whether the tooltip's look changed.
class TrayLookState {
public:
    using ChannelName = std::function<std::optional<std::string>(model::Snowflake)>;
    explicit TrayLookState(Locale language) { look_.language = language; }

    // The user's voice record: state and marks, and the channel's name when the
    // channel is new (looked up once; renames arrive by `channel_renamed`).
    bool voice_changed(const model::VoiceStatus& voice, const ChannelName& channel_name);
    // A channel's new name: taken only for the channel the user is in.
    bool channel_renamed(model::Snowflake id, std::string name);
    bool language_changed(Locale language);
    // The front end's counts, replacing the previous ones. Attention is raised when
    // the count of what notifies (mentions, direct messages, friend requests) grows,
    // and dropped when that count falls to 0; a smaller count keeps it as it is.
    bool attention_changed(const model::Attention& counts);
    // The main window gained focus: the user has seen what waits, so attention is
    // reset (the counts stay for the tooltip). True when attention was shown and
    // the icons must be drawn again.
    bool main_window_focused();
    // The icons' size followed the screen's scale.
    void set_icon_size(std::uint32_t size) { icons_.size = size; }

    [[nodiscard]] const TrayLook& look() const { return look_; }
    [[nodiscard]] const TrayIconLook& icons() const { return icons_; }

private:
    [[nodiscard]] std::uint32_t notifying() const;

    std::optional<model::Snowflake> channel_;
    TrayLook look_;
    TrayIconLook icons_;
};

}  // namespace oru::desktop

#pragma once
// What the tray shows in words: the voice channel the user is in (kept across
// renames), the voice state and the waiting notifications, as the tooltip text in
// the interface language.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "oru/desktop/locale.hpp"
#include "oru/desktop/tray/paint.hpp"
#include "oru/model/guild/requests.hpp"
#include "oru/model/shell/snapshot.hpp"

namespace oru::desktop {

struct TrayLook {
    std::optional<std::string> channel_name;
    std::uint32_t mentions = 0, dms = 0, requests = 0, unread = 0;
    bool muted = false;
    bool deafened = false;
    bool speaking = false;  // the user's own voice, held a moment after it stops
    model::VoiceConnectionState status = model::VoiceConnectionState::idle;
    Locale language = Locale::en;
    friend bool operator==(const TrayLook&, const TrayLook&) = default;
};

// "Vell", or "Vell — {parts}" with the voice line, the mute or sound-off note and
// the notification count joined by " · ".
[[nodiscard]] std::string tray_tooltip(const TrayLook& look);

// The picture's key for a look: the voice state (connecting, in voice, speaking,
// muted, sound off) and the attention badge (a count of what notifies, else a dot
// for unread messages).
[[nodiscard]] IconKey tray_icon_key(const TrayLook& look);
// What notifies: mentions, direct messages and friend requests, added without wrapping.
[[nodiscard]] std::uint32_t notification_count(const TrayLook& look);

// The tray's icon: the picture of `key` painted at `size` pixels.
struct TrayIconLook {
    std::uint32_t size = 32;
    IconKey key;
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
    // The front end's counts, replacing the previous ones.
    bool attention_changed(const model::Attention& counts);
    // The main window gained focus: true when a count is shown, so that the
    // launcher's count is set again.
    [[nodiscard]] bool main_window_focused() const;
    // The user's own speaking flag while connected: speaking shows at once; its end
    // starts a hold (the number to hand to `speaking_hold_over` after 150 ms).
    // None: nothing to hold (ignored, or speaking).
    std::optional<std::uint64_t> speaking_changed(bool speaking);
    // The hold ran out: the speaking look ends unless speaking resumed meanwhile.
    bool speaking_hold_over(std::uint64_t hold);
    // The icons' size followed the screen's scale.
    void set_icon_size(std::uint32_t size) { icons_.size = size; }

    // How long the speaking look stays after the user stops speaking.
    static constexpr std::chrono::milliseconds speaking_hold{150};

    [[nodiscard]] const TrayLook& look() const { return look_; }
    [[nodiscard]] const TrayIconLook& icons() const { return icons_; }

private:
    void refresh_key() { icons_.key = tray_icon_key(look_); }

    std::optional<model::Snowflake> channel_;
    std::optional<std::uint64_t> hold_;
    std::uint64_t holds_ = 0;
    TrayLook look_;
    TrayIconLook icons_;
};

}  // namespace oru::desktop

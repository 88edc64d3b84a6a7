#pragma once
// What the tray shows in words: the voice channel the user is in (kept across
// renames), the voice state and the waiting notifications, as the tooltip text in
// the interface language.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "oru/desktop/locale.hpp"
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

// The tray's bookkeeping of its look, fed by the events bridge and the language
// hook. Each call answers whether the look changed.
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

    [[nodiscard]] const TrayLook& look() const { return look_; }

private:
    std::optional<model::Snowflake> channel_;
    TrayLook look_;
};

}  // namespace oru::desktop

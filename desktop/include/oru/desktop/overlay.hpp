#pragma once
// The in-game overlay's state in its default form: switched off, with no window.
// It still follows who is speaking in the user's voice channel, so an overlay
// window opened later starts from the right set.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "oru/model/common/ids.hpp"
#include "oru/model/shell/snapshot.hpp"

namespace oru::desktop {

class Overlay {
public:
    // The overlay's voice update: leaving voice clears the speaking set.
    void voice_update(const model::VoiceStatus& voice);
    // Updates the speaking set; an open overlay window hears it on "overlay://speaking".
    void send_overlay_speaking(model::Snowflake user_id, bool speaking);
    // At shutdown: switches the overlay off and closes its window (none here).
    void switch_off_and_close();

    [[nodiscard]] bool enabled() const;
    [[nodiscard]] std::set<model::Snowflake> speaking() const;

private:
    mutable std::mutex mutex_;
    bool enabled_ = false;
    std::set<model::Snowflake> speaking_;
};

}  // namespace oru::desktop

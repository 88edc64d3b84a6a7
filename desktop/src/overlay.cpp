#include "oru/desktop/overlay.hpp"

namespace oru::desktop {

void Overlay::voice_update(const model::VoiceStatus& voice) {
    std::lock_guard lock(mutex_);
    if (!voice.channel_id) speaking_.clear();
}

void Overlay::send_overlay_speaking(model::Snowflake user_id, bool speaking) {
    std::lock_guard lock(mutex_);
    if (speaking) speaking_.insert(user_id);
    else speaking_.erase(user_id);
}

void Overlay::switch_off_and_close() {
    std::lock_guard lock(mutex_);
    enabled_ = false;
}

bool Overlay::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::set<model::Snowflake> Overlay::speaking() const {
    std::lock_guard lock(mutex_);
    return speaking_;
}

}  // namespace oru::desktop

/*
 * Holds the latest update status for readers and passes each change on as JSON; a repeated status
 * is dropped.
 */
#include "oru/desktop/updates.hpp"

#include "oru/base/log.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop {

model::UpdateStatus Updates::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void Updates::emit_update_status(model::UpdateStatus status) {
    // Held until the event is out, so events leave in the order the statuses were stored; mutex_
    // is freed earlier, so status() need not wait for a slow emit_.
    std::lock_guard sending(send_mutex_);
    {
        std::lock_guard lock(mutex_);
        const bool same = status_ == status;
        status_ = status;
        if (same) return;
    }
    std::string text;
    json::Writer w(text);
    json::Codec<model::UpdateStatus>::write(w, status);
    if (auto failed = emit_ ? emit_(std::move(text)) : std::nullopt)
        base::logger("oru_desktop::updater")->debug("update status event failed: {}", *failed);
}

}  // namespace oru::desktop

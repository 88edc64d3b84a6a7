// The event hub.

#include "oru/client_core/events.hpp"

namespace oru::client_core {

EventReceiver EventHub::subscribe() {
    auto [sender, receiver] = base::make_channel<ClientEvent>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(sender));
    return std::move(receiver);
}

void EventHub::emit(ClientEvent event) {
    std::lock_guard lock(mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        if (it->send(event)) {
            ++it;
        } else {
            it = subscribers_.erase(it);
        }
    }
}

std::size_t EventHub::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

}  // namespace oru::client_core

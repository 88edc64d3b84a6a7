// The event hub.

#include "oru/client_core/events.hpp"

namespace oru::client_core {

EventReceiver EventHub::subscribe() {
    auto [sender, receiver] = base::make_channel<ClientEvent>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(sender));
    return std::move(receiver);
}

void EventHub::emit(ClientEvent&& event) {
    std::lock_guard lock(mutex_);
    // Every subscriber but the last gets a copy, the last the event itself: with the one
    // subscriber a running shell has, an event (a message with its text and lists) is
    // never copied.
    for (std::size_t i = 0; i < subscribers_.size();) {
        const bool last = i + 1 == subscribers_.size();
        const auto sent = last ? subscribers_[i].send(std::move(event)) : subscribers_[i].send(event);
        if (sent) {
            ++i;
        } else {
            subscribers_.erase(subscribers_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

std::size_t EventHub::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

}  // namespace oru::client_core

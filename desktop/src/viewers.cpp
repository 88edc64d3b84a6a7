/*
 * Keeps close callbacks in a table under the ids that opened hands out, next to a shared host
 * pointer, with one mutex guarding both.
 */
#include "oru/desktop/viewers.hpp"

#include <utility>
#include <vector>

#include "oru/base/guard.hpp"
#include "oru/desktop/inline_view.hpp"

namespace oru::desktop {

Viewers::Viewers() : inline_(std::make_shared<InlineView>()) {}

std::uint64_t Viewers::opened(Close close) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    open_.emplace(id, std::move(close));
    return id;
}

void Viewers::closed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    open_.erase(id);
}

std::size_t Viewers::open_count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void Viewers::close_all() {
    std::map<std::uint64_t, Close> taken;
    {
        std::lock_guard lock(mutex_);
        // Emptying the table first lets the callbacks run without the lock: one that calls closed
        // with its own id finds the mutex free and nothing left to erase.
        taken.swap(open_);
    }
    for (auto& [id, close] : taken)
        if (close) base::guarded("oru_desktop::viewers", [&] { close(); });
}

void Viewers::set_host(std::shared_ptr<StreamWindowHost> host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
}

std::shared_ptr<StreamWindowHost> Viewers::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

}  // namespace oru::desktop

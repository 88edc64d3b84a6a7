// The local preferences and the storage lane.

#include "oru/client_core/parts/preferences_part.hpp"

namespace oru::client_core {

PreferencesPart::PreferencesPart(Preferences preferences, std::shared_ptr<Storage> storage,
                                 boost::asio::any_io_executor executor, std::chrono::steady_clock::duration save_delay,
                                 StorageLane::ErrorReport report)
    : preferences_(std::move(preferences)),
      lane_(StorageLane::create(std::move(storage), std::move(executor), save_delay, std::move(report))) {}

Preferences PreferencesPart::get() const {
    std::lock_guard lock(mutex_);
    return preferences_;
}

void PreferencesPart::update(const std::function<void(Preferences&)>& change) {
    Preferences copy;
    {
        std::lock_guard lock(mutex_);
        change(preferences_);
        copy = preferences_;
    }
    // Written off the runtime thread, once for a burst of changes.
    lane_->save_preferences(std::move(copy));
}

}  // namespace oru::client_core

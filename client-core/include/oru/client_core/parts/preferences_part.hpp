#pragma once

// The local preferences ("preferences.json") and the lane that writes what must
// survive a restart (the preferences, the stored session and its keyring entry) off
// the runtime thread. The preferences are under the part's one lock; a change is saved
// once for a burst of changes.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "oru/client_core/preferences.hpp"
#include "oru/client_core/storage_lane.hpp"

namespace oru::client_core {

class PreferencesPart {
public:
    PreferencesPart(Preferences preferences, std::shared_ptr<Storage> storage, boost::asio::any_io_executor executor,
                    std::chrono::steady_clock::duration save_delay, StorageLane::ErrorReport report);

    Preferences get() const;
    // Reads under the lock, for the length of one call.
    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(preferences_);
    }
    // Changes them and saves them (after the lane's delay).
    void update(const std::function<void(Preferences&)>& change);

    StorageLane& lane() { return *lane_; }

private:
    mutable std::mutex mutex_;
    Preferences preferences_;
    std::shared_ptr<StorageLane> lane_;
};

}  // namespace oru::client_core

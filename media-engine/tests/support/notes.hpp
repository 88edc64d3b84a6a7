#pragma once

// What a test's listener was told, as short lines ("offer 3"), noted from the engine's
// threads and waited for from the test's.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace oru::testing {

class Notes {
public:
    bool wait_for(const std::string& what, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return std::count(seen_.begin(), seen_.end(), what) > 0; });
    }
    std::size_t count(const std::string& what) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(seen_.begin(), seen_.end(), what));
    }

protected:
    void note(std::string what) {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(what));
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

}  // namespace oru::testing

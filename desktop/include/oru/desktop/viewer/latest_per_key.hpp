#pragma once

// Values handed from one thread to another, of which only the newest per key matters
// (a video tile's picture): what waits is one value per key, and one call to take them
// is queued at a time. A receiving loop that stalls (a busy page, a loaded machine)
// then holds one picture per tile, not every picture drawn meanwhile.

#include <map>
#include <mutex>
#include <utility>

namespace oru::desktop {

template <class Key, class Value>
class LatestPerKey {
public:
    // Keeps `value` as the newest for `key`, in place of one still waiting; whether the
    // caller must queue a `take` (none is queued since the last one ran).
    [[nodiscard]] bool put(const Key& key, Value value) {
        std::lock_guard lock(mutex_);
        waiting_.insert_or_assign(key, std::move(value));
        return !std::exchange(queued_, true);
    }
    // Keeps each of `values` as one `put` does, all in one step: a take that runs
    // meanwhile finds all of them or none (a frame's tiles are shown together).
    template <class Range>
    [[nodiscard]] bool put_all(Range&& values) {
        std::lock_guard lock(mutex_);
        for (auto&& [key, value] : values) waiting_.insert_or_assign(key, std::move(value));
        return !std::exchange(queued_, true);
    }
    // Everything waiting, newest per key; the next `put` asks for another take.
    [[nodiscard]] std::map<Key, Value> take() {
        std::lock_guard lock(mutex_);
        queued_ = false;
        return std::exchange(waiting_, {});
    }

private:
    std::mutex mutex_;
    std::map<Key, Value> waiting_;
    bool queued_ = false;
};

}  // namespace oru::desktop

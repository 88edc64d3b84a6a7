#pragma once

// A small map whose entries expire a fixed time after they were last written. Times
// come from the monotonic clock, so a wall clock set back or forward changes nothing.
// Not thread-safe: its owner calls it under its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace oru::room::rtc_engine {

class TtlMap {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `max_entries` (0: no bound) caps the keys held at once, expired ones included
    // until a purge takes them.
    explicit TtlMap(Clock::duration ttl, Now now = &Clock::now, std::size_t max_entries = 0);

    // The live value of `key`; an expired entry is removed on the way.
    std::optional<std::uint32_t> get(const std::string& key);
    // Writes the value with a fresh expiry, or removes the key without one. Expired
    // entries are purged at most once per half lifetime. A new key finding the map
    // full is not stored (false); keys already held are always rewritten.
    bool set(const std::string& key, std::optional<std::uint32_t> value);
    // Removes every entry that expired before `at` (one expiring exactly then stays).
    void purge(Clock::time_point at);
    // The live entries, after a purge.
    std::unordered_map<std::string, std::uint32_t> live();
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Clock::time_point expires_at;
        std::uint32_t value = 0;
    };
    Clock::duration ttl_;
    Now now_;
    std::size_t max_entries_;
    Clock::time_point last_cleanup_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace oru::room::rtc_engine

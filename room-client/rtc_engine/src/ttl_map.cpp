#include "oru/room/rtc_engine/ttl_map.hpp"

namespace oru::room::rtc_engine {

TtlMap::TtlMap(Clock::duration ttl, Now now, std::size_t max_entries)
    : ttl_(ttl), now_(std::move(now)), max_entries_(max_entries), last_cleanup_(now_()) {}

std::optional<std::uint32_t> TtlMap::get(const std::string& key) {
    if (entries_.empty()) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.expires_at < now_()) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second.value;
}

bool TtlMap::set(const std::string& key, std::optional<std::uint32_t> value) {
    const auto now = now_();
    if (now - last_cleanup_ > ttl_ / 2) {
        const auto again = now_();
        purge(again);
        last_cleanup_ = again;
    }
    if (!value) {
        entries_.erase(key);
        return true;
    }
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        it->second = Entry{now + ttl_, *value};
        return true;
    }
    if (max_entries_ != 0 && entries_.size() >= max_entries_) {
        // Full: entries that expired since the last purge make room before a new key is
        // turned away (a sender would otherwise go unchecked for up to half a lifetime).
        // At most one such purge a thirtieth of a lifetime, so a stream of new keys into
        // a map full of live ones does not walk it for each.
        if (now - last_cleanup_ <= ttl_ / 30) return false;
        purge(now);
        last_cleanup_ = now;
        if (entries_.size() >= max_entries_) return false;
    }
    entries_.emplace(key, Entry{now + ttl_, *value});
    return true;
}

void TtlMap::purge(Clock::time_point at) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires_at < at; });
}

std::unordered_map<std::string, std::uint32_t> TtlMap::live() {
    const auto now = now_();
    purge(now);
    last_cleanup_ = now;
    std::unordered_map<std::string, std::uint32_t> out;
    for (const auto& [key, entry] : entries_) out.emplace(key, entry.value);
    return out;
}

}  // namespace oru::room::rtc_engine

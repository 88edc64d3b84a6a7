#include "oru/base/log_limit.hpp"

#include <atomic>

namespace oru::base {

namespace {
std::atomic<std::uint64_t> limits_generation{0};
}  // namespace

void reset_log_limits() { limits_generation.fetch_add(1, std::memory_order_relaxed); }

std::optional<std::uint64_t> LogLimiter::admit() {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    if (const auto generation = limits_generation.load(std::memory_order_relaxed); generation != generation_) {
        generation_ = generation;
        last_.reset();
        held_back_ = 0;
    }
    if (last_ && now - *last_ < interval_) {
        ++held_back_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_back_, 0);
}

std::string peer_text(std::string_view text, std::size_t shown) {
    if (text.size() <= shown) return std::string(text);
    std::size_t cut = shown;
    // Back off to the start of a UTF-8 sequence, so the prefix stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}…({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace oru::base

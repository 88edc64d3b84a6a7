/*
 * Keeps per-key state in two hash maps, one for token buckets and one for runs of failures, and
 * works out everything that depends on time when asked. Nothing here reads a clock: callers pass
 * now_ms, and a bucket's level is computed from its last take, so idle keys need no timer. Asking
 * (wait_ms, locked_ms) leaves the state alone; take, failure and success change it, so a caller
 * has to do both steps. address_key turns a client address into text that can serve as a key.
 */
#include "rate_limit.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cmath>

namespace oru::chat {

double RateLimiter::level(const Bucket& b, std::uint64_t now_ms) {
    // With burst 5 and a period of 60,000 ms, 24,000 ms regain 2 tokens. A now_ms earlier than
    // at_ms counts as no time passed, since the unsigned difference would wrap to a huge refill.
    const double regained = static_cast<double>(now_ms > b.at_ms ? now_ms - b.at_ms : 0) * b.rule.burst /
                            static_cast<double>(b.rule.period_ms);
    return std::min(b.rule.burst, b.tokens + regained);
}

std::uint64_t RateLimiter::wait_ms(std::string_view key, const BucketRule& rule, std::uint64_t now_ms) const {
    auto it = buckets_.find(std::string(key));
    // An unknown key stands for a full bucket, which is why full buckets can be dropped without
    // changing an answer.
    if (it == buckets_.end()) return 0;
    const double have = level(it->second, now_ms);
    if (have >= 1) return 0;
    // Time to regain the missing fraction: at half a token, with burst 5 per 60,000 ms, 0.5 *
    // 60,000 / 5 = 6,000 ms. Rounded up so that the caller does not come back too early.
    const double ms = (1 - have) * static_cast<double>(rule.period_ms) / rule.burst;
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(ms)));
}

void RateLimiter::take(std::string_view key, const BucketRule& rule, std::uint64_t now_ms) {
    auto it = buckets_.find(std::string(key));
    if (it == buckets_.end()) {
        if (buckets_.size() >= max_keys_) forget_full(now_ms);
        // Still full of live buckets: the fullest are the least useful to keep.
        while (buckets_.size() >= max_keys_) {
            auto fullest = std::max_element(buckets_.begin(), buckets_.end(), [&](const auto& a, const auto& b) {
                // Compared as a share of each bucket's own burst, so 3 of 4 tokens goes before 5
                // of 10.
                return level(a.second, now_ms) / a.second.rule.burst < level(b.second, now_ms) / b.second.rule.burst;
            });
            buckets_.erase(fullest);
        }
        // A new bucket starts full and keeps this rule; later takes on the same key refill by the
        // stored one.
        it = buckets_.emplace(std::string(key), Bucket{rule.burst, now_ms, rule}).first;
    }
    auto& b = it->second;
    // The level must be read before at_ms moves, or the tokens regained since the last take would
    // be lost.
    b.tokens = std::max(0.0, level(b, now_ms) - 1);
    b.at_ms = now_ms;
}

void RateLimiter::forget_full(std::uint64_t now_ms) {
    std::erase_if(buckets_, [&](const auto& kv) { return level(kv.second, now_ms) >= kv.second.rule.burst; });
}

std::uint64_t LockOut::locked_ms(std::string_view key, std::uint64_t now_ms) const {
    auto it = runs_.find(std::string(key));
    if (it == runs_.end() || it->second.until_ms <= now_ms) return 0;
    return it->second.until_ms - now_ms;
}

void LockOut::failure(std::string_view key, std::uint64_t now_ms) {
    // Runs that ended long ago no longer lengthen the next lock.
    std::erase_if(runs_, [&](const auto& kv) {
        // No failures counted since the last lock, and that lock over for longer than the longest
        // one: the next lock starts again at the first length.
        return kv.second.failures == 0 && kv.second.until_ms + longest_lock_ms_ < now_ms;
    });
    auto& run = runs_[std::string(key)];
    if (++run.failures < threshold_) return;
    run.failures = 0;
    // The lock doubles with each one before it: with a first lock of 1,000 ms and a longest of
    // 60,000, the locks last 1,000, 2,000, 4,000 and so on, and the seventh is cut from 64,000 to
    // 60,000. The limit of 20 keeps the shift within the width of the integer however many locks
    // pile up.
    const int doublings = std::min(run.locks, 20);
    run.until_ms = now_ms + std::min(longest_lock_ms_, first_lock_ms_ << doublings);
    ++run.locks;
}

void LockOut::success(std::string_view key) { runs_.erase(std::string(key)); }

std::string address_key(std::string_view address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(address), ec);
    // Text that is no address still gets a key of its own, unchanged.
    if (ec) return std::string(address);
    if (a.is_v6()) {
        auto v6 = a.to_v6();
        // An IPv4 client seen through an IPv6 socket shares its key with the plain IPv4 form.
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
        auto bytes = v6.to_bytes();
        // Clears the lower 64 bits, so that all addresses of one network give the same text.
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return boost::asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return a.to_string();
}

}  // namespace oru::chat

#pragma once

// Limits on what one client address or one account may try: token buckets for the
// rate of attempts and a lock-out that grows with each run of failures. Both live in
// memory, bounded in the number of keys they remember.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace oru::chat {

// A bucket holds up to `burst` tokens and regains `burst` of them every `period_ms`.
struct BucketRule {
    double burst = 1;
    std::uint64_t period_ms = 60'000;
};

class RateLimiter {
public:
    explicit RateLimiter(std::size_t max_keys = 100'000) : max_keys_(max_keys) {}

    // Milliseconds until the key's bucket holds a whole token; 0 when it holds one now.
    [[nodiscard]] std::uint64_t wait_ms(std::string_view key, const BucketRule& rule, std::uint64_t now_ms) const;
    // Takes a token from the key's bucket (an empty bucket stays empty).
    void take(std::string_view key, const BucketRule& rule, std::uint64_t now_ms);
    // Drops the buckets that have filled up again: they are as good as new.
    void forget_full(std::uint64_t now_ms);
    std::size_t size() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        std::uint64_t at_ms = 0;
        BucketRule rule;
    };
    static double level(const Bucket& b, std::uint64_t now_ms);
    std::unordered_map<std::string, Bucket> buckets_;
    std::size_t max_keys_;
};

// Runs of failures per key: `threshold` failures in a row lock the key for
// `first_lock_ms`, each later lock twice as long as the one before (up to
// `longest_lock_ms`); a success forgets the key.
class LockOut {
public:
    LockOut(int threshold, std::uint64_t first_lock_ms, std::uint64_t longest_lock_ms)
        : threshold_(threshold), first_lock_ms_(first_lock_ms), longest_lock_ms_(longest_lock_ms) {}

    // Milliseconds the key stays locked; 0 when it is not locked.
    [[nodiscard]] std::uint64_t locked_ms(std::string_view key, std::uint64_t now_ms) const;
    void failure(std::string_view key, std::uint64_t now_ms);
    void success(std::string_view key);

private:
    struct Run {
        int failures = 0;
        int locks = 0;
        std::uint64_t until_ms = 0;
    };
    std::unordered_map<std::string, Run> runs_;
    int threshold_;
    std::uint64_t first_lock_ms_;
    std::uint64_t longest_lock_ms_;
};

// The part of a client address that one client controls: an IPv4 address whole,
// an IPv6 address by its /64 network (one host gets a whole one).
[[nodiscard]] std::string address_key(std::string_view address);

}  // namespace oru::chat

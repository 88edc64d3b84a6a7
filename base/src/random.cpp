/*
 * Turns 64-bit draws into bounded integers, fractions and bytes. The derived draws rest on
 * next_u64, answered by the kernel in one class and by a seeded, mutex-guarded state in the other.
 * With the same seed and the same calls, the seeded class repeats its results.
 */
#include "oru/base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace oru::base {

std::uint64_t Random::below(std::uint64_t bound) {
    if (bound == 0) return 0;
    // Lemire's multiply-and-reject: the high half of x * bound is uniform once the
    // few low-half values that would bias it are redrawn.
    unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        // This is 2^64 mod bound, by 64-bit wraparound. It is less than bound, so a low half of at
        // least bound skips the division. For bound 3 it is 1: only a low half of 0 is redrawn.
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next_u64()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// The top 53 bits fit a double exactly, so the result is at least 0 and stays below 1.
double Random::unit() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

void Random::fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    while (i < out.size()) {
        // Bytes are taken lowest first; filling ten takes two draws and drops the last six bytes.
        std::uint64_t bits = next_u64();
        for (int b = 0; b < 8 && i < out.size(); ++b, ++i) {
            out[i] = static_cast<std::uint8_t>(bits);
            bits >>= 8;
        }
    }
}

std::uint64_t SystemRandom::next_u64() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        // May deliver fewer bytes than asked or be interrupted, hence the loop.
        const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // getrandom exists on every kernel this runs on; should it still fail,
            // the library's device-backed source stands in.
            static std::mutex fallback_mutex;
            static std::random_device device;
            std::lock_guard lock(fallback_mutex);
            return (static_cast<std::uint64_t>(device()) << 32) ^ device();
        }
    }
    return value;
}

std::shared_ptr<Random> system_random() {
    static const auto random = std::make_shared<SystemRandom>();
    return random;
}

std::uint64_t SeededRandom::next_u64() {
    std::lock_guard lock(mutex_);
    // The step is odd, so the state passes through all 2^64 values before it repeats.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace oru::base

#pragma once

// Randomness as the program draws it. Code takes a Random so tests can fix the
// sequence with a seed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace oru::base {

class Random {
public:
    virtual ~Random() = default;
    // 64 uniformly random bits.
    virtual std::uint64_t next_u64() = 0;

    // Uniform in [0, bound), without modulo bias; 0 when `bound` is 0.
    std::uint64_t below(std::uint64_t bound);
    // Uniform in [0, 1), with 53 random bits.
    double unit();
    void fill(std::span<std::uint8_t> out);
};

// The operating system's random source; safe from any thread.
class SystemRandom final : public Random {
public:
    std::uint64_t next_u64() override;
};

// The process-wide system random source.
std::shared_ptr<Random> system_random();

// A repeatable sequence from a seed (SplitMix64); safe from any thread.
class SeededRandom final : public Random {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next_u64() override;

private:
    std::mutex mutex_;
    std::uint64_t state_;
};

}  // namespace oru::base

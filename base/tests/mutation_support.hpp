#pragma once
// Seeded mutations of valid messages, for tests that feed a decoder or a handler what a
// hostile peer may send: the same seed gives the same inputs on every run, so a failure
// names an input that can be made again.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own hook (its header is not installed with g++).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace oru::test {

// A harness's seed and number of rounds: its own fixed ones in CI, others from
// ORU_MUTATION_SEED and ORU_MUTATION_ROUNDS for a long run by hand (a failure found so
// names the seed that makes it again). A setting that is not a number in range is
// refused with std::invalid_argument, which the test reports: read as something else,
// it would run another seed or no rounds than the one asked for, without a word.
inline unsigned long long parse_mutation_setting(const char* name, const char* text, unsigned long long low,
                                                 unsigned long long high) {
    const std::string value(text);
    bool in_range = !value.empty();
    unsigned long long n = 0;
    for (const char c : value) {
        const auto d = static_cast<unsigned long long>(c - '0');
        if (c < '0' || c > '9' || n > (high - d) / 10) {
            in_range = false;
            break;
        }
        n = n * 10 + d;
    }
    if (!in_range || n < low)
        throw std::invalid_argument(std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                                    std::to_string(high) + ", not \"" + value + "\"");
    return n;
}
inline std::uint32_t mutation_seed_from(const char* text, std::uint32_t fixed) {
    if (!text || !*text) return fixed;
    return static_cast<std::uint32_t>(
        parse_mutation_setting("ORU_MUTATION_SEED", text, 0, std::numeric_limits<std::uint32_t>::max()));
}
inline int mutation_rounds_from(const char* text, int fixed) {
    if (!text || !*text) return fixed;
    return static_cast<int>(parse_mutation_setting("ORU_MUTATION_ROUNDS", text, 1, std::numeric_limits<int>::max()));
}
inline std::uint32_t mutation_seed(std::uint32_t fixed) {
    return mutation_seed_from(std::getenv("ORU_MUTATION_SEED"), fixed);
}
inline int mutation_rounds(int fixed) { return mutation_rounds_from(std::getenv("ORU_MUTATION_ROUNDS"), fixed); }

class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : rng_(seed) {}

    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    // One to `max_edits` edits of a binary message: bit flips, truncations, inserted and dropped
    // bytes, a length or number set to the largest varint, a repeated slice, and the whole
    // message nested in length-delimited fields.
    template <class Container>
    Container binary(Container b, int max_edits = 4) {
        const int edits = 1 + static_cast<int>(pick(static_cast<std::size_t>(max_edits)));
        for (int e = 0; e < edits; ++e) binary_edit(b);
        return b;
    }

    // One to `max_edits` edits of a text message, some aware of JSON's shape: bit flips,
    // truncations, a number made huge or negative or fractional, a string turned into
    // another kind of value, a repeated slice, a deep nesting of brackets.
    std::string text(std::string s, int max_edits = 4) {
        const int edits = 1 + static_cast<int>(pick(static_cast<std::size_t>(max_edits)));
        for (int e = 0; e < edits; ++e) text_edit(s);
        return s;
    }

private:
    template <class Container>
    void binary_edit(Container& b) {
        using T = typename Container::value_type;
        const auto at = [&] { return b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())); };
        switch (pick(7)) {
            case 0:
                if (!b.empty()) b[pick(b.size())] ^= static_cast<T>(1u << pick(8));
                break;
            case 1: b.resize(pick(b.size() + 1)); break;
            case 2:
                if (!b.empty()) b.erase(at());
                break;
            case 3: b.insert(b.empty() ? b.end() : at(), static_cast<T>(pick(256))); break;
            case 4: {
                // The largest ten-byte varint where a length or count was.
                Container huge(9, static_cast<T>(0xff));
                huge.push_back(static_cast<T>(0x01));
                if (b.empty()) {
                    b = huge;
                    break;
                }
                const auto p = pick(b.size());
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(p));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(p), huge.begin(), huge.end());
                break;
            }
            case 5: {
                if (b.empty()) break;
                const auto from = pick(b.size());
                const auto len = 1 + pick(b.size() - from);
                Container slice(b.begin() + static_cast<std::ptrdiff_t>(from),
                                b.begin() + static_cast<std::ptrdiff_t>(from + len));
                const int times = 1 + static_cast<int>(pick(8));
                for (int i = 0; i < times; ++i)
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(from), slice.begin(), slice.end());
                break;
            }
            default: {
                const int depth = 1 + static_cast<int>(pick(pick(2) ? 4 : 200));
                for (int i = 0; i < depth; ++i) {
                    Container wrapped;
                    wrapped.push_back(static_cast<T>(((1 + pick(15)) << 3) | 2));
                    for (std::size_t n = b.size();; n >>= 7) {
                        wrapped.push_back(static_cast<T>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
                        if (n < 0x80) break;
                    }
                    wrapped.insert(wrapped.end(), b.begin(), b.end());
                    b = std::move(wrapped);
                }
            }
        }
    }

    void text_edit(std::string& s) {
        static const char* const values[] = {
            "18446744073709551616", "-1",         "1e999", "0.5", "null", "true", "\"x\"", "[]", "{}",
            "-9223372036854775809", "\"\\ud800\""};
        const auto at = [&] { return pick(s.size() + 1); };
        switch (pick(8)) {
            case 0:
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1: s.resize(pick(s.size() + 1)); break;
            case 2: {
                // A value (a number, a string, a literal) replaced by one of another kind or range.
                std::vector<std::size_t> starts;
                for (std::size_t i = 0; i < s.size(); ++i)
                    if ((s[i] == ':' || s[i] == '[' || s[i] == ',') && i + 1 < s.size()) starts.push_back(i + 1);
                if (starts.empty()) break;
                const auto from = starts[pick(starts.size())];
                auto end = from;
                if (s[from] == '"') {
                    end = s.find('"', from + 1);
                    end = end == std::string::npos ? s.size() : end + 1;
                } else {
                    while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ']') ++end;
                }
                s.replace(from, end - from, values[pick(std::size(values))]);
                break;
            }
            case 3: {
                if (s.empty()) break;
                const auto from = pick(s.size());
                const auto slice = s.substr(from, 1 + pick(s.size() - from));
                const int times = 1 + static_cast<int>(pick(8));
                for (int i = 0; i < times; ++i) s.insert(from, slice);
                break;
            }
            case 4: {
                const auto depth = 1 + pick(pick(2) ? 8 : 5000);
                const auto p = at();
                s.insert(p, std::string(depth, '[') + "0" + std::string(depth, ']'));
                break;
            }
            case 5: s.insert(at(), 1, static_cast<char>(pick(256))); break;
            case 6:
                if (!s.empty()) s.erase(pick(s.size()), 1 + pick(4));
                break;
            default: {
                // A long array where a value was.
                std::string many = "[";
                const auto n = 1 + pick(20000);
                for (std::size_t i = 0; i < n; ++i) many += i ? ",0" : "0";
                many += "]";
                const auto p = s.find(':');
                if (p != std::string::npos) s.insert(p + 1, many + (pick(2) ? "," : ""));
                break;
            }
        }
    }

    std::mt19937 rng_;
};

// The largest single allocation made while it is armed, where the sanitizer's allocator
// can say (-1 elsewhere): a length field that drives an allocation shows here even when
// the allocation is let go at once.
class LargestAllocation {
public:
    LargestAllocation() {
        install();
        largest().store(0);
        armed().store(true);
    }
    ~LargestAllocation() { armed().store(false); }
    LargestAllocation(const LargestAllocation&) = delete;
    LargestAllocation& operator=(const LargestAllocation&) = delete;

    [[nodiscard]] long long bytes() const {
#if defined(__SANITIZE_ADDRESS__)
        return static_cast<long long>(largest().load());
#else
        return -1;
#endif
    }

private:
    static std::atomic<bool>& armed() {
        static std::atomic<bool> a{false};
        return a;
    }
    static std::atomic<std::size_t>& largest() {
        static std::atomic<std::size_t> l{0};
        return l;
    }
    static void install() {
#if defined(__SANITIZE_ADDRESS__)
        static const bool installed = [] {
            __sanitizer_install_malloc_and_free_hooks(
                [](const volatile void*, std::size_t size) {
                    if (!armed().load(std::memory_order_relaxed)) return;
                    auto& l = largest();
                    auto now = l.load(std::memory_order_relaxed);
                    while (size > now && !l.compare_exchange_weak(now, size, std::memory_order_relaxed)) {}
                },
                [](const volatile void*) {});
            return true;
        }();
        (void)installed;
#endif
    }
};

// The longest time one input took.
class SlowestInput {
public:
    template <class F>
    void time(F&& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        slowest_ = std::max(slowest_, std::chrono::steady_clock::now() - start);
    }
    [[nodiscard]] std::chrono::milliseconds slowest() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(slowest_);
    }

private:
    std::chrono::steady_clock::duration slowest_{};
};

}  // namespace oru::test

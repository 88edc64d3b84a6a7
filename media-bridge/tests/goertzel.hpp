#pragma once

// The power of one frequency in mono samples (Goertzel), for the tests that look for
// a tone in received audio.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace oru::test {

inline double goertzel_power(const std::vector<std::int16_t>& mono, double frequency, double rate = 48000.0) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (auto x : mono) {
        const double s = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

}  // namespace oru::test

#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace oru::media_engine::audio {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::size_t kBlock = 480;

// round(x × 32767), halves away from zero, clamped to -32768..32767. NaN gives 0.
inline std::int16_t float_to_i16(float x) {
    const float scaled = x * 32767.0F;
    if (!(scaled == scaled)) return 0;
    if (scaled >= 32767.0F) return 32767;
    if (scaled <= -32768.0F) return -32768;
    // Adding the half in double is exact for every float in range, so truncating gives
    // the same as lround without its library call (this runs on every sample).
    const double rounded = static_cast<double>(scaled) + (scaled < 0.0F ? -0.5 : 0.5);
    return static_cast<std::int16_t>(static_cast<int>(rounded));
}

inline float i16_to_float(std::int16_t s) { return static_cast<float>(s) * (1.0F / 32768.0F); }

inline void floats_to_i16(std::span<const float> in, std::span<std::int16_t> out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = float_to_i16(in[i]);
}

inline void i16_to_floats(std::span<const std::int16_t> in, std::span<float> out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = i16_to_float(in[i]);
}

// 10 × log10 of the block's mean square (summed in sample order); -100 for a mean of
// at most 1e-10, and -100 as the floor.
inline float level_db(std::span<const float> block) {
    float sum = 0.0F;
    for (float x : block) sum += x * x;
    const float mean = sum / static_cast<float>(block.size());
    if (!(mean > 1e-10F)) return -100.0F;
    const float db = 10.0F * std::log10(mean);
    return db < -100.0F ? -100.0F : db;
}

}  // namespace oru::media_engine::audio

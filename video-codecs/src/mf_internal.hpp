#pragma once
// What the Media Foundation layer keeps once per process for its encoders.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace oru::video_codecs {

struct MfSettings {
    std::optional<std::uint32_t> rc_mode;  // ORU_MF_RC when set
    std::uint32_t gop = 3600;
    std::uint32_t vbv_ms = 66;
    std::optional<std::uint32_t> peak_pct;  // ORU_MF_PEAK_PCT when set, at least 100
    std::uint32_t max_pending = 4;
    std::uint32_t drop_ms = 100;
    bool trace = false;
    int rate_update = 0;  // 0 mean, 1 full, 2 reinit
    std::vector<std::uint32_t> test_steps;
    std::uint32_t test_step_ms = 3000;
};

// Read on first use; forgotten when the platform is replaced.
[[nodiscard]] MfSettings mf_settings();
// How many buffer-size lines the process printed before this one.
[[nodiscard]] int mf_next_vbv_line();
// The bps of the schedule's current step, 0 without a schedule.
[[nodiscard]] std::uint32_t test_step_bitrate();

// The decoder's availability: `probe` runs once per process.
[[nodiscard]] bool mf_decoder_answer(const std::function<bool()>& probe);

}  // namespace oru::video_codecs

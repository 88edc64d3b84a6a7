#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace oru::webrtc_binding {

// One instance of the engine's audio processing module, configured at 48000 Hz with
// exactly the stages that were switched on when it was made. Releasing it ends it.
// Blocks are 16-bit and must hold a whole number of 10 ms frames at their rate; any
// other length is refused as an error, the block left as it was.
class AudioProcessingModule {
public:
    virtual ~AudioProcessingModule() = default;

    // The four switches in this order: echo cancellation, gain control, high-pass
    // filter, noise suppression. Made by the process-wide runtime.
    static std::unique_ptr<AudioProcessingModule> create(bool echo_cancellation, bool gain_control,
                                                         bool high_pass_filter, bool noise_suppression);

    [[nodiscard]] virtual std::expected<void, std::string> set_stream_delay_ms(std::int32_t delay_ms) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> process_stream(std::int16_t* samples, std::size_t length,
                                                                          std::uint32_t sample_rate,
                                                                          std::uint32_t channels) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> process_reverse_stream(std::int16_t* samples,
                                                                                  std::size_t length,
                                                                                  std::uint32_t sample_rate,
                                                                                  std::uint32_t channels) = 0;
};

// The length rule both stream calls share: a whole number of 10 ms frames, at least one.
[[nodiscard]] std::expected<void, std::string> check_audio_block(std::size_t length, std::uint32_t sample_rate,
                                                                 std::uint32_t channels);

}  // namespace oru::webrtc_binding

#pragma once

// A private PulseAudio server for end-to-end audio tests: its own runtime folder and
// socket, a null sink "speaker" as the default output and a null sink "mic" whose
// monitor is the default input. A program started with `PULSE_SERVER=server()` talks
// into "mic" through the default source and plays into "speaker"; the test plays a
// tone into "mic" and listens to "speaker.monitor".
//
// Every wait is bounded; the server and every helper process are the harness's own
// children and end with it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace oru::test {

inline constexpr unsigned harness_rate = 48000;

// What a stretch of recorded samples holds at one frequency.
struct ToneReading {
    double level_dbfs = -200;  // the tone's amplitude, in dB below full scale
    double ratio = 0;          // its power against the strongest of the off-frequency probes
    bool found = false;        // loud enough and clearly that frequency
};

// The tone in one block of mono 16-bit samples: found when it is above -55 dBFS and
// 20 dB over each off-frequency probe.
ToneReading read_tone(const std::vector<std::int16_t>& samples, double frequency, unsigned rate = harness_rate);

// The loudest reading of `frequency` over the blocks of `block_ms` in the samples
// (a tone in bursts is found in the blocks that hold a burst).
ToneReading strongest_tone(const std::vector<std::int16_t>& samples, double frequency, unsigned block_ms = 100,
                           unsigned rate = harness_rate);

class PulseHarness {
public:
    // Starts the server and waits (up to `within`) until it answers.
    [[nodiscard]] static std::expected<std::unique_ptr<PulseHarness>, std::string> start(
        std::chrono::milliseconds within = std::chrono::seconds(30));
    ~PulseHarness();
    PulseHarness(const PulseHarness&) = delete;
    PulseHarness& operator=(const PulseHarness&) = delete;

    // The value for PULSE_SERVER.
    const std::string& server() const { return address_; }
    // The server's process (for measuring what it spends).
    pid_t server_pid() const { return server_pid_; }

    // Plays a sine at `frequency` (amplitude as a share of full scale) into the
    // microphone sink in bursts of `burst` separated by `gap` of silence, until
    // stop_tone() or the harness ends. A tone already playing is replaced.
    [[nodiscard]] std::expected<void, std::string> start_tone(
        double frequency = 440, double amplitude = 0.5,
        std::chrono::milliseconds burst = std::chrono::milliseconds(400),
        std::chrono::milliseconds gap = std::chrono::milliseconds(200), const std::string& sink = "mic");
    void stop_tone();

    // `duration` of 48 kHz mono samples from a source ("speaker.monitor" by default);
    // an error when the recorder does not start or stops delivering within the
    // duration plus 20 seconds.
    [[nodiscard]] std::expected<std::vector<std::int16_t>, std::string> record(
        std::chrono::milliseconds duration, const std::string& source = "speaker.monitor");
    // The same, ended before `duration` once `enough` holds for the samples so far (it
    // is asked with each fifth of a second of them): what is measured may be settled
    // long before the longest it may take.
    [[nodiscard]] std::expected<std::vector<std::int16_t>, std::string> record_until(
        std::chrono::milliseconds duration, const std::function<bool(std::span<const std::int16_t>)>& enough,
        const std::string& source = "speaker.monitor");

    // Records in slices of `slice` until the tone is found or `bound` has passed; the
    // reading of the slice that found it, or the loudest seen.
    [[nodiscard]] std::expected<ToneReading, std::string> wait_for_tone(
        double frequency, std::chrono::milliseconds bound,
        std::chrono::milliseconds slice = std::chrono::milliseconds(600),
        const std::string& source = "speaker.monitor");

    // Runs pactl against this server; its output, or an error with it.
    [[nodiscard]] std::expected<std::string, std::string> ctl(const std::string& args) const;

private:
    PulseHarness() = default;
    std::filesystem::path dir_;
    std::string address_;
    pid_t server_pid_ = -1;
    pid_t tone_pid_ = -1;
    int tone_fd_ = -1;
    struct ToneWriter;
    std::unique_ptr<ToneWriter> tone_;
};

}  // namespace oru::test

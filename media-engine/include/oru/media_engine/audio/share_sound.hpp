#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "oru/media_engine/audio/voice_error.hpp"
#include "oru/webrtc_binding/native_audio_source.hpp"

namespace oru::media_engine::audio {

// What a screen share's sound covers: one application (by process id), or everything
// the system plays.
struct ShareAudioScope {
    enum class Kind { App, SystemExceptOru };
    Kind kind = Kind::SystemExceptOru;
    std::uint32_t pid = 0;
};

// Cuts captured 48 kHz stereo 16-bit audio into 10 ms blocks and keeps the track fed
// with silence at real-time pace while the captured application is silent.
class ShareBlockPacer {
public:
    using Clock = std::chrono::steady_clock;
    using Push = std::function<void(std::span<const std::int16_t>)>;

    explicit ShareBlockPacer(Clock::time_point start);

    // A packet of `frames` stereo frames; no data (or a silent packet) adds zeros.
    void add_packet(const std::int16_t* data, std::size_t frames, Clock::time_point now);
    // Pushes every complete block waiting.
    void push_blocks(const Push& push);
    // When no packet came for 20 ms, pushes silent blocks up to the frames due.
    void fill_silence(Clock::time_point now, const Push& push);

    std::uint64_t frames_pushed() const { return frames_pushed_; }
    std::size_t pending() const { return pending_.size(); }

private:
    std::vector<std::int16_t> pending_;
    std::vector<std::int16_t> silent_;
    std::uint64_t frames_pushed_ = 0;
    Clock::time_point start_;
    Clock::time_point last_packet_;
};

// Whether `pid` is `root` or one of its descendants (walking parents in /proc).
bool in_process_tree(std::uint32_t pid, std::uint32_t root);

class StreamAudioHandle {
public:
    StreamAudioHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
    ~StreamAudioHandle();
    StreamAudioHandle(StreamAudioHandle&&) noexcept = default;
    // Raises the stop flag and joins the thread.
    void stop();

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

// Starts "oru-stream-audio": records each sink input in scope and mixes them, those
// that start later too: for one application its process and children (silence while
// they play nothing), for the whole system every sink input but this program's own.
// Pushes 10 ms blocks into the source. `server` names a PulseAudio server (none: the
// environment's).
[[nodiscard]] std::expected<std::unique_ptr<StreamAudioHandle>, VoiceError> spawn_stream_audio_thread(
    ShareAudioScope scope, std::shared_ptr<webrtc_binding::NativeAudioSource> source,
    std::optional<std::string> server = std::nullopt);

}  // namespace oru::media_engine::audio

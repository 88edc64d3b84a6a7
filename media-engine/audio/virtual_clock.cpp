/*
 * Runs an audio engine without a sound device: a thread ticks every 10 ms, takes input samples
 * from a VirtualAudioIo, pushes them into the capture ring, pulls mixed playback and hands it back
 * to the same object. spawn_virtual_clock makes the engine, then the ring's writer and the mixer,
 * which it moves into the thread. The thread runs until the stop flag it shares with the engine
 * turns true.
 */
#include <array>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backend_access.hpp"
#include "oru/base/thread_name.hpp"
#include "oru/media_engine/audio/devices.hpp"

namespace oru::media_engine::audio {

std::chrono::steady_clock::time_point next_virtual_deadline(std::chrono::steady_clock::time_point deadline,
                                                            std::chrono::steady_clock::time_point now) {
    deadline += std::chrono::milliseconds(10);
    // A thread that is a little late catches up by running ticks without sleeping; one more than
    // 50 ms behind drops the missed ticks instead of running them in a burst. From a deadline of
    // 100 ms, a now of 120 gives 110 and a now of 161 gives 161.
    if (now > deadline + std::chrono::milliseconds(50)) deadline = now;
    return deadline;
}

namespace {

void virtual_clock_main(std::shared_ptr<std::atomic<bool>> stop, std::unique_ptr<VirtualAudioIo> io,
                        CaptureWriter writer, PlaybackState playback) {
    base::name_this_thread("oru-audio-virtual");
    // One tick at 48 kHz: 480 mono samples in, 480 stereo frames out.
    std::array<float, 480> input{};
    std::array<float, 960> output{};
    auto deadline = std::chrono::steady_clock::now();
    while (!stop->load()) {
        io->fill_input(input);
        push_capture_samples(writer, input);
        playback_body_f32(playback, output, 2);
        io->take_output(output);
        const auto now = std::chrono::steady_clock::now();
        deadline = next_virtual_deadline(deadline, now);
        if (now < deadline) std::this_thread::sleep_until(deadline);
    }
}

}  // namespace

[[nodiscard]] std::expected<std::unique_ptr<AudioEngine>, VoiceError> spawn_virtual_clock(
    ProcessingConfig processing, std::unique_ptr<VirtualAudioIo> io, MediaEventSender events) {
    EngineConfig config;
    config.processing = processing;
    auto engine = spawn_engine_thread(std::move(config), std::move(events));
    if (!engine) return engine;
    AudioEngine& e = **engine;
    e.shared()->capture_latency_ms.store(0.0F);
    e.shared()->playback_latency_ms.store(0.0F);
    CaptureWriter writer = new_capture_ring(e.context(), 48000);
    PlaybackState playback;
    playback.mixer = make_output_mixer(e.context(), 2);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        EngineBackendAccess::virtual_clock(e) =
            std::thread(virtual_clock_main, stop, std::move(io), std::move(writer), std::move(playback));
    } catch (const std::system_error& err) {
        return std::unexpected(VoiceError::voice(fmt::format("virtual clock thread: {}", err.what())));
    }
    EngineBackendAccess::virtual_stop(e) = stop;
    return engine;
}

}  // namespace oru::media_engine::audio

#pragma once

// A stand-in for the WebRTC runtime: processing modules that record what they were
// given (and can be told to fail), and an audio device whose remote mix is scripted.

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "oru/webrtc_binding/runtime.hpp"

namespace oru::test {

struct ModuleLog {
    std::mutex mutex;
    std::vector<std::vector<bool>> created;  // the four switches of each module made
    int reverse_blocks = 0;
    int capture_blocks = 0;
    std::vector<int> delays;
};

inline ModuleLog& module_log() {
    static ModuleLog log;
    return log;
}

// Adds `offset` to every sample of a processed block (so a round trip is visible),
// or fails every call when `fail` is set.
class FakeModule final : public webrtc_binding::AudioProcessingModule {
public:
    FakeModule(std::int16_t offset, bool fail) : offset_(offset), fail_(fail) {}
    [[nodiscard]] std::expected<void, std::string> set_stream_delay_ms(std::int32_t d) override {
        std::lock_guard lock(module_log().mutex);
        module_log().delays.push_back(d);
        if (fail_) return std::unexpected(std::string("delay refused"));
        return {};
    }
    [[nodiscard]] std::expected<void, std::string> process_stream(std::int16_t* s, std::size_t n, std::uint32_t,
                                                                  std::uint32_t) override {
        {
            std::lock_guard lock(module_log().mutex);
            ++module_log().capture_blocks;
        }
        if (fail_) {
            for (std::size_t i = 0; i < n; ++i) s[i] = 1234;  // garbage that must not be used
            return std::unexpected(std::string("refused"));
        }
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(s[i] + offset_);
        return {};
    }
    [[nodiscard]] std::expected<void, std::string> process_reverse_stream(std::int16_t*, std::size_t, std::uint32_t,
                                                                          std::uint32_t) override {
        std::lock_guard lock(module_log().mutex);
        ++module_log().reverse_blocks;
        return {};
    }

private:
    std::int16_t offset_;
    bool fail_;
};

class FakeAudioDevice final : public webrtc_binding::AudioDevice {
public:
    void set_external_playout(bool on) override { external = on; }
    bool pull_playout_audio(std::int16_t* samples, std::size_t count, std::uint32_t, std::uint32_t) override {
        ++pulls;
        std::lock_guard lock(mutex);
        if (blocks.empty()) {
            const int amplitude = tone_amplitude.load();
            if (amplitude == 0) {
                std::memset(samples, 0, count * 2);
                return false;
            }
            // An endless 440 Hz tone on both channels.
            for (std::size_t i = 0; i + 1 < count; i += 2) {
                const double v =
                    amplitude * std::sin(2 * 3.141592653589793 * 440.0 * static_cast<double>(phase++) / 48000.0);
                samples[i] = samples[i + 1] = static_cast<std::int16_t>(v);
            }
            return true;
        }
        std::memcpy(samples, blocks.front().data(), count * 2);
        blocks.pop_front();
        return true;
    }
    std::atomic<bool> external{false};
    std::atomic<int> tone_amplitude{0};
    long phase = 0;
    std::atomic<int> pulls{0};
    std::mutex mutex;
    std::deque<std::vector<std::int16_t>> blocks;
};

class FakeRuntime final : public webrtc_binding::Runtime {
public:
    std::shared_ptr<webrtc_binding::AudioDevice> audio_device() override { return device; }
    std::unique_ptr<webrtc_binding::AudioProcessingModule> new_audio_processing(bool ec, bool gc, bool hpf,
                                                                                bool ns) override {
        std::lock_guard lock(module_log().mutex);
        module_log().created.push_back({ec, gc, hpf, ns});
        return std::make_unique<FakeModule>(0, false);
    }
    bool has_zero_playout_delay() const override { return zero_delay; }
    std::shared_ptr<FakeAudioDevice> device = std::make_shared<FakeAudioDevice>();
    bool zero_delay = false;
};

// Installs a fresh fake runtime for the process; returns the instance tests keep.
inline std::shared_ptr<FakeRuntime> install_fake_runtime() {
    static std::shared_ptr<FakeRuntime> keep;
    keep = std::make_shared<FakeRuntime>();
    webrtc_binding::Runtime::install_factory([](bool zero) {
        keep->zero_delay = zero;
        return std::static_pointer_cast<webrtc_binding::Runtime>(keep);
    });
    return keep;
}

}  // namespace oru::test

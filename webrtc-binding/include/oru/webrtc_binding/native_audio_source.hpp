#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace oru::webrtc_binding {

// Whatever listens to a local audio source (the library's send streams, a test).
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void on_data(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                         std::uint32_t frames) = 0;
};

struct AudioSourceOptions {
    bool echo_cancellation = false;
    bool noise_suppression = false;
    bool auto_gain_control = false;
};

// A local audio source: the microphone's or a screen share's sound track. With a
// queue size of 0 every block goes at once, on the calling thread, to every sink;
// with a queue the blocks are buffered and drained every 10 ms by the runtime.
class NativeAudioSource : public std::enable_shared_from_this<NativeAudioSource> {
public:
    using Completion = void (*)(void* context);

    NativeAudioSource(AudioSourceOptions options, std::uint32_t sample_rate, std::uint32_t channels,
                      std::uint32_t queue_size_ms);

    static std::shared_ptr<NativeAudioSource> create(AudioSourceOptions options, std::uint32_t sample_rate,
                                                     std::uint32_t channels, std::uint32_t queue_size_ms) {
        return std::make_shared<NativeAudioSource>(options, sample_rate, channels, queue_size_ms);
    }

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint32_t num_channels() const { return channels_; }
    std::uint32_t queue_size_ms() const { return queue_size_ms_; }
    // sample rate × channels × queue_size_ms / 1000
    std::size_t queue_size_samples() const;
    const AudioSourceOptions& options() const { return options_; }

    // Offers one block; true when it was taken (see the class comment). With a queue
    // the completion runs at once when the queue is below its threshold, else once
    // the queue has drained; a block that does not fit, or arrives while an earlier
    // completion is pending, is refused and nothing is stored.
    bool capture_frame(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                       std::uint32_t channels, std::uint32_t samples_per_channel, void* context, Completion completion);

    // Takes up to one 10 ms frame out of the queue for the sinks; the runtime calls it.
    void drain_queue_once();

    void add_sink(std::shared_ptr<AudioSink> sink);
    void remove_sink(const AudioSink* sink);

private:
    AudioSourceOptions options_;
    std::uint32_t sample_rate_;
    std::uint32_t channels_;
    std::uint32_t queue_size_ms_;

    std::mutex mutex_;
    std::vector<std::shared_ptr<AudioSink>> sinks_;
    std::vector<std::int16_t> queue_;
    void* pending_context_ = nullptr;
    Completion pending_completion_ = nullptr;
};

}  // namespace oru::webrtc_binding

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/base/clock.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"

namespace oru::webrtc_binding {

// Whatever listens to a local audio source (the library's send streams, a test).
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void on_data(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                         std::uint32_t frames) = 0;
    // The format the sink wants its blocks in; the bridge remixes and resamples blocks
    // of another format before on_data. 0: as the engine delivers them.
    virtual std::uint32_t wanted_sample_rate() const { return 0; }
    virtual std::uint32_t wanted_channels() const { return 0; }
};

// One block of interleaved 16-bit samples.
struct AudioFrame {
    std::vector<std::int16_t> data;
    std::uint32_t sample_rate = 0;
    std::uint32_t num_channels = 0;
    std::uint32_t samples_per_channel = 0;
};

struct AudioSourceOptions {
    bool echo_cancellation = false;
    bool noise_suppression = false;
    bool auto_gain_control = false;
};

// A local audio source: the microphone's or a screen share's sound track. With a
// queue size of 0 every block must be 10 ms long and goes at once, on the calling
// thread, to every sink; with a queue, blocks of any length are queued (up to twice the
// queue size) and a thread of the source's own takes 10 ms out of the queue every 10 ms,
// from the source's making to its end, whether or not a track or sink listens. The
// drain keeps the time of the clock it is given (the system's steady clock unless a test
// gives one it sets).
class NativeAudioSource : public std::enable_shared_from_this<NativeAudioSource> {
public:
    using Completion = void (*)(void* context);

    // The queue size must be a multiple of 10 ms (anything else is a fatal error).
    NativeAudioSource(AudioSourceOptions options, std::uint32_t sample_rate, std::uint32_t channels,
                      std::uint32_t queue_size_ms, std::shared_ptr<const base::Clock> clock = base::system_clock());

    static std::shared_ptr<NativeAudioSource> create(AudioSourceOptions options, std::uint32_t sample_rate,
                                                     std::uint32_t channels, std::uint32_t queue_size_ms,
                                                     std::shared_ptr<const base::Clock> clock = base::system_clock()) {
        return std::make_shared<NativeAudioSource>(options, sample_rate, channels, queue_size_ms, std::move(clock));
    }
    // Stops the drain; a caller still waiting for a chunk then fails.
    ~NativeAudioSource();
    NativeAudioSource(const NativeAudioSource&) = delete;
    NativeAudioSource& operator=(const NativeAudioSource&) = delete;

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint32_t num_channels() const { return channels_; }
    std::uint32_t queue_size_ms() const { return queue_size_ms_; }
    // sample rate × channels × queue_size_ms / 1000: the chunk one capture_frame call
    // hands over at a time, cut to the queue's own size where that is smaller.
    std::size_t queue_size_samples() const;
    // The queue's own size and mark: whole 10 ms blocks, (queue_size_ms / 10) × the samples
    // of one block. Below the chunk size where a 10 ms block is not a whole number of
    // samples (22050 Hz, 20 ms: 440 against 441).
    std::size_t queue_limit_samples() const;
    const AudioSourceOptions& options() const { return options_; }

    // Sends one block of the source's rate and channel count. Direct: exactly 10 ms,
    // handed over at once. Queued: cut into chunks of the queue size, each waiting for
    // room before the next. Failures are InvalidState errors; the source stays usable.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RtcError>> capture_frame(AudioFrame frame);

    // Offers one block as the engine side takes it; true when it was taken. With a queue
    // the completion runs at once when the queue holds at most the queue size after the
    // block, else once the drain has brought it down to that; a block that does not fit
    // (twice the queue size), or arrives while an earlier completion is pending, is
    // refused and nothing is stored.
    bool capture_frame(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                       std::uint32_t channels, std::uint32_t samples_per_channel, void* context, Completion completion);

    void add_sink(std::shared_ptr<AudioSink> sink);
    void remove_sink(const AudioSink* sink);

private:
    // Hands the sinks the oldest 10 ms of the queue, or 10 ms of silence when less is
    // queued.
    void drain_queue_once();
    void run_drain(std::stop_token stop);

    AudioSourceOptions options_;
    std::uint32_t sample_rate_;
    std::uint32_t channels_;
    std::uint32_t queue_size_ms_;

    std::mutex mutex_;
    std::vector<std::shared_ptr<AudioSink>> sinks_;
    std::vector<std::int16_t> queue_;
    std::vector<std::int16_t> silence_;
    void* pending_context_ = nullptr;
    Completion pending_completion_ = nullptr;

    // The drain's pacing; the thread is last so that it stops before anything it uses goes.
    std::shared_ptr<const base::Clock> clock_;
    std::mutex drain_mutex_;
    std::condition_variable_any drain_wake_;
    std::jthread drain_;
};

}  // namespace oru::webrtc_binding

#include "oru/webrtc_binding/native_audio_source.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "oru/base/oneshot.hpp"
#include "oru/base/thread_name.hpp"

namespace oru::webrtc_binding {

NativeAudioSource::NativeAudioSource(AudioSourceOptions options, std::uint32_t sample_rate, std::uint32_t channels,
                                     std::uint32_t queue_size_ms, std::shared_ptr<const base::Clock> clock)
    : options_(options),
      sample_rate_(sample_rate),
      channels_(channels),
      queue_size_ms_(queue_size_ms),
      clock_(std::move(clock)) {
    if (queue_size_ms % 10 != 0) fatal_internal_error("queue_size_ms must be a multiple of 10");
    constexpr auto max = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (sample_rate > max || channels > max || queue_size_ms > max)
        fatal_internal_error("audio source parameters out of range");
    if (queue_size_ms == 0) return;
    silence_.assign(static_cast<std::size_t>(sample_rate / 100) * channels, 0);
    queue_.reserve(2 * queue_limit_samples());
    drain_ = std::jthread([this](std::stop_token stop) { run_drain(std::move(stop)); });
}

void NativeAudioSource::run_drain(std::stop_token stop) {
    base::name_this_thread("AudioSourceCapture");
    // Paced on fixed 10 ms deadlines, not 10 ms after each run: a late run shortens the
    // next wait (never below none), so the queue drains at the audio's own rate. The wait
    // is measured on the source's clock, rechecked after each wake, so that a clock a test
    // moves by hand paces the drain as the steady clock does.
    auto next = clock_->now();
    std::unique_lock lock(drain_mutex_);
    while (!stop.stop_requested()) {
        lock.unlock();
        drain_queue_once();
        lock.lock();
        next += std::chrono::milliseconds(10);
        for (auto now = clock_->now(); now < next && !stop.stop_requested(); now = clock_->now())
            (void)drain_wake_.wait_for(lock, stop, next - now, [] { return false; });
    }
}

namespace {

RtcError invalid_state(std::string message) { return RtcError{RtcErrorKind::InvalidState, std::move(message)}; }

// The context of one queued chunk: the completion wakes its waiting caller.
using ChunkSender = base::OneshotSender<bool>;
void chunk_taken(void* context) {
    std::unique_ptr<ChunkSender> sender(static_cast<ChunkSender*>(context));
    // A caller that stopped waiting is gone: nothing to tell.
    (void)std::move(*sender).send(true);
}

}  // namespace

NativeAudioSource::~NativeAudioSource() {
    // The drain first: once it has stopped, nothing completes the pending chunk.
    drain_.request_stop();
    if (drain_.joinable()) drain_.join();
    // A pending completion is not called, but a chunk of this source's own frees its
    // context: its caller, if it still waits, hears that the chunk will never be taken.
    if (pending_completion_ == &chunk_taken) delete static_cast<ChunkSender*>(pending_context_);
}

boost::asio::awaitable<std::expected<void, RtcError>> NativeAudioSource::capture_frame(AudioFrame frame) {
    if (frame.sample_rate != sample_rate_ || frame.num_channels != channels_)
        co_return std::unexpected(invalid_state("sample_rate and num_channels don't match"));
    if (channels_ == 0 || frame.data.size() % channels_ != 0)
        co_return std::unexpected(invalid_state("frame.data length not divisible by channel count"));
    const auto size = frame.data.size();
    if (queue_size_ms_ == 0) {
        const std::size_t expected = sample_rate_ / 100;
        const std::size_t frames = size / channels_;
        if (frames != expected) {
            co_return std::unexpected(invalid_state(
                fmt::format("direct capture requires 10ms frames: got {} frames, expected {}", frames, expected)));
        }
        if (!capture_frame(frame.data.data(), size, sample_rate_, channels_, static_cast<std::uint32_t>(frames),
                           nullptr, nullptr)) {
            co_return std::unexpected(invalid_state("failed to capture frame without buffering"));
        }
        co_return std::expected<void, RtcError>{};
    }
    // No longer than the queue's own size: where a 10 ms block is not a whole number of
    // samples (22050 or 11025 Hz) the chunk can be longer than the queue's mark, the queue
    // creeps up by the difference per chunk, and after a few seconds a chunk no longer fits.
    const std::size_t chunk_size = std::min(queue_size_samples(), queue_limit_samples());
    // Below 100 Hz a 10 ms block holds no sample and the queue takes none; an empty
    // frame still completes at once, as it does at every other rate.
    if (chunk_size == 0 && size > 0) co_return std::unexpected(invalid_state("failed to capture frame"));
    // The source may end while a chunk waits: past the first chunk it is reached only
    // through a hold taken for each hand-over, and a chunk it dropped unanswered ends the
    // call. (A source no shared handle owns is its owner's to keep alive.)
    const auto weak = weak_from_this();
    const bool shared = !weak.expired();
    const auto rate = sample_rate_;
    const auto channels = channels_;
    for (std::size_t at = 0; at < size;) {
        const std::size_t chunk = std::min(size - at, chunk_size);
        auto self = weak.lock();
        if (shared && !self) co_return std::unexpected(invalid_state("failed to capture frame"));
        auto [sender, receiver] = base::make_oneshot<bool>();
        auto context = std::make_unique<ChunkSender>(std::move(sender));
        if (!capture_frame(frame.data.data() + at, chunk, rate, channels, static_cast<std::uint32_t>(chunk / channels),
                           context.get(), &chunk_taken)) {
            co_return std::unexpected(invalid_state("failed to capture frame"));
        }
        (void)context.release();  // the completion owns it now
        self.reset();
        if (!(co_await receiver.receive()).has_value())
            co_return std::unexpected(invalid_state("failed to capture frame"));
        at += chunk;
    }
    co_return std::expected<void, RtcError>{};
}

std::size_t NativeAudioSource::queue_size_samples() const {
    return static_cast<std::size_t>(sample_rate_) * channels_ * queue_size_ms_ / 1000;
}

std::size_t NativeAudioSource::queue_limit_samples() const {
    return static_cast<std::size_t>(queue_size_ms_ / 10) * (sample_rate_ / 100) * channels_;
}

bool NativeAudioSource::capture_frame(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                                      std::uint32_t channels, std::uint32_t samples_per_channel, void* context,
                                      Completion completion) {
    std::lock_guard lock(mutex_);
    if (queue_size_ms_ == 0) {
        for (auto& sink : sinks_) sink->on_data(samples, sample_rate, channels, samples_per_channel);
        return true;
    }
    const std::size_t threshold = queue_limit_samples();
    if (pending_completion_ != nullptr || queue_.size() + count > 2 * threshold) return false;
    queue_.insert(queue_.end(), samples, samples + count);
    // Up to the queue size the caller may go on at once; above it waits for the drain.
    if (queue_.size() <= threshold) {
        if (completion != nullptr) completion(context);
    } else {
        pending_context_ = context;
        pending_completion_ = completion;
    }
    return true;
}

void NativeAudioSource::drain_queue_once() {
    Completion completion = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(mutex_);
        const std::size_t frame = silence_.size();
        if (frame == 0) return;
        if (queue_.size() < frame) {
            // Less than 10 ms waiting: the engine hears silence and the rest waits.
            for (auto& sink : sinks_) sink->on_data(silence_.data(), sample_rate_, channels_, sample_rate_ / 100);
            return;
        }
        for (auto& sink : sinks_) sink->on_data(queue_.data(), sample_rate_, channels_, sample_rate_ / 100);
        // Taken also when nobody listens: the queue runs at the audio's pace regardless.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(frame));
        if (pending_completion_ != nullptr && queue_.size() <= queue_limit_samples()) {
            completion = std::exchange(pending_completion_, nullptr);
            context = std::exchange(pending_context_, nullptr);
        }
    }
    if (completion != nullptr) completion(context);
}

void NativeAudioSource::add_sink(std::shared_ptr<AudioSink> sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void NativeAudioSource::remove_sink(const AudioSink* sink) {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [&](const auto& s) { return s.get() == sink; });
}

}  // namespace oru::webrtc_binding

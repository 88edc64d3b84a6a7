#pragma once

// Pull streams over a track: the engine pushes audio blocks or video frames into a
// sink on its own threads, a task of the program takes them out in arrival order.
// A reader that falls behind loses the oldest entries, never the engine's time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/base/notify.hpp"
#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/native_audio_source.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"
#include "oru/webrtc_binding/video.hpp"

namespace oru::webrtc_binding {

namespace detail {

// Whether the overflow warning is written for the n-th drop: the first and every
// hundredth.
constexpr bool overflow_warning_due(std::uint64_t dropped) { return dropped == 1 || dropped % 100 == 0; }

// The queue between one producer on an engine thread and one reader task. A capacity
// of 0 is unbounded; otherwise a full queue drops its oldest entry to take the new one.
// The warning, with the drop count, goes to `log_target` as "<what> queue overflow;
// dropped N queued frames" on the drops overflow_warning_due picks.
template <typename T>
class PullQueue {
public:
    PullQueue(std::size_t capacity, std::string_view log_target, std::string_view what)
        : capacity_(capacity), log_target_(log_target), what_(what) {}

    void push(T item) {
        if (closed_.load()) return;
        std::optional<std::uint64_t> warn;
        {
            std::lock_guard lock(mutex_);
            if (capacity_ != 0 && items_.size() >= capacity_) {
                items_.pop_front();
                const auto n = dropped_.fetch_add(1) + 1;
                if (overflow_warning_due(n)) warn = n;
            }
            items_.push_back(std::move(item));
        }
        if (warn) warn_overflow(*warn);
        wake_.notify_one();
    }

    // The next entry of the queue in arrival order; none once closed (entries left
    // then are gone). The reader holds the queue while it waits.
    static boost::asio::awaitable<std::optional<T>> next(std::shared_ptr<PullQueue> self) {
        for (;;) {
            if (auto item = self->take()) co_return item;
            if (self->closed_.load()) co_return std::nullopt;
            co_await self->wake_.notified();
        }
    }

    // Stops taking entries, wakes the reader and discards what is queued (not counted).
    void close() {
        closed_.store(true);
        {
            std::lock_guard lock(mutex_);
            items_.clear();
        }
        wake_.notify_one();
    }

    std::uint64_t dropped() const { return dropped_.load(); }
    bool closed() const { return closed_.load(); }

private:
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        if (items_.empty() || closed_.load()) return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    void warn_overflow(std::uint64_t dropped) const;

    const std::size_t capacity_;
    const std::string_view log_target_;
    const std::string_view what_;
    std::mutex mutex_;
    std::deque<T> items_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> closed_{false};
    base::Notify wake_;
};

void warn_queue_overflow(std::string_view target, std::string_view what, std::uint64_t dropped);

template <typename T>
void PullQueue<T>::warn_overflow(std::uint64_t dropped) const {
    warn_queue_overflow(log_target_, what_, dropped);
}

}  // namespace detail

// The audio of one track as blocks at the reader's sample rate and channel count
// (the bridge converts blocks of another format). At most 10 blocks (100 ms) wait;
// older ones are dropped. Dropping the stream closes it.
class NativeAudioStream {
public:
    static constexpr std::size_t kQueueFrames = 10;

    NativeAudioStream(MediaStreamTrack track, std::uint32_t sample_rate, std::uint32_t num_channels);
    ~NativeAudioStream();
    NativeAudioStream(const NativeAudioStream&) = delete;
    NativeAudioStream& operator=(const NativeAudioStream&) = delete;

    // The next block in arrival order, or none once the stream is closed.
    [[nodiscard]] boost::asio::awaitable<std::optional<AudioFrame>> next_frame();
    // Detaches from the track, wakes a waiting reader, discards what is queued.
    void close();
    std::uint64_t dropped() const;

private:
    class Sink;
    MediaStreamTrack track_;
    std::shared_ptr<detail::PullQueue<AudioFrame>> queue_;
    std::shared_ptr<Sink> sink_;
    bool attached_ = true;
};

// The frames of one video track. The queue holds `queue_size_frames` frames (none or
// 1: a single slot that keeps the newest; 0: unbounded; n: the newest n).
class NativeVideoStream {
public:
    NativeVideoStream(MediaStreamTrack track, std::optional<std::size_t> queue_size_frames);
    ~NativeVideoStream();
    NativeVideoStream(const NativeVideoStream&) = delete;
    NativeVideoStream& operator=(const NativeVideoStream&) = delete;

    [[nodiscard]] boost::asio::awaitable<std::optional<VideoFrame>> next();
    void close();
    std::uint64_t dropped() const;

    // The trailer handler of the track's receiver: each decoded frame takes its trailer
    // metadata out of it by RTP timestamp and reports that it was decoded. None removes it.
    // A stream starts with the handler the track holds, if any.
    void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler);

private:
    class Sink;
    MediaStreamTrack track_;
    std::shared_ptr<detail::PullQueue<VideoFrame>> queue_;
    std::shared_ptr<Sink> sink_;
    bool attached_ = true;
};

}  // namespace oru::webrtc_binding

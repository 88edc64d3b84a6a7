/*
 * Turns the engine's push callbacks into streams that a coroutine pulls frames from. Each stream
 * owns a sink registered on its track and shares a PullQueue with it: the engine calls the sink,
 * the sink pushes, and the reader awaits the next frame. Because the sink holds the queue by
 * shared pointer, the queue lives as long as either side needs it. Closing detaches the sink first
 * and closes the queue second.
 */
#include "oru/webrtc_binding/streams.hpp"

#include "oru/base/log.hpp"

namespace oru::webrtc_binding {

namespace detail {

void warn_queue_overflow(std::string_view target, std::string_view what, std::uint64_t dropped) {
    base::logger(target)->warn("{} queue overflow; dropped {} queued frames", what, dropped);
}

}  // namespace detail

// ---- Audio -----------------------------------------------------------------------------

class NativeAudioStream::Sink final : public AudioSink {
public:
    Sink(std::shared_ptr<detail::PullQueue<AudioFrame>> queue, std::uint32_t sample_rate, std::uint32_t channels)
        : queue_(std::move(queue)), sample_rate_(sample_rate), channels_(channels) {}

    // Copies the samples into a frame of its own, which can then wait in the queue after the
    // callback has returned. The frame count is per channel: 480 frames in 2 channels are 960
    // samples.
    void on_data(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                 std::uint32_t frames) override {
        // Spares the copy when no reader is left to take the frame.
        if (queue_->closed()) return;
        AudioFrame frame;
        frame.data.assign(samples, samples + static_cast<std::size_t>(frames) * channels);
        frame.sample_rate = sample_rate;
        frame.num_channels = channels;
        frame.samples_per_channel = frames;
        queue_->push(std::move(frame));
    }
    std::uint32_t wanted_sample_rate() const override { return sample_rate_; }
    std::uint32_t wanted_channels() const override { return channels_; }

private:
    std::shared_ptr<detail::PullQueue<AudioFrame>> queue_;
    std::uint32_t sample_rate_;
    std::uint32_t channels_;
};

// The sink is built from queue_, so queue_ has to be initialised first, which is decided by the
// order of the members in the class. Registering comes last, when both exist, because frames may
// arrive from then on.
NativeAudioStream::NativeAudioStream(MediaStreamTrack track, std::uint32_t sample_rate, std::uint32_t num_channels)
    : track_(std::move(track)),
      queue_(std::make_shared<detail::PullQueue<AudioFrame>>(kQueueFrames, "webrtc_binding::audio_stream",
                                                             "native audio stream")),
      sink_(std::make_shared<Sink>(queue_, sample_rate, num_channels)) {
    track_.add_audio_sink(sink_);
}

NativeAudioStream::~NativeAudioStream() { close(); }

boost::asio::awaitable<std::optional<AudioFrame>> NativeAudioStream::next_frame() {
    return decltype(queue_)::element_type::next(queue_);
}

// May be called repeatedly, and the destructor calls it again: attached_ makes the detach happen
// once.
void NativeAudioStream::close() {
    if (attached_) {
        // Once this returns the engine calls the sink no more.
        track_.remove_audio_sink(sink_.get());
        attached_ = false;
    }
    queue_->close();
}

std::uint64_t NativeAudioStream::dropped() const { return queue_->dropped(); }

// ---- Video -----------------------------------------------------------------------------

class NativeVideoStream::Sink final : public bridge::VideoSink {
public:
    explicit Sink(std::shared_ptr<detail::PullQueue<VideoFrame>> queue) : queue_(std::move(queue)) {}
    // The buffer is shared, not copied: the queue holds the decoded picture itself.
    void on_frame(const VideoFrame& frame) override {
        std::shared_ptr<PacketTrailerHandler> trailer;
        {
            // The lock covers just the copy of the pointer. The lookup and the notification run
            // without it, so they do not hold up set_trailer, and the copy keeps the handler alive
            // if it is replaced meanwhile.
            std::lock_guard lock(mutex_);
            trailer = trailer_;
        }
        if (!trailer) {
            queue_->push(frame);
            return;
        }
        VideoFrame out = frame;
        if (auto metadata = trailer->lookup_frame_metadata(frame.rtp_timestamp)) {
            FrameMetadata m;
            // In the handler's answer 0 or an empty value means that nothing was sent, so those
            // fields stay unset in the frame.
            if (metadata->user_timestamp != 0) m.user_timestamp = metadata->user_timestamp;
            if (metadata->frame_id != 0) m.frame_id = metadata->frame_id;
            if (!metadata->user_data.empty()) m.user_data = metadata->user_data;
            trailer->notify_subscribe_timing(2, metadata->user_timestamp, metadata->frame_id);
            out.frame_metadata = std::move(m);
        }
        queue_->push(std::move(out));
    }
    void set_trailer(std::shared_ptr<PacketTrailerHandler> handler) {
        // Declared before the lock so that it is destroyed after the unlock: if this was the last
        // reference, the old handler's destructor runs without the mutex held.
        std::shared_ptr<PacketTrailerHandler> old;
        std::lock_guard lock(mutex_);
        old = std::exchange(trailer_, std::move(handler));
    }

private:
    std::shared_ptr<detail::PullQueue<VideoFrame>> queue_;
    std::mutex mutex_;
    std::shared_ptr<PacketTrailerHandler> trailer_;
};

namespace {

// Without a size the stream keeps a single frame, so a slow reader gets a recent picture and not a
// backlog.
std::size_t video_capacity(std::optional<std::size_t> queue_size_frames) {
    if (!queue_size_frames) return 1;
    return *queue_size_frames;  // 0 unbounded, 1 a single slot, n the newest n
}

}  // namespace

// The trailer handler is set before the sink is registered; in the other order the first frames
// could pass without their metadata.
NativeVideoStream::NativeVideoStream(MediaStreamTrack track, std::optional<std::size_t> queue_size_frames)
    : track_(std::move(track)),
      queue_(std::make_shared<detail::PullQueue<VideoFrame>>(video_capacity(queue_size_frames),
                                                             "webrtc_binding::video_stream", "native video stream")),
      sink_(std::make_shared<Sink>(queue_)) {
    // A received track's frames carry what their trailers said.
    sink_->set_trailer(track_.packet_trailer_handler());
    track_.add_video_sink(sink_);
}

NativeVideoStream::~NativeVideoStream() { close(); }

boost::asio::awaitable<std::optional<VideoFrame>> NativeVideoStream::next() {
    return decltype(queue_)::element_type::next(queue_);
}

void NativeVideoStream::close() {
    if (attached_) {
        track_.remove_video_sink(sink_.get());
        attached_ = false;
    }
    queue_->close();
}

std::uint64_t NativeVideoStream::dropped() const { return queue_->dropped(); }

// Replaces the handler taken from the track, for the frames that arrive from now on. A null
// handler turns the metadata lookup off.
void NativeVideoStream::set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) {
    sink_->set_trailer(std::move(handler));
}

}  // namespace oru::webrtc_binding

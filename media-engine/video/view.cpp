// Views, their wake-ups, the remote stream's feed and the frame pacer.

#include "oru/media_engine/video/view.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace oru::media_engine::video {
namespace {

namespace wb = webrtc_binding;

// Decoded pictures of a remote track into a view, on the engine's thread.
struct ViewSink final : wb::bridge::VideoSink {
    ViewSink(std::shared_ptr<VideoView> view, std::function<void()> first_frame)
        : view(std::move(view)), first_frame(std::move(first_frame)) {}
    void on_frame(const wb::VideoFrame& frame) override {
        // A frame that gives no I420 picture is skipped before the callback is touched, so
        // first_frame stays armed for the next one.
        auto picture = frame.i420();
        if (!picture) return;
        view->push(ViewFrame{std::move(picture), frame.timestamp_us, Clock::now()});
        // Taken out under the lock but called after it is released, so the callback never runs
        // with first_frame_mutex held. The exchange leaves null behind, so later frames find
        // nothing to call.
        std::function<void()> told;
        {
            std::lock_guard lock(first_frame_mutex);
            told = std::exchange(first_frame, nullptr);
        }
        // Once, after the first picture; what it holds goes with it.
        if (told) told();
    }
    std::shared_ptr<VideoView> view;
    std::mutex first_frame_mutex;
    std::function<void()> first_frame;
};

}  // namespace

// The flag outlasts the call: a signal sent while nobody waits makes the next wait() return at
// once, and several before that wait count as one.
void ViewWake::signal() {
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    cv_.notify_all();
}

// True when a signal was pending or came in time. Returning clears the flag, so one signal
// satisfies a single waiter; a timeout of zero or less only polls.
bool ViewWake::wait(std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_ && timeout.count() > 0) cv_.wait_for(lock, timeout, [&] { return ready_; });
    return std::exchange(ready_, false);
}

// The oldest frames give way once kCapacity is exceeded. The queue lock is released before the
// sink lock is taken, so the two are never held together here.
void VideoView::push(ViewFrame frame) {
    {
        std::lock_guard lock(queue_mutex_);
        frames_.push_back(std::move(frame));
        while (frames_.size() > kCapacity) {
            frames_.pop_front();
            ++dropped_;
        }
        ++pushed_;
        frame_arrived_.notify_one();
    }
    std::lock_guard lock(sink_mutex_);
    if (sink_) sink_->signal();
}

// Empties the whole queue, oldest first; the result is empty when nothing arrived within the wait.
std::vector<ViewFrame> VideoView::take(std::chrono::microseconds wait) {
    std::unique_lock lock(queue_mutex_);
    if (frames_.empty() && wait.count() > 0) frame_arrived_.wait_for(lock, wait, [&] { return !frames_.empty(); });
    std::vector<ViewFrame> out(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
    frames_.clear();
    return out;
}

void VideoView::set_sink(std::shared_ptr<ViewWake> wake) {
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(wake);
}

StreamVideoFeed::StreamVideoFeed(wb::MediaStreamTrack track, std::shared_ptr<VideoView> view,
                                 std::function<void()> first_frame)
    : track_(std::move(track)),
      track_id_(track_.id()),
      view_(std::move(view)),
      sink_(std::make_shared<ViewSink>(view_, std::move(first_frame))) {
    track_.add_video_sink(sink_);
}

// Detaches while sink_ is still alive, as members are destroyed only after this body.
StreamVideoFeed::~StreamVideoFeed() { track_.remove_video_sink(sink_.get()); }

std::unique_ptr<StreamVideoFeed> attach_stream_view(wb::MediaStreamTrack track) {
    return std::make_unique<StreamVideoFeed>(std::move(track), std::make_shared<VideoView>());
}

// Stream time mapped onto the local clock: with an offset of 5000, a margin of 2000 and a
// timestamp of 33000, the frame is due 40000 us after base_, but never before it arrived.
Clock::time_point FramePacer::due(const ViewFrame& frame) const {
    std::int64_t t = offset_us_ + jitter_margin_us_ + frame.timestamp_us;
    if (t < 1) t = 0;
    return std::max(base_ + std::chrono::microseconds(t), frame.arrival);
}

void FramePacer::push(ViewFrame frame) {
    if (last_timestamp_us_) {
        const auto d = static_cast<std::int64_t>(static_cast<std::uint64_t>(frame.timestamp_us) -
                                                 static_cast<std::uint64_t>(*last_timestamp_us_));
        // A repeated or backward timestamp, or a jump of over two seconds, starts the timing
        // afresh: old samples no longer compare with the new ones, and the waiting frames count as
        // dropped.
        if (d < 1 || d > 2000000) {
            samples_.clear();
            dropped_ += frames_.size();
            frames_.clear();
        }
    }
    last_timestamp_us_ = frame.timestamp_us;
    std::int64_t arrival_us = 0;
    // Nanoseconds of the clock divided by 1000 always fit the microseconds.
    if (frame.arrival > base_)
        arrival_us = std::chrono::duration_cast<std::chrono::microseconds>(frame.arrival - base_).count();
    samples_.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(arrival_us) -
                                                 static_cast<std::uint64_t>(frame.timestamp_us)));
    while (samples_.size() > 120) samples_.pop_front();
    sorted_.assign(samples_.begin(), samples_.end());
    std::sort(sorted_.begin(), sorted_.end());
    const auto n = sorted_.size();
    const auto min = sorted_.front();
    // The 90th percentile by index: 107 of 120 samples, 0 for a single one. The slowest tenth thus
    // does not widen the margin.
    const auto p = sorted_[(9 * n - 9) / 10];
    const auto spread = p - min;
    offset_us_ = min;
    jitter_margin_us_ = std::min<std::int64_t>(spread <= 2000 ? 2000 : spread, 34000);
    frames_.push_back(std::move(frame));
    while (frames_.size() > 4) {
        frames_.pop_front();
        ++dropped_;
    }
}

// Hands out the newest frame due by the deadline; with three due, the first two count as dropped.
std::optional<ViewFrame> FramePacer::take_due(Clock::time_point now, std::chrono::microseconds lookahead) {
    const auto deadline = now + lookahead;
    std::optional<ViewFrame> held;
    while (!frames_.empty() && due(frames_.front()) <= deadline) {
        if (held) ++dropped_;
        held = std::move(frames_.front());
        frames_.pop_front();
    }
    if (held) ++shown_;
    return held;
}

std::optional<Clock::time_point> FramePacer::next_due() const {
    if (frames_.empty()) return std::nullopt;
    return due(frames_.front());
}

}  // namespace oru::media_engine::video

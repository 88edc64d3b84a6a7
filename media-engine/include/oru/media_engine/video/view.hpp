#pragma once

// The hand-over of decoded pictures from a producer (a remote track, the camera, the
// share preview) to a render loop, and the pacer that puts them on screen at their
// own timestamps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/video.hpp"

namespace oru::media_engine::video {

using Clock = std::chrono::steady_clock;

struct ViewFrame {
    std::shared_ptr<webrtc_binding::I420Buffer> picture;
    std::int64_t timestamp_us = 0;
    Clock::time_point arrival;
};

// What one render loop waits on; every view it draws signals it.
class ViewWake {
public:
    void signal();
    // True when signalled since the last wait (waiting at most `timeout` for it).
    bool wait(std::chrono::microseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
};

// The newest few pictures of one video: a slow renderer skips pictures instead of
// holding more than four.
class VideoView {
public:
    static constexpr std::size_t kCapacity = 4;

    void push(ViewFrame frame);
    // Every queued frame, oldest first; waits up to `wait` for one when there is none.
    std::vector<ViewFrame> take(std::chrono::microseconds wait = std::chrono::microseconds(0));
    void set_sink(std::shared_ptr<ViewWake> wake);

    std::uint64_t pushed() const { return pushed_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    std::mutex queue_mutex_;
    std::condition_variable frame_arrived_;
    std::deque<ViewFrame> frames_;
    std::mutex sink_mutex_;
    std::shared_ptr<ViewWake> sink_;
    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

// A watched stream's remote video pumped into a view until the feed is released.
// `first_frame`, when given, runs once, right after the first picture reached the
// view (on the thread that delivered it), and is let go then.
class StreamVideoFeed {
public:
    StreamVideoFeed(webrtc_binding::MediaStreamTrack track, std::shared_ptr<VideoView> view,
                    std::function<void()> first_frame = {});
    ~StreamVideoFeed();
    StreamVideoFeed(const StreamVideoFeed&) = delete;
    StreamVideoFeed& operator=(const StreamVideoFeed&) = delete;

    const std::string& track_id() const { return track_id_; }
    const std::shared_ptr<VideoView>& view() const { return view_; }

private:
    webrtc_binding::MediaStreamTrack track_;
    std::string track_id_;
    std::shared_ptr<VideoView> view_;
    std::shared_ptr<webrtc_binding::bridge::VideoSink> sink_;
};

std::unique_ptr<StreamVideoFeed> attach_stream_view(webrtc_binding::MediaStreamTrack track);

// When each frame of one video goes on screen: the smallest delay between timestamps
// and arrivals over the last 120 frames sets the offset, their spread a jitter margin.
class FramePacer {
public:
    explicit FramePacer(Clock::time_point base = Clock::now()) : base_(base) {}

    void push(ViewFrame frame);
    // The newest frame due by now + lookahead; older due frames are dropped.
    std::optional<ViewFrame> take_due(Clock::time_point now,
                                      std::chrono::microseconds lookahead = std::chrono::milliseconds(8));
    std::optional<Clock::time_point> next_due() const;

    std::uint64_t shown() const { return shown_; }
    std::uint64_t dropped() const { return dropped_; }
    std::int64_t offset_us() const { return offset_us_; }
    std::int64_t jitter_margin_us() const { return jitter_margin_us_; }
    std::size_t queued() const { return frames_.size(); }
    std::size_t samples() const { return samples_.size(); }

private:
    Clock::time_point due(const ViewFrame& frame) const;

    Clock::time_point base_;
    std::optional<std::int64_t> last_timestamp_us_;
    std::deque<ViewFrame> frames_;
    std::deque<std::int64_t> samples_;
    std::vector<std::int64_t> sorted_;
    std::int64_t offset_us_ = 0;
    std::int64_t jitter_margin_us_ = 2000;
    std::uint64_t shown_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace oru::media_engine::video

#include <atomic>
#include <mutex>

#include "api/video/i420_buffer.h"
#include "libyuv/planar_functions.h"
#include "media/base/adapted_video_track_source.h"
#include "rtc_base/task_utils/repeating_task.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "video_sink.hpp"
#include "oru/webrtc_binding/handler_slot.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"
#include "video_track.hpp"

namespace oru::media_bridge {

namespace wb = webrtc_binding;

void VideoSinkAdapter::OnFrame(const webrtc::VideoFrame& frame) {
    auto i420 = frame.video_frame_buffer()->ToI420();
    if (!i420) return;
    auto picture = wb::I420Buffer::create(i420->width(), i420->height());
    if (!picture) return;
    libyuv::I420Copy(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(), i420->StrideV(),
                     picture->data(0), picture->stride(0), picture->data(1), picture->stride(1), picture->data(2),
                     picture->stride(2), i420->width(), i420->height());
    wb::VideoFrame out;
    out.buffer = std::move(picture);
    out.timestamp_us = frame.timestamp_us();
    out.rtp_timestamp = frame.timestamp();
    out.rotation = static_cast<std::int32_t>(frame.rotation());
    // The engine's thread: whatever the sink throws stops here.
    try {
        sink_->on_frame(out);
    } catch (...) {
        wb::report_handler_exception(std::current_exception());
    }
}

namespace {

// The engine's adapted source: frames pushed by the program are scaled and dropped
// by the engine's adaptation before they reach the encoder.
class EngineVideoSource : public rtc::AdaptedVideoTrackSource {
public:
    explicit EngineVideoSource(bool is_screencast) : rtc::AdaptedVideoTrackSource(4), screencast_(is_screencast) {}

    void push(const webrtc::VideoFrame& frame) {
        int adapted_width = 0, adapted_height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
        const int width = frame.width();
        const int height = frame.height();
        if (!AdaptFrame(width, height, frame.timestamp_us(), &adapted_width, &adapted_height, &crop_width, &crop_height,
                        &crop_x, &crop_y))
            return;
        if (adapted_width == width && adapted_height == height) {
            OnFrame(frame);
            return;
        }
        auto source = frame.video_frame_buffer()->ToI420();
        auto scaled = webrtc::I420Buffer::Create(adapted_width, adapted_height);
        scaled->CropAndScaleFrom(*source, crop_x, crop_y, crop_width, crop_height);
        OnFrame(webrtc::VideoFrame::Builder()
                    .set_video_frame_buffer(scaled)
                    .set_timestamp_us(frame.timestamp_us())
                    .set_rotation(frame.rotation())
                    .build());
    }

    bool is_screencast() const override { return screencast_; }
    absl::optional<bool> needs_denoising() const override { return false; }
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }

private:
    bool screencast_;
};

class BridgeVideoSource final : public wb::bridge::VideoTrackSource {
public:
    BridgeVideoSource(std::int32_t width, std::int32_t height, bool is_screencast, rtc::Thread* keep_alive_thread)
        : engine_(rtc::make_ref_counted<EngineVideoSource>(is_screencast)), width_(width), height_(height) {
        if (keep_alive_thread != nullptr && width > 0 && height > 0) start_keep_alive(keep_alive_thread);
    }

    void on_captured_frame(const wb::VideoFrame& frame) override {
        captured_->store(true);
        if (!frame.buffer) return;
        const auto& p = *frame.buffer;
        {
            std::lock_guard lock(mutex_);
            if (width_ == 0 || height_ == 0) {
                width_ = p.width();
                height_ = p.height();
            }
        }
        auto copy = webrtc::I420Buffer::Copy(p.width(), p.height(), p.data(0), p.stride(0), p.data(1), p.stride(1),
                                             p.data(2), p.stride(2));
        // The program's timestamps are its own; the engine's clock orders the frames.
        const auto capture_us = rtc::TimeMicros();
        register_metadata(frame, capture_us);
        engine_->push(webrtc::VideoFrame::Builder()
                          .set_video_frame_buffer(copy)
                          .set_timestamp_us(capture_us)
                          .set_rotation(static_cast<webrtc::VideoRotation>(frame.rotation))
                          .build());
    }

    std::pair<std::int32_t, std::int32_t> video_resolution() const override {
        std::lock_guard lock(mutex_);
        return {width_, height_};
    }

    rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> engine() const { return engine_; }

    void set_packet_trailer_handler(std::shared_ptr<wb::PacketTrailerHandler> handler) override {
        std::shared_ptr<wb::PacketTrailerHandler> old;
        std::lock_guard lock(mutex_);
        old = std::exchange(trailer_, std::move(handler));
    }

private:
    // The frame's values wait in the trailer handler for its encoded frames, found by the
    // capture time the encoder reports (whole milliseconds of the engine clock).
    void register_metadata(const wb::VideoFrame& frame, std::int64_t capture_us) {
        std::shared_ptr<wb::PacketTrailerHandler> trailer;
        {
            std::lock_guard lock(mutex_);
            trailer = trailer_;
        }
        if (!trailer || !frame.frame_metadata) return;
        const auto crossing = wb::to_crossing(frame.frame_metadata);
        trailer->register_frame_metadata(capture_us, {crossing.user_timestamp, crossing.frame_id, crossing.user_data});
        trailer->report_publish({0, rtc::TimeUTCMicros(), crossing.user_timestamp, crossing.frame_id});
    }

    // Until the program's first frame, ten black frames a second of the source's size
    // keep the track's sending side going (a receiver sees the track at once). The task
    // ends at the first real frame, or once the source is released.
    void start_keep_alive(rtc::Thread* thread) {
        auto black = webrtc::I420Buffer::Create(width_, height_);
        webrtc::I420Buffer::SetBlack(black.get());
        webrtc::RepeatingTaskHandle::Start(
            thread, [captured = std::weak_ptr<std::atomic<bool>>(captured_), engine = engine_, black] {
                const auto flag = captured.lock();
                if (!flag || flag->load()) return webrtc::TimeDelta::PlusInfinity();  // stops the task
                engine->push(webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(black)
                                 .set_timestamp_us(rtc::TimeMicros())
                                 .set_rotation(webrtc::kVideoRotation_0)
                                 .build());
                return webrtc::TimeDelta::Millis(100);
            });
    }

    rtc::scoped_refptr<EngineVideoSource> engine_;
    std::shared_ptr<std::atomic<bool>> captured_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex mutex_;
    std::shared_ptr<wb::PacketTrailerHandler> trailer_;
    std::int32_t width_;
    std::int32_t height_;
};

}  // namespace

std::shared_ptr<wb::bridge::VideoTrackSource> new_video_source(std::int32_t width, std::int32_t height,
                                                               bool is_screencast, rtc::Thread* keep_alive_thread) {
    return std::make_shared<BridgeVideoSource>(width, height, is_screencast, keep_alive_thread);
}

rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> engine_video_source(const wb::bridge::VideoTrackSource& source) {
    return static_cast<const BridgeVideoSource&>(source).engine();
}

}  // namespace oru::media_bridge

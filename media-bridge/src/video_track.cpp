#include <atomic>
#include <mutex>

#include "api/video/i420_buffer.h"
#include "media/base/adapted_video_track_source.h"
#include "rtc_base/task_utils/repeating_task.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "rtc_base/timestamp_aligner.h"
#include "video_sink.hpp"
#include "oru/video_codecs/encoded_frame_buffer.hpp"
#include "oru/webrtc_binding/handler_slot.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"
#include "video_track.hpp"

namespace oru::media_bridge {

namespace wb = webrtc_binding;

namespace {

// The program's I420 planes as an engine buffer, without a copy; the engine keeps the
// program's buffer alive while it holds the frame.
class ProgramI420Buffer : public webrtc::I420BufferInterface {
public:
    explicit ProgramI420Buffer(std::shared_ptr<const wb::I420Buffer> picture) : picture_(std::move(picture)) {}
    int width() const override { return picture_->width(); }
    int height() const override { return picture_->height(); }
    const uint8_t* DataY() const override { return picture_->data(0); }
    const uint8_t* DataU() const override { return picture_->data(1); }
    const uint8_t* DataV() const override { return picture_->data(2); }
    int StrideY() const override { return picture_->stride(0); }
    int StrideU() const override { return picture_->stride(1); }
    int StrideV() const override { return picture_->stride(2); }

private:
    std::shared_ptr<const wb::I420Buffer> picture_;
};

// What keeps an engine buffer alive under the program's view of it.
struct EngineBufferRef final : wb::PlaneOwner {
    explicit EngineBufferRef(rtc::scoped_refptr<webrtc::VideoFrameBuffer> b) : buffer(std::move(b)) {}
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
};

}  // namespace

std::shared_ptr<wb::I420Buffer> view_of_engine_buffer(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) {
    if (!buffer) return nullptr;
    // I420 is viewed where the engine put it (its ToI420 is the buffer itself); another
    // layout is converted once.
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
    if (!i420) return nullptr;
    // The view's writable planes are the engine's: its own buffers are plain memory.
    std::uint8_t* const planes[3] = {const_cast<std::uint8_t*>(i420->DataY()), const_cast<std::uint8_t*>(i420->DataU()),
                                     const_cast<std::uint8_t*>(i420->DataV())};
    const std::int32_t strides[3] = {i420->StrideY(), i420->StrideU(), i420->StrideV()};
    const int width = i420->width();
    const int height = i420->height();
    return wb::I420Buffer::view(width, height, planes, strides, std::make_shared<const EngineBufferRef>(i420));
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> engine_buffer_of(const std::shared_ptr<wb::I420Buffer>& picture) {
    // A view of an engine buffer goes back as that buffer.
    if (auto engine = std::dynamic_pointer_cast<const EngineBufferRef>(picture->owner())) return engine->buffer;
    return rtc::make_ref_counted<ProgramI420Buffer>(picture);
}

void VideoSinkAdapter::OnFrame(const webrtc::VideoFrame& frame) {
    auto picture = view_of_engine_buffer(frame.video_frame_buffer());
    if (!picture) return;
    wb::VideoFrame out;
    out.buffer = std::move(picture);
    out.timestamp_us = frame.timestamp_us();
    out.rtp_timestamp = frame.timestamp();
    out.rotation = static_cast<std::int32_t>(frame.rotation());
    if (out.rotation != 0 && out.rotation != 90 && out.rotation != 180 && out.rotation != 270)
        wb::fatal_internal_error("invalid VideoRotation");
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

    // False when adaptation drops the frame.
    bool push(const webrtc::VideoFrame& frame) {
        std::lock_guard lock(mutex_);
        if (auto* unit = video_codecs::as_encoded_buffer(frame.video_frame_buffer().get())) {
            // An encoded unit cannot be scaled: it goes on as it is, numbered, so the
            // pass-through encoder can tell a gap in what it receives.
            unit->set_origin(this, encoded_sequence_++);
            OnFrame(frame);
            return true;
        }
        int adapted_width = 0, adapted_height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
        const int width = frame.width();
        const int height = frame.height();
        if (!AdaptFrame(width, height, frame.timestamp_us(), &adapted_width, &adapted_height, &crop_width, &crop_height,
                        &crop_x, &crop_y))
            return false;
        if (adapted_width == width && adapted_height == height) {
            OnFrame(frame);
            return true;
        }
        auto source = frame.video_frame_buffer()->ToI420();
        auto scaled = webrtc::I420Buffer::Create(adapted_width, adapted_height);
        scaled->CropAndScaleFrom(*source, crop_x, crop_y, crop_width, crop_height);
        OnFrame(webrtc::VideoFrame::Builder()
                    .set_video_frame_buffer(scaled)
                    .set_timestamp_us(frame.timestamp_us())
                    .set_rotation(frame.rotation())
                    .build());
        return true;
    }

    bool is_screencast() const override { return screencast_; }
    absl::optional<bool> needs_denoising() const override { return false; }
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }

private:
    std::mutex mutex_;
    std::uint64_t encoded_sequence_ = 0;
    bool screencast_;
};

class BridgeVideoSource final : public wb::bridge::VideoTrackSource {
public:
    BridgeVideoSource(std::int32_t width, std::int32_t height, bool is_screencast, rtc::Thread* keep_alive_thread)
        : engine_(rtc::make_ref_counted<EngineVideoSource>(is_screencast)), width_(width), height_(height) {
        if (keep_alive_thread != nullptr && width > 0 && height > 0) start_keep_alive(keep_alive_thread);
    }

    bool on_captured_frame(const wb::VideoFrame& frame) override {
        captured_->store(true);
        if (!frame.buffer) return false;
        std::int64_t capture_us = 0;
        {
            std::lock_guard lock(mutex_);
            if (width_ == 0 || height_ == 0) {
                width_ = frame.buffer->width();
                height_ = frame.buffer->height();
            }
            // The frame keeps its own capture time, carried onto the engine's clock; 0
            // stands for now.
            const auto timestamp_us = frame.timestamp_us != 0 ? frame.timestamp_us : rtc::TimeUTCMicros();
            capture_us = aligner_.TranslateTimestamp(timestamp_us, rtc::TimeMicros());
        }
        register_metadata(frame, capture_us);
        // The program's planes go to the engine as they are: no pixel is copied.
        return engine_->push(webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(engine_buffer_of(frame.buffer))
                                 .set_timestamp_us(capture_us)
                                 .set_rotation(static_cast<webrtc::VideoRotation>(frame.rotation))
                                 .build());
    }

    std::pair<std::int32_t, std::int32_t> video_resolution() const override {
        std::lock_guard lock(mutex_);
        return {width_, height_};
    }

    rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> engine() const { return engine_; }

    bool push_engine_frame(const webrtc::VideoFrame& frame) {
        captured_->store(true);
        {
            std::lock_guard lock(mutex_);
            if (width_ == 0 || height_ == 0) {
                width_ = frame.width();
                height_ = frame.height();
            }
        }
        auto copy = frame;
        copy.set_timestamp_us(rtc::TimeMicros());
        return engine_->push(copy);
    }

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
    rtc::TimestampAligner aligner_;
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

bool push_engine_frame(webrtc_binding::bridge::VideoTrackSource& source, const webrtc::VideoFrame& frame) {
    return static_cast<BridgeVideoSource&>(source).push_engine_frame(frame);
}

}  // namespace oru::media_bridge

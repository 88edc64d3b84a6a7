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

// What keeps an engine buffer alive under the program's view of it; the engine converts
// its own buffer when the program asks for I420.
struct EngineBufferRef final : wb::PlaneOwner {
    explicit EngineBufferRef(rtc::scoped_refptr<webrtc::VideoFrameBuffer> b) : buffer(std::move(b)) {}
    std::shared_ptr<wb::I420Buffer> to_i420() const override;
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
};

// The view's writable planes are the engine's: its own buffers are plain memory.
std::uint8_t* writable(const std::uint8_t* plane) { return const_cast<std::uint8_t*>(plane); }
std::uint8_t* writable(const std::uint16_t* plane) {
    return const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(plane));
}

std::shared_ptr<wb::I420Buffer> view_of_i420(rtc::scoped_refptr<webrtc::I420BufferInterface> i420) {
    if (!i420) return nullptr;
    std::uint8_t* const planes[3] = {writable(i420->DataY()), writable(i420->DataU()), writable(i420->DataV())};
    const std::int32_t strides[3] = {i420->StrideY(), i420->StrideU(), i420->StrideV()};
    const int width = i420->width();
    const int height = i420->height();
    return wb::I420Buffer::view(width, height, planes, strides, std::make_shared<const EngineBufferRef>(i420));
}

std::shared_ptr<wb::I420Buffer> EngineBufferRef::to_i420() const { return view_of_i420(buffer->ToI420()); }

// Three planes of an engine planar buffer; `sample_bytes` turns the engine's strides,
// counted in samples, into bytes.
template <typename Planar>
std::shared_ptr<wb::VideoBuffer> view_of_planar(wb::VideoBufferType type, const Planar* planar,
                                                rtc::scoped_refptr<webrtc::VideoFrameBuffer> keep, int sample_bytes) {
    if (planar == nullptr) return nullptr;
    std::uint8_t* const planes[3] = {writable(planar->DataY()), writable(planar->DataU()), writable(planar->DataV())};
    const std::int32_t strides[3] = {planar->StrideY() * sample_bytes, planar->StrideU() * sample_bytes,
                                     planar->StrideV() * sample_bytes};
    return wb::PlanarBuffer::view(type, planar->width(), planar->height(), planes, strides,
                                  std::make_shared<const EngineBufferRef>(std::move(keep)));
}

}  // namespace

std::shared_ptr<wb::VideoBuffer> buffer_of_engine(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) {
    if (!buffer) return nullptr;
    using Type = webrtc::VideoFrameBuffer::Type;
    switch (buffer->type()) {
        case Type::kNative: {
            const int width = buffer->width();
            const int height = buffer->height();
            return wb::NativeBuffer::wrap(width, height, std::make_shared<const EngineBufferRef>(std::move(buffer)));
        }
        // An I420 buffer is its own ToI420: no conversion.
        case Type::kI420: return view_of_i420(buffer->ToI420());
        case Type::kI420A: {
            const auto* a = buffer->GetI420A();
            if (a == nullptr) return nullptr;
            std::uint8_t* const planes[4] = {writable(a->DataY()), writable(a->DataU()), writable(a->DataV()),
                                             writable(a->DataA())};
            const std::int32_t strides[4] = {a->StrideY(), a->StrideU(), a->StrideV(), a->StrideA()};
            return wb::PlanarBuffer::view(wb::VideoBufferType::I420A, a->width(), a->height(), planes, strides,
                                          std::make_shared<const EngineBufferRef>(std::move(buffer)));
        }
        case Type::kI422: {
            const auto* planar = buffer->GetI422();
            return view_of_planar(wb::VideoBufferType::I422, planar, std::move(buffer), 1);
        }
        case Type::kI444: {
            const auto* planar = buffer->GetI444();
            return view_of_planar(wb::VideoBufferType::I444, planar, std::move(buffer), 1);
        }
        case Type::kI010: {
            const auto* planar = buffer->GetI010();
            return view_of_planar(wb::VideoBufferType::I010, planar, std::move(buffer), 2);
        }
        case Type::kNV12: {
            const auto* nv12 = buffer->GetNV12();
            if (nv12 == nullptr) return nullptr;
            std::uint8_t* const planes[2] = {writable(nv12->DataY()), writable(nv12->DataUV())};
            const std::int32_t strides[2] = {nv12->StrideY(), nv12->StrideUV()};
            return wb::PlanarBuffer::view(wb::VideoBufferType::NV12, nv12->width(), nv12->height(), planes, strides,
                                          std::make_shared<const EngineBufferRef>(std::move(buffer)));
        }
        default:
            // 10-bit 4:2:2 and 4:4:4 have no kind of their own: the engine converts them
            // once and they arrive as I420.
            return view_of_i420(buffer->ToI420());
    }
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> engine_buffer_of(const std::shared_ptr<wb::VideoBuffer>& picture) {
    if (!picture) return nullptr;
    // A view of an engine buffer goes back as that buffer, whatever its kind.
    if (auto engine = std::dynamic_pointer_cast<const EngineBufferRef>(picture->owner())) return engine->buffer;
    if (picture->as_i420() != nullptr)
        return rtc::make_ref_counted<ProgramI420Buffer>(std::static_pointer_cast<const wb::I420Buffer>(picture));
    // Another layout the program made itself goes as one conversion to I420.
    auto i420 = picture->to_i420();
    if (!i420 || !*i420) return nullptr;
    return rtc::make_ref_counted<ProgramI420Buffer>(std::move(*i420));
}

void VideoSinkAdapter::OnFrame(const webrtc::VideoFrame& frame) {
    auto picture = buffer_of_engine(frame.video_frame_buffer());
    if (!picture) return;
    wb::VideoFrame out;
    out.buffer = std::move(picture);
    out.timestamp_us = frame.timestamp_us();
    out.rtp_timestamp = frame.timestamp();
    out.rotation = static_cast<std::int32_t>(frame.rotation());
    if (out.rotation != 0 && out.rotation != 90 && out.rotation != 180 && out.rotation != 270)
        wb::fatal_internal_error("invalid VideoRotation");
    deliver([&] { sink_->on_frame(out); });
}

void VideoSinkAdapter::OnDiscardedFrame() {
    deliver([&] { sink_->on_discarded_frame(); });
}

void VideoSinkAdapter::OnConstraintsChanged(const webrtc::VideoTrackSourceConstraints& constraints) {
    wb::VideoTrackSourceConstraints out;
    if (constraints.min_fps) out.min_fps = *constraints.min_fps;
    if (constraints.max_fps) out.max_fps = *constraints.max_fps;
    deliver([&] { sink_->on_constraints_changed(out); });
}

namespace {

// The capture stage of the publish timing, told for a frame only once it goes on to
// the encoder: a frame adaptation drops was never sent.
struct PublishReport {
    wb::PacketTrailerHandler* trailer = nullptr;
    std::uint64_t user_timestamp = 0;
    std::uint32_t frame_id = 0;
    void send() const {
        if (trailer) trailer->report_publish({0, rtc::TimeUTCMicros(), user_timestamp, frame_id});
    }
};

// The engine's adapted source: frames pushed by the program are scaled and dropped
// by the engine's adaptation before they reach the encoder.
class EngineVideoSource : public rtc::AdaptedVideoTrackSource {
public:
    explicit EngineVideoSource(bool is_screencast) : rtc::AdaptedVideoTrackSource(4), screencast_(is_screencast) {}

    // False when adaptation drops the frame.
    bool push(const webrtc::VideoFrame& frame, const PublishReport& report = {}) {
        std::lock_guard lock(mutex_);
        if (auto* unit = video_codecs::as_encoded_buffer(frame.video_frame_buffer().get())) {
            // An encoded unit cannot be scaled: it goes on as it is, numbered, so the
            // pass-through encoder can tell a gap in what it receives.
            unit->set_origin(this, encoded_sequence_++);
            report.send();
            OnFrame(frame);
            return true;
        }
        int adapted_width = 0, adapted_height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
        const int width = frame.width();
        const int height = frame.height();
        if (!AdaptFrame(width, height, frame.timestamp_us(), &adapted_width, &adapted_height, &crop_width, &crop_height,
                        &crop_x, &crop_y))
            return false;
        // A side shorter than the alignment has no aligned size but 0, and the engine
        // cannot make an empty picture (it stops the program): such a frame (a thin
        // shared window, or black keep-alive frames of its size) goes on at its own
        // size, the size its track announced.
        if (adapted_width <= 0 || adapted_height <= 0) {
            adapted_width = width;
            adapted_height = height;
        }
        rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
        if (adapted_width != width || adapted_height != height) {
            auto source = buffer->ToI420();
            if (!source) return false;
            auto scaled = webrtc::I420Buffer::Create(adapted_width, adapted_height);
            scaled->CropAndScaleFrom(*source, crop_x, crop_y, crop_width, crop_height);
            buffer = scaled;
        }
        // The engine turns only I420 pictures for sinks that want the rotation applied;
        // any other kind is made I420 first, or it would reach them unturned.
        if (apply_rotation() && frame.rotation() != webrtc::kVideoRotation_0) {
            buffer = buffer->ToI420();
            if (!buffer) return false;
        }
        report.send();
        OnFrame(webrtc::VideoFrame::Builder()
                    .set_video_frame_buffer(buffer)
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
        std::shared_ptr<wb::PacketTrailerHandler> trailer;
        {
            std::lock_guard lock(mutex_);
            trailer = trailer_;
            if (width_ == 0 || height_ == 0) {
                width_ = frame.buffer->width();
                height_ = frame.buffer->height();
            }
            // The frame keeps its own capture time, carried onto the engine's clock; 0
            // stands for now.
            const auto timestamp_us = frame.timestamp_us != 0 ? frame.timestamp_us : rtc::TimeUTCMicros();
            capture_us = aligner_.TranslateTimestamp(timestamp_us, rtc::TimeMicros());
        }
        // A frame without metadata is still timed, as 0 and 0.
        const auto crossing = wb::to_crossing(frame.frame_metadata);
        // Registered before adaptation may drop the frame; the handler bounds what it keeps.
        if (trailer && crossing.present)
            trailer->register_frame_metadata(capture_us,
                                             {crossing.user_timestamp, crossing.frame_id, crossing.user_data});
        // The program's planes go to the engine as they are: no pixel is copied.
        auto engine_buffer = engine_buffer_of(frame.buffer);
        if (!engine_buffer) return false;
        return engine_->push(webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(engine_buffer)
                                 .set_timestamp_us(capture_us)
                                 .set_rotation(static_cast<webrtc::VideoRotation>(frame.rotation))
                                 .build(),
                             {trailer.get(), crossing.user_timestamp, crossing.frame_id});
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

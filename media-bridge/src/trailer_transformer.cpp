/*
 * Adds a trailer of user values to encoded frames on the way out and takes it off on the way in. A
 * frame enters through Transform, which follows the direction fixed at construction, and leaves
 * through the callback found for its SSRC; without one it is dropped with a warning. On sending,
 * the capture time and codec come from a per-thread context, so an EncodedContextScope must be
 * open on the same thread around the call. On receiving, the codec is worked out from the payload
 * type and remembered under a mutex.
 */
#include "trailer_transformer.hpp"

#include <utility>

#include "packet_trailer_format.hpp"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace oru::media_bridge {

namespace wb = webrtc_binding;

namespace {

// Each thread has its own copy, which starts unset, so no lock is needed and a context set on one
// thread is not seen on another.
thread_local EncodedContext encoded_context;

std::int64_t wall_clock_us() { return rtc::TimeUTCMicros(); }

}  // namespace

const EncodedContext& current_encoded() { return encoded_context; }

EncodedContextScope::EncodedContextScope(const EncodedContext& context) : saved_(encoded_context) {
    encoded_context = context;
}

EncodedContextScope::~EncodedContextScope() { encoded_context = saved_; }

PacketTrailerTransformer::PacketTrailerTransformer(bool send, std::weak_ptr<wb::PacketTrailerHandler> handler,
                                                   ReceiveCodecs receive_codecs)
    : send_(send), handler_(std::move(handler)), receive_codecs_(std::move(receive_codecs)) {}

void PacketTrailerTransformer::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
    // The handler is held only weakly, so this strong reference keeps it alive until the frame is
    // done. With no handler left the trailer counts as enabled: it is still stripped on receipt,
    // and on sending the record keeps its defaults.
    auto handler = handler_.lock();
    const bool enabled = !handler || handler->enabled();
    // Sending takes the same path even when disabled, as its timing reports do not depend on the
    // trailer; a disabled receiver passes the frame on untouched and reports nothing.
    if (send_) return transform_send(std::move(frame), handler, enabled);
    if (enabled) return transform_receive(std::move(frame), handler);
    const auto ssrc = frame->GetSsrc();
    const auto rtp = frame->GetTimestamp();
    auto callback = callback_for(ssrc);
    if (!callback) {
        RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::Transform (disabled) has no callback direction=recv ssrc="
                            << ssrc << " rtp_ts=" << rtp;
        return;
    }
    callback->OnTransformedFrame(std::move(frame));
}

void PacketTrailerTransformer::transform_send(std::unique_ptr<webrtc::TransformableFrameInterface> frame,
                                              const std::shared_ptr<wb::PacketTrailerHandler>& handler, bool enabled) {
    const auto ssrc = frame->GetSsrc();
    const auto rtp = frame->GetTimestamp();
    const auto& context = current_encoded();
    wb::TrailerMetadata record;
    bool av1 = false;
    if (!context.set) {
        RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformSend CaptureTime() not available ssrc=" << ssrc
                            << " rtp_ts=" << rtp;
    } else {
        av1 = context.codec == webrtc::kVideoCodecAV1;
        if (handler) {
            // The lookup key is in microseconds but carries whole milliseconds only: a capture
            // time of 1234 ms asks for 1234000. When nothing is found, the frame still goes on
            // with the default record.
            if (auto found = handler->send_metadata(context.capture_time_ms * 1000)) record = std::move(*found);
        }
    }
    // Without an observer a frame costs no clock read and no lock here.
    const bool timing = handler && handler->publish_timing_on();
    if (timing) handler->report_publish({1, wall_clock_us(), record.user_timestamp, record.frame_id});
    if (enabled) {
        const TrailerMetadata metadata{record.user_timestamp, record.frame_id, 0, record.user_data};
        auto data = frame->GetData();
        const auto out = AppendTrailer(ByteView(data.data(), data.size()), metadata, av1);
        if (out.size() != data.size()) frame->SetData(out);
    }
    auto callback = callback_for(ssrc);
    if (!callback) {
        RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformSend has no callback ssrc=" << ssrc
                            << " rtp_ts=" << rtp;
        return;
    }
    if (timing) handler->report_publish({2, wall_clock_us(), record.user_timestamp, record.frame_id});
    callback->OnTransformedFrame(std::move(frame));
}

void PacketTrailerTransformer::transform_receive(std::unique_ptr<webrtc::TransformableFrameInterface> frame,
                                                 const std::shared_ptr<wb::PacketTrailerHandler>& handler) {
    const auto ssrc = frame->GetSsrc();
    const auto rtp = frame->GetTimestamp();
    auto data = frame->GetData();
    auto [payload, found] = StripTrailer(ByteView(data.data(), data.size()), is_av1(frame->GetPayloadType()));
    std::uint64_t user_timestamp = 0;
    std::uint32_t frame_id = 0;
    if (found) {
        user_timestamp = found->user_timestamp;
        frame_id = found->frame_id;
        if (handler)
            handler->store_frame_metadata(rtp, {found->user_timestamp, found->frame_id, found->user_data}, ssrc);
        frame->SetData(payload);
    }
    const bool timing = handler && handler->subscribe_timing_on();
    // Reported after the strip because the values come from the trailer; a frame without one is
    // timed as 0 and 0.
    if (timing) handler->report_subscribe({0, wall_clock_us(), user_timestamp, frame_id});
    auto callback = callback_for(ssrc);
    if (!callback) {
        RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformReceive has no callback ssrc=" << ssrc
                            << " rtp_ts=" << rtp;
        return;
    }
    if (timing) handler->report_subscribe({1, wall_clock_us(), user_timestamp, frame_id});
    callback->OnTransformedFrame(std::move(frame));
}

bool PacketTrailerTransformer::is_av1(std::uint8_t payload_type) {
    {
        std::lock_guard lock(codecs_mutex_);
        if (auto it = av1_payload_types_.find(payload_type); it != av1_payload_types_.end()) return it->second;
    }
    // Asked outside the lock: reading the receiver's parameters may wait for the
    // library's worker thread.
    auto codecs = receive_codecs_ ? receive_codecs_() : std::vector<webrtc::RtpCodecParameters>();
    // Another thread may have filled the map meanwhile: listed types are written again, and
    // try_emplace leaves an existing entry as it is. If the list has 45 as AV1 and 96 as VP8,
    // asking for 45 gives true, while asking for 97 stores and gives false.
    std::lock_guard lock(codecs_mutex_);
    for (const auto& c : codecs)
        av1_payload_types_[static_cast<std::uint8_t>(c.payload_type)] = IsAv1Codec(c.mime_type());
    // A payload type the receiver does not list is taken as not AV1 from now on, so that
    // its frames do not each ask again.
    return av1_payload_types_.try_emplace(payload_type, false).first->second;
}

}  // namespace oru::media_bridge

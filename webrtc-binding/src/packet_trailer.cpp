#include "oru/webrtc_binding/packet_trailer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace oru::webrtc_binding {

namespace {

template <typename Stage>
Stage stage_of(std::uint32_t reported) {
    return static_cast<Stage>(std::min<std::uint32_t>(reported, 2));
}

std::optional<std::uint32_t> frame_id_of(std::uint32_t reported) {
    if (reported == 0) return std::nullopt;
    return reported;
}

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

VideoPublishTiming to_publish_timing(const TimingReport& report) {
    return {stage_of<VideoPublishStage>(report.stage), report.timestamp_us, report.user_timestamp,
            frame_id_of(report.frame_id)};
}

VideoSubscribeTiming to_subscribe_timing(const TimingReport& report) {
    return {stage_of<VideoSubscribeStage>(report.stage), report.timestamp_us, report.user_timestamp,
            frame_id_of(report.frame_id)};
}

void PacketTrailerHandler::set_publish_timing_observer(PublishTimingObserver observer) {
    PublishTimingObserver old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(publish_, std::move(observer));
    }
    // The old observer is released outside the lock: its destructor may be anything.
}

void PacketTrailerHandler::set_subscribe_timing_observer(SubscribeTimingObserver observer) {
    SubscribeTimingObserver old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(subscribe_, std::move(observer));
    }
}

bool PacketTrailerHandler::publish_timing_on() const {
    std::lock_guard lock(mutex_);
    return publish_ != nullptr;
}

bool PacketTrailerHandler::subscribe_timing_on() const {
    std::lock_guard lock(mutex_);
    return subscribe_ != nullptr;
}

void PacketTrailerHandler::report_publish(const TimingReport& report) const {
    PublishTimingObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = publish_;
    }
    if (observer && *observer) (*observer)(to_publish_timing(report));
}

void PacketTrailerHandler::report_subscribe(const TimingReport& report) const {
    SubscribeTimingObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = subscribe_;
    }
    if (observer && *observer) (*observer)(to_subscribe_timing(report));
}

void PacketTrailerHandler::notify_subscribe_timing(std::uint32_t stage, std::uint64_t user_timestamp,
                                                   std::uint32_t frame_id) const {
    report_subscribe({stage, now_us(), user_timestamp, frame_id});
}

void PacketTrailerHandler::store_frame_metadata(std::uint32_t rtp_timestamp, TrailerMetadata metadata) {
    std::lock_guard lock(mutex_);
    if (auto it = stored_.find(rtp_timestamp); it != stored_.end()) {
        order_.erase(it->second.sequence);
        stored_.erase(it);
    }
    const auto sequence = next_sequence_++;
    stored_.emplace(rtp_timestamp, Stored{sequence, std::move(metadata)});
    order_.emplace(sequence, rtp_timestamp);
    while (stored_.size() > kMaxStoredFrames) {
        stored_.erase(order_.begin()->second);
        order_.erase(order_.begin());
    }
}

std::optional<TrailerMetadata> PacketTrailerHandler::lookup_frame_metadata(std::uint32_t rtp_timestamp) {
    std::lock_guard lock(mutex_);
    auto it = stored_.find(rtp_timestamp);
    if (it == stored_.end()) return std::nullopt;
    auto out = std::move(it->second.metadata);
    order_.erase(it->second.sequence);
    stored_.erase(it);
    return out;
}

}  // namespace oru::webrtc_binding

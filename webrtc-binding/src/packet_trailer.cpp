/*
 * Keeps per-frame trailer metadata for the sending and receiving sides and passes timing reports
 * to observers. Received metadata is stored by RTP timestamp and taken out once by lookup;
 * metadata to be sent is registered by capture time and can be read repeatedly. Both stores are
 * bounded by kMaxStoredFrames and drop their oldest records first. One mutex guards the stores,
 * the observers and the transform, while atomic flags let a report with no observer return without
 * locking. Handlers for a sender or receiver are made through the installed engine, which supplies
 * the transform they keep.
 */
#include "oru/webrtc_binding/packet_trailer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "detail.hpp"
#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace oru::webrtc_binding {

namespace {

// Numbers above 2 are folded into stage 2, so a reported 7 becomes 2 and the cast never sees a
// larger value.
template <typename Stage>
Stage stage_of(std::uint32_t reported) {
    return static_cast<Stage>(std::min<std::uint32_t>(reported, 2));
}

// Zero stands for a frame without an id.
std::optional<std::uint32_t> frame_id_of(std::uint32_t reported) {
    if (reported == 0) return std::nullopt;
    return reported;
}

// Wall-clock time, not a steady clock: it can jump when the system time is set.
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
        // Changed under the same lock as the observer, so two concurrent setters cannot leave the
        // flag of one beside the observer of the other. A null observer switches reporting off.
        publish_on_.store(publish_ != nullptr);
    }
    // The old observer is released outside the lock: its destructor may be anything.
}

void PacketTrailerHandler::set_subscribe_timing_observer(SubscribeTimingObserver observer) {
    SubscribeTimingObserver old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(subscribe_, std::move(observer));
        subscribe_on_.store(subscribe_ != nullptr);
    }
}

bool PacketTrailerHandler::publish_timing_on() const { return publish_on_.load(); }

bool PacketTrailerHandler::subscribe_timing_on() const { return subscribe_on_.load(); }

// The flag is only a shortcut; the observer is copied under the lock and called after it is
// released. An observer may therefore call back into this handler, even to replace itself, and the
// copy keeps it alive meanwhile. A report already under way can still reach an observer that has
// just been replaced.
void PacketTrailerHandler::report_publish(const TimingReport& report) const {
    if (!publish_on_.load()) return;
    PublishTimingObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = publish_;
    }
    // Tests both the pointer and what it points to, since a non-null observer may hold an empty
    // function.
    if (observer && *observer) (*observer)(to_publish_timing(report));
}

void PacketTrailerHandler::report_subscribe(const TimingReport& report) const {
    if (!subscribe_on_.load()) return;
    SubscribeTimingObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = subscribe_;
    }
    if (observer && *observer) (*observer)(to_subscribe_timing(report));
}

void PacketTrailerHandler::notify_subscribe_timing(std::uint32_t stage, std::uint64_t user_timestamp,
                                                   std::uint32_t frame_id) const {
    // Tested here as well, so the clock is not read when nobody listens.
    if (!subscribe_on_.load()) return;
    report_subscribe({stage, now_us(), user_timestamp, frame_id});
}

// Each record sits in two maps: stored_ finds it by RTP timestamp, order_ lists timestamps by
// sequence number, oldest first. Whatever is added to or removed from one must be matched in the
// other, or eviction would pick the wrong records.
void PacketTrailerHandler::store_frame_metadata(std::uint32_t rtp_timestamp, TrailerMetadata metadata,
                                                std::uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    // A new SSRC means a new stream, whose timestamps could match leftovers of the old one, so
    // records of other SSRCs go first. A last_ssrc_ of 0 means there is nothing to compare with
    // yet.
    if (last_ssrc_ != 0 && ssrc != last_ssrc_) {
        for (auto it = order_.begin(); it != order_.end();) {
            auto found = stored_.find(it->second);
            if (found != stored_.end() && found->second.ssrc != ssrc) {
                stored_.erase(found);
                it = order_.erase(it);
            } else {
                ++it;
            }
        }
    }
    last_ssrc_ = ssrc;
    // Room is made first, so a full store pushes out its oldest record even when this
    // frame's timestamp only replaces one; a record that stays keeps its place.
    while (stored_.size() >= kMaxStoredFrames && !order_.empty()) {
        stored_.erase(order_.begin()->second);
        order_.erase(order_.begin());
    }
    if (auto it = stored_.find(rtp_timestamp); it != stored_.end()) {
        it->second.metadata = std::move(metadata);
        it->second.ssrc = ssrc;
        return;
    }
    const auto sequence = next_sequence_++;
    stored_.emplace(rtp_timestamp, Stored{sequence, std::move(metadata), ssrc});
    order_.emplace(sequence, rtp_timestamp);
}

void PacketTrailerHandler::register_frame_metadata(std::int64_t capture_time_us, TrailerMetadata metadata) {
    // Cut down to whole milliseconds: 1234567 becomes 1234000. Two times within the same
    // millisecond share a key, and the later metadata replaces the earlier.
    const std::int64_t key = capture_time_us / 1000 * 1000;
    std::lock_guard lock(mutex_);
    while (sent_.size() >= kMaxStoredFrames && !sent_order_.empty()) {
        sent_.erase(sent_order_.front());
        sent_order_.pop_front();
    }
    // A key is queued once, however often it is registered. The test must follow the eviction
    // above, which may have just dropped this very key.
    if (!sent_.contains(key)) sent_order_.push_back(key);
    sent_[key] = std::move(metadata);
}

std::optional<TrailerMetadata> PacketTrailerHandler::send_metadata(std::int64_t capture_time_us) const {
    std::lock_guard lock(mutex_);
    // The time is looked up as given, without rounding: 1234000 finds the record registered for
    // 1234567, but 1234567 itself does not. The record stays, so repeated calls for one frame get
    // the same answer.
    auto it = sent_.find(capture_time_us);
    if (it == sent_.end()) return std::nullopt;
    return it->second;
}

void PacketTrailerHandler::set_transform(std::shared_ptr<void> transform) {
    // Declared before the lock so that it is destroyed after it: the old transform is released
    // with the mutex already free.
    std::shared_ptr<void> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(transform_, std::move(transform));
}

std::shared_ptr<void> PacketTrailerHandler::transform() const {
    std::lock_guard lock(mutex_);
    return transform_;
}

namespace {

[[nodiscard]] std::expected<std::shared_ptr<PacketTrailerHandler>, std::string> attach(
    const PeerConnectionFactory& factory, const PacketTrailerEngine::Target& target) {
    const auto engine = detail::InstalledEngine<PacketTrailerEngine>::current();
    // No engine installed and an engine without an attach function give the same error text.
    if (!engine || !engine->attach) return std::unexpected(std::string(kNoPacketTrailer));
    auto handler = std::make_shared<PacketTrailerHandler>();
    auto transform = engine->attach(factory.handle(), target, handler);
    if (!transform) return std::unexpected(transform.error());
    // The handler had to exist before the transform, as attach takes it as an argument; from here
    // on it also keeps the transform alive. If attach failed, the new handler is not returned.
    handler->set_transform(std::move(*transform));
    return handler;
}

}  // namespace

void install_packet_trailer_engine(PacketTrailerEngine engine) {
    detail::InstalledEngine<PacketTrailerEngine>::install(std::move(engine));
}

std::expected<std::shared_ptr<PacketTrailerHandler>, std::string> PacketTrailerHandler::new_for_rtp_sender(
    const PeerConnectionFactory& factory, const RtpSender& sender) {
    return attach(factory, sender.handle());
}

std::expected<std::shared_ptr<PacketTrailerHandler>, std::string> PacketTrailerHandler::new_for_rtp_receiver(
    const PeerConnectionFactory& factory, const RtpReceiver& receiver) {
    return attach(factory, receiver.handle());
}

// Takes the record out, so a second lookup of the same timestamp gives none.
std::optional<TrailerMetadata> PacketTrailerHandler::lookup_frame_metadata(std::uint32_t rtp_timestamp) {
    std::lock_guard lock(mutex_);
    auto it = stored_.find(rtp_timestamp);
    if (it == stored_.end()) return std::nullopt;
    auto out = std::move(it->second.metadata);
    // Must come before the erase from stored_, which would invalidate the iterator the sequence is
    // read through.
    order_.erase(it->second.sequence);
    stored_.erase(it);
    return out;
}

}  // namespace oru::webrtc_binding

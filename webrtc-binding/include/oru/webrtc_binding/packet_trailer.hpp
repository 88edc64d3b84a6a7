#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "oru/webrtc_binding/bridge.hpp"

namespace oru::webrtc_binding {

class PeerConnectionFactory;
class RtpSender;
class RtpReceiver;

// Points of the send path a published frame passes.
enum class VideoPublishStage : std::uint8_t {
    Capture,          // entered the local video source
    TrailerIn,        // the encoded frame entered the trailer transform
    TrailerAppended,  // left the transform with its trailer, towards the packetizer
};

// Points of the receive path a received frame passes.
enum class VideoSubscribeStage : std::uint8_t {
    TrailerRead,  // entered the receive transform; trailer read and removed
    ToDecoder,    // passed on to the decoder
    Decoded,      // the decoded frame reached the video stream
};

struct VideoPublishTiming {
    VideoPublishStage stage = VideoPublishStage::Capture;
    std::int64_t timestamp_us = 0;  // wall clock, microseconds since 1970-01-01 UTC
    std::uint64_t user_timestamp = 0;
    std::optional<std::uint32_t> frame_id;  // absent when the trailer carried 0
};

struct VideoSubscribeTiming {
    VideoSubscribeStage stage = VideoSubscribeStage::TrailerRead;
    std::int64_t timestamp_us = 0;
    std::uint64_t user_timestamp = 0;
    std::optional<std::uint32_t> frame_id;
};

// What a transform reports at a stage, before it becomes one of the timings above.
struct TimingReport {
    std::uint32_t stage = 0;  // 0 the first stage, 1 the second, anything else the third
    std::int64_t timestamp_us = 0;
    std::uint64_t user_timestamp = 0;
    std::uint32_t frame_id = 0;
};

VideoPublishTiming to_publish_timing(const TimingReport& report);
VideoSubscribeTiming to_subscribe_timing(const TimingReport& report);

// The metadata read from a received frame's trailer.
struct TrailerMetadata {
    std::uint64_t user_timestamp = 0;
    std::uint32_t frame_id = 0;
    std::vector<std::uint8_t> user_data;
    bool operator==(const TrailerMetadata&) const = default;
};

using PublishTimingObserver = std::shared_ptr<const std::function<void(const VideoPublishTiming&)>>;
using SubscribeTimingObserver = std::shared_ptr<const std::function<void(const VideoSubscribeTiming&)>>;

// One sender's or receiver's packet-trailer transform as the program sees it: the timing
// observers the room layer installs and the received frames' metadata by RTP timestamp.
// The transform itself (the trailer's wire form) reports into it. Shared between the
// transform's threads and the program; every operation may be called from any thread.
class PacketTrailerHandler {
public:
    // Received frames whose metadata is kept until looked up; older ones go first.
    static constexpr std::size_t kMaxStoredFrames = 300;

    // Installs the observer (replacing any earlier one) and switches the side's timing
    // on; none clears it and switches timing off.
    void set_publish_timing_observer(PublishTimingObserver observer);
    void set_subscribe_timing_observer(SubscribeTimingObserver observer);
    // One atomic read, no lock: a transform asks before it reads the clock for a report.
    bool publish_timing_on() const;
    bool subscribe_timing_on() const;

    // A transform's report. The observer is taken under the lock and called outside
    // it, so a report that started before a change may still reach the old observer once.
    void report_publish(const TimingReport& report) const;
    void report_subscribe(const TimingReport& report) const;

    // A subscribe report at the current wall-clock time; nothing while timing is off.
    void notify_subscribe_timing(std::uint32_t stage, std::uint64_t user_timestamp, std::uint32_t frame_id) const;

    // A handler whose transform the engine installed on the sender's encoded frames (the
    // trailer appended) or on the receiver's (the trailer read and removed). Without an
    // engine: kNoPacketTrailer.
    [[nodiscard]] static std::expected<std::shared_ptr<PacketTrailerHandler>, std::string> new_for_rtp_sender(
        const PeerConnectionFactory& factory, const RtpSender& sender);
    [[nodiscard]] static std::expected<std::shared_ptr<PacketTrailerHandler>, std::string> new_for_rtp_receiver(
        const PeerConnectionFactory& factory, const RtpReceiver& receiver);

    // Off: a sender's frames leave without a trailer (timing goes on); a receiver's
    // frames pass untouched, unread and unreported. On at creation.
    void set_enabled(bool enabled) { enabled_.store(enabled); }
    bool enabled() const { return enabled_.load(); }

    // The video source registers a captured frame's values under its capture time; the
    // send transform finds them by the encoded frame's capture time, to the millisecond.
    // The record stays for every encoded frame of that capture (simulcast layers).
    void register_frame_metadata(std::int64_t capture_time_us, TrailerMetadata metadata);
    std::optional<TrailerMetadata> send_metadata(std::int64_t capture_time_us) const;

    // The receive transform keeps a frame's metadata; a second frame of the same RTP
    // timestamp replaces the first's values in the first's place. Frames of a new SSRC
    // drop the records of the old one.
    void store_frame_metadata(std::uint32_t rtp_timestamp, TrailerMetadata metadata, std::uint32_t ssrc = 0);
    // Takes the frame's metadata out: a second lookup of the same timestamp finds nothing.
    std::optional<TrailerMetadata> lookup_frame_metadata(std::uint32_t rtp_timestamp);

    // The engine's transform, kept alive by the handler (the cryptor chains it).
    void set_transform(std::shared_ptr<void> transform);
    std::shared_ptr<void> transform() const;

private:
    std::atomic<bool> enabled_{true};
    std::atomic<bool> publish_on_{false};
    std::atomic<bool> subscribe_on_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<void> transform_;
    std::unordered_map<std::int64_t, TrailerMetadata> sent_;  // by capture millisecond, in microseconds
    std::deque<std::int64_t> sent_order_;
    std::uint32_t last_ssrc_ = 0;
    PublishTimingObserver publish_;
    SubscribeTimingObserver subscribe_;
    struct Stored {
        std::uint64_t sequence;
        TrailerMetadata metadata;
        std::uint32_t ssrc;
    };
    std::unordered_map<std::uint32_t, Stored> stored_;
    std::map<std::uint64_t, std::uint32_t> order_;  // arrival number to RTP timestamp, oldest first
    std::uint64_t next_sequence_ = 0;
};

// The text of the creating operations while no engine transform is installed.
inline constexpr std::string_view kNoPacketTrailer = "the WebRTC library in use has no packet trailer transform";

// What the engine side offers for the packet trailer: attaching a handler's transform
// to a sender or a receiver (answers the transform, or the engine's failure text).
struct PacketTrailerEngine {
    using Target = std::variant<std::shared_ptr<bridge::RtpSender>, std::shared_ptr<bridge::RtpReceiver>>;
    std::function<std::expected<std::shared_ptr<void>, std::string>(
        const std::shared_ptr<bridge::PeerConnectionFactory>& factory, const Target& target,
        const std::shared_ptr<PacketTrailerHandler>& handler)>
        attach;
};
void install_packet_trailer_engine(PacketTrailerEngine engine);

}  // namespace oru::webrtc_binding

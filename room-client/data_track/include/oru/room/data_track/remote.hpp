#pragma once

// The data tracks other participants publish: the handle of such a track, the manager
// that follows the publications, subscribes at the server and routes arriving packets
// to one task per subscription, and that task, which reassembles frames and fans them
// out to the local subscribers.
//
// The manager's inputs travel on two lanes: packets on a bounded one (a full lane drops
// the packet), everything else on an unbounded one, so no control input is ever lost to
// a flood of packets, and a track task's unsubscribe notice cannot wait on a manager
// that is shutting down. Every control input, the server's included, is taken in the
// order it came: what an update does depends on the table the inputs before it left
// (a track dropped and listed again is a new track, a sid's first info stands), so
// updates merged before the manager sees them would not give what they give one by one.

#include "oru/base/channel.hpp"
#include "oru/base/task.hpp"
#include "oru/base/watch.hpp"
#include "oru/room/data_track/remote_input.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace oru::room::data_track {

inline constexpr std::size_t kRemoteInputCapacity = 512;
inline constexpr std::size_t kRemoteOutputCapacity = 512;
inline constexpr std::size_t kRemotePacketQueueCapacity = 16;
// The most frames a subscription may hold back for a slow reader: the ring is
// allocated whole, so a larger size would take memory nobody reads or not fit at all.
inline constexpr std::size_t kMaxSubscribeBufferSize = std::size_t{1} << 16;
// How long a subscribe waits for the server to name the track's subscriber handle,
// the same bound a publish waits for the server's answer.
inline constexpr std::chrono::milliseconds kDataTrackSubscribeTimeout{10000};

// The two lanes into the manager.
struct RemoteInputSender {
    base::ChannelSender<RemoteDataTrackInput> control;
    QueueSender<std::vector<std::uint8_t>> packets;
};

struct SendInputError {
    std::string message;  // "Failed to send input event"
    QueueFault cause = QueueFault::closed;
    RemoteDataTrackInput event;
};

// Offers one input without waiting. Packets are refused when 512 wait; other inputs
// only once the manager has ended.
[[nodiscard]] std::expected<void, SendInputError> data_track_send_input(const RemoteInputSender& sender,
                                                                        RemoteDataTrackInput event);

// A track another participant publishes.
class RemoteDataTrack {
public:
    struct Inner {
        std::shared_ptr<const std::string> publisher_identity;
        base::WatchReceiver<bool> published;
        RemoteInputSender input;
    };
    RemoteDataTrack(std::shared_ptr<const DataTrackInfo> info, std::shared_ptr<Inner> inner)
        : info_(std::move(info)), inner_(std::move(inner)) {}

    [[nodiscard]] const DataTrackInfo& info() const { return *info_; }
    [[nodiscard]] const std::string& publisher_identity() const { return *inner_->publisher_identity; }
    [[nodiscard]] bool is_published() const { return inner_->published.borrow(); }

    // Subscribes to the track's frames; every subscription of a track shares one ring,
    // sized by the first (`buffer_size` frames, rounded up to a power of two; 0 and
    // sizes above kMaxSubscribeBufferSize are refused). Gives Timeout when the server
    // names no handle for the track within `timeout`, and the next subscribe asks the
    // server again; Disconnected at once when the track is unpublished or the room
    // closes.
    [[nodiscard]] boost::asio::awaitable<SubscribeResult> subscribe(
        DataTrackSubscribeOptions options, std::chrono::milliseconds timeout = kDataTrackSubscribeTimeout) const;
    void set_pipeline_options(RemoteDataTrackPipelineOptions options) const;

    friend bool operator==(const RemoteDataTrack& a, const RemoteDataTrack& b) { return a.inner_ == b.inner_; }

private:
    std::shared_ptr<const DataTrackInfo> info_;
    std::shared_ptr<Inner> inner_;
};

namespace remote_output {
struct SfuUpdateSubscription {
    DataTrackSid sid;
    bool subscribe = false;
};
struct TrackPublished {
    RemoteDataTrack track;
};
struct TrackUnpublished {
    DataTrackSid sid;
};
}  // namespace remote_output

using RemoteDataTrackOutput =
    std::variant<remote_output::SfuUpdateSubscription, remote_output::TrackPublished, remote_output::TrackUnpublished>;

struct RemoteDataTrackManager;

// What the room keeps to feed the manager; when the last copy goes the manager is told
// to shut down.
class RemoteInputHandle {
public:
    explicit RemoteInputHandle(RemoteInputSender sender);
    [[nodiscard]] const RemoteInputSender& sender() const { return guard_->sender; }

private:
    struct Guard {
        explicit Guard(RemoteInputSender sender) : sender(std::move(sender)) {}
        Guard(const Guard&) = delete;
        RemoteInputSender sender;
        ~Guard();
    };
    std::shared_ptr<Guard> guard_;
};

struct RemoteManagerParts {
    std::unique_ptr<RemoteDataTrackManager> manager;
    RemoteInputSender input;
    RemoteInputHandle handle;
    QueueReceiver<RemoteDataTrackOutput> outputs;
};

RemoteManagerParts data_track_remote_manager_new(std::shared_ptr<DecryptionProvider> decryption);

// The manager's task; ends after Shutdown.
boost::asio::awaitable<void> data_track_remote_task(std::unique_ptr<RemoteDataTrackManager> manager);

// ---- The manager's state -----------------------------------------------------------------

struct RemoteDataTrackManager {
    struct None {};
    struct Pending {
        std::size_t buffer_size = 1;
        std::vector<base::OneshotSender<SubscribeResult>> waiters;
    };
    struct Active {
        // None once the server has named this track's handle for another track: the
        // handle is that track's alone, until the server names one for this track again.
        std::optional<Handle> handle;
        QueueSender<Packet> packet_tx;
        FanOutSender<DataTrackFrame> frame_tx;
    };
    struct Descriptor {
        std::variant<None, Pending, Active> subscription;
        std::shared_ptr<DataTrackInfo> info;
        std::shared_ptr<const std::string> publisher_identity;
        std::shared_ptr<base::WatchSender<bool>> published;
        PipelineOptionsCell pipeline_options;
    };

    RemoteInputSender input_tx;
    base::ChannelReceiver<RemoteDataTrackInput> control_rx;
    QueueReceiver<std::vector<std::uint8_t>> packet_rx;
    QueueSender<RemoteDataTrackOutput> output_tx;
    // Changed only through the helpers that keep `by_publisher` in step with it.
    std::map<DataTrackSid, Descriptor> descriptors;
    // The sids of `descriptors` by publisher and publication handle: an update costs the
    // tracks of the publishers it names, not every track of the room.
    std::map<std::string, std::map<Handle, std::set<DataTrackSid>>, std::less<>> by_publisher;
    std::map<Handle, DataTrackSid> handle_sids;
    // Every track task started and not yet ended, whether the table still names its
    // subscription or not: the shutdown waits for each.
    std::vector<base::TaskHandle<void>> track_tasks;
    std::shared_ptr<DecryptionProvider> decryption;
    // How many tracks publication updates have looked at, all told: what an update
    // costs, readable while the task runs.
    std::shared_ptr<std::atomic<std::uint64_t>> tracks_visited = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace oru::room::data_track

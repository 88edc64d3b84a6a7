#pragma once

// The data tracks this participant publishes: the handle of a published track, the
// manager that keeps the table of tracks and speaks to the server through its outputs,
// and one task per track that turns frames into packets.
//
// Every input of the manager is a control input (there are no packets among them), so
// none is lost to a full queue: they travel on an unbounded lane. That also keeps the
// manager's shutdown from waiting on a track task that waits for room in it.

#include "oru/base/channel.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/task.hpp"
#include "oru/base/watch.hpp"
#include "oru/room/data_track/pipeline.hpp"
#include "oru/room/data_track/queue.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

namespace oru::room::data_track {

inline constexpr std::size_t kManagerQueueCapacity = 512;
inline constexpr std::size_t kLocalFrameQueueCapacity = 16;

enum class PublishState : std::uint8_t { Published = 0, Republishing = 1, Unpublished = 2 };

// Why a push gives its frame back: the queue is full (16 frames wait), the publication
// has ended, or the frame needs more packets than a receiver reassembles.
enum class PushFault { full, closed, too_large };

// "no available capacity", "channel closed" or "frame too large".
std::string_view push_fault_text(PushFault fault);

// The writing side of a track's publication state, shared by the manager and the
// track's handle.
using PublishStateWriter = std::shared_ptr<base::WatchSender<PublishState>>;

// A track this participant publishes. Copies share one publication; when the last
// copy goes the publication ends.
class LocalDataTrack {
public:
    struct Inner {
        Inner(QueueSender<DataTrackFrame> frames, PublishStateWriter state, bool encrypted,
              std::size_t encryption_added_bytes = 0)
            : frames(std::move(frames)),
              state(std::move(state)),
              encrypted(encrypted),
              encryption_added_bytes(encryption_added_bytes) {}
        Inner(const Inner&) = delete;
        QueueSender<DataTrackFrame> frames;
        PublishStateWriter state;
        // Whether the track's frames go out encrypted, which lengthens each packet's header
        // and each payload by up to `encryption_added_bytes`.
        bool encrypted = false;
        std::size_t encryption_added_bytes = 0;
        ~Inner() {
            if (state->borrow() != PublishState::Unpublished) state->send(PublishState::Unpublished);
        }
    };

    LocalDataTrack(std::shared_ptr<const DataTrackInfo> info, std::shared_ptr<Inner> inner)
        : info_(std::move(info)), inner_(std::move(inner)) {}

    [[nodiscard]] const DataTrackInfo& info() const { return *info_; }
    [[nodiscard]] const std::shared_ptr<const DataTrackInfo>& shared_info() const { return info_; }
    // Queues a frame for sending; a full queue (16 frames waiting), an ended publication
    // or a frame of more packets than a receiver reassembles gives it back.
    [[nodiscard]] std::expected<void, Refused<DataTrackFrame, PushFault>> try_push(DataTrackFrame frame) const;
    [[nodiscard]] bool is_published() const { return inner_->state->borrow() != PublishState::Unpublished; }

private:
    std::shared_ptr<const DataTrackInfo> info_;
    std::shared_ptr<Inner> inner_;
};

using PublishResult = std::expected<LocalDataTrack, PublishError>;

namespace local_input {
struct PublishRequest {
    DataTrackOptions options;
    base::OneshotSender<PublishResult> result_tx;
};
struct PublishCancelled {
    Handle handle;
};
struct QueryPublished {
    base::OneshotSender<std::vector<std::shared_ptr<const DataTrackInfo>>> result_tx;
};
struct UnpublishRequest {
    Handle handle;
};
struct RepublishTracks {};
struct Shutdown {};
}  // namespace local_input

using LocalDataTrackInput = std::variant<local_input::PublishRequest, local_input::PublishCancelled,
                                         local_input::QueryPublished, local_input::UnpublishRequest, SfuPublishResponse,
                                         SfuUnpublishResponse, local_input::RepublishTracks, local_input::Shutdown>;

// "PublishCancelled(PublishCancelled { handle: Handle(7) })", "Shutdown", ...
std::string debug(const LocalDataTrackInput& input);

namespace local_output {
struct SfuPublishRequest {
    PublishRequestFields fields;
};
struct SfuUnpublishRequest {
    Handle handle;
};
struct PacketsAvailable {
    std::vector<std::vector<std::uint8_t>> packets;
};
}  // namespace local_output

using LocalDataTrackOutput =
    std::variant<local_output::SfuPublishRequest, local_output::SfuUnpublishRequest, local_output::PacketsAvailable>;

// What the room keeps to feed the manager. When the last copy goes, the manager is
// told to shut down.
class LocalManagerInput {
public:
    explicit LocalManagerInput(base::ChannelSender<LocalDataTrackInput> sender);
    [[nodiscard]] const base::ChannelSender<LocalDataTrackInput>& sender() const { return guard_->sender; }

private:
    struct Guard {
        explicit Guard(base::ChannelSender<LocalDataTrackInput> sender) : sender(std::move(sender)) {}
        Guard(const Guard&) = delete;
        base::ChannelSender<LocalDataTrackInput> sender;
        ~Guard();
    };
    std::shared_ptr<Guard> guard_;
};

struct InputError {
    std::string message;  // "Failed to handle input event"
    QueueFault cause = QueueFault::closed;
};

// Offers one input; fails only once the manager has ended.
[[nodiscard]] std::expected<void, InputError> data_track_manager_input(const LocalManagerInput& input,
                                                                       LocalDataTrackInput event);

// Which encodings of the options fit together.
[[nodiscard]] std::expected<void, InvalidSchemaReason> data_track_check_encodings(const DataTrackOptions& options);

struct LocalDataTrackManager;

struct LocalManagerParts {
    std::unique_ptr<LocalDataTrackManager> manager;
    LocalManagerInput input;
    QueueReceiver<LocalDataTrackOutput> outputs;
};

LocalManagerParts data_track_local_manager_new(std::shared_ptr<EncryptionProvider> encryption);

// The manager's task; ends after Shutdown.
boost::asio::awaitable<void> data_track_local_manager_run(std::unique_ptr<LocalDataTrackManager> manager);

// Publishes a data track: the manager's answer, or Timeout (the request is then
// withdrawn) or Disconnected when the manager has gone.
[[nodiscard]] boost::asio::awaitable<PublishResult> publish_data_track(const LocalManagerInput& input,
                                                                       DataTrackOptions options,
                                                                       std::chrono::milliseconds timeout);

// The records of the tracks that are published now.
[[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<const DataTrackInfo>>> query_published_data_tracks(
    const LocalManagerInput& input);

// ---- The manager's state, for its task and tests ---------------------------------------

struct LocalDataTrackManager {
    struct Pending {
        base::OneshotSender<PublishResult> result_tx;
    };
    struct Active {
        std::shared_ptr<DataTrackInfo> info;
        PublishStateWriter state;
    };
    using Descriptor = std::variant<Pending, Active>;
    // A track task the manager started, with the state that ends it. Kept apart from
    // the table: a track can leave the table with its task still running (a cancelled
    // or failed republish keeps its state), and the shutdown ends every one.
    struct Track {
        PublishStateWriter state;
        base::TaskHandle<void> task;
    };

    base::ChannelSender<LocalDataTrackInput> input_tx;
    // The sender the publish forwarders reach only weakly: it lives exactly as long as
    // the manager holds it, so a forwarder left waiting for its requester never keeps
    // the manager's input open.
    std::shared_ptr<const base::ChannelSender<LocalDataTrackInput>> forwarder_input;
    base::ChannelReceiver<LocalDataTrackInput> input_rx;
    QueueSender<LocalDataTrackOutput> output_tx;
    std::map<Handle, Descriptor> descriptors;
    std::vector<Track> tracks;
    std::shared_ptr<EncryptionProvider> encryption;
    std::uint16_t next_handle = 0;
};

// Builds a published track and its task, enters it as active, and returns its handle.
LocalDataTrack data_track_local_create_track(LocalDataTrackManager& manager,
                                             const boost::asio::any_io_executor& executor, DataTrackInfo info);

}  // namespace oru::room::data_track

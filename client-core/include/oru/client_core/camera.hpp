#pragma once

// The local camera as the client keeps it: one state (idle, preview, live, paused,
// paused with preview) that every camera command, the camera stop of leaving voice and
// the camera's device-loss task follow, one camera operation at a time; the published
// camera; the device list with its watcher; and the remote cameras watched in the
// voice room. The camera engine behind it (devices, capture, the room track) is the
// media side's, reached through `CameraEngine`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/base/async_mutex.hpp"
#include "oru/base/blocking_pool.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/shell/payloads.hpp"
#include "oru/wire/common.hpp"
#include "oru/wire/media.hpp"

namespace oru::client_core {

class VoiceSession;

// Why a capture did not start.
struct CameraStartError {
    enum class Kind : std::uint8_t { permission, idle, other };
    Kind kind = Kind::other;
    std::string text;  // the engine's display text (for `other`)
};

// The published camera, as the engine keeps it.
class CameraPublication {
public:
    virtual ~CameraPublication() = default;
};
using CameraPublicationPtr = std::shared_ptr<CameraPublication>;

// A remote camera received from the room: its requested layer (255 = let go).
class RemoteCameraWatch : public FrameSource {
public:
    static constexpr std::uint8_t no_layer = 255;
    virtual void request_layer(std::uint8_t layer) = 0;
    virtual std::uint8_t requested_layer() const = 0;
};

// The media side of the camera. The blocking calls run on the camera's own pool.
class CameraEngine {
public:
    virtual ~CameraEngine() = default;
    // Every camera, ordered by kind (built-in, USB, virtual). Blocking.
    virtual std::vector<model::CameraDevice> list() = 0;
    // Opens the device (nothing when it is open already and not gone). Blocking.
    [[nodiscard]] virtual std::expected<void, CameraStartError> start(const std::string& device) = 0;
    // Closes the open device; harmless when none is. Blocking.
    virtual void stop() = 0;
    // The open device has disappeared (cleared by the next start).
    virtual bool device_gone() const = 0;
    virtual void set_resolution(model::CameraResolution resolution) = 0;
    // Publishes the camera track of the room at the resolution; the room error's text.
    virtual boost::asio::awaitable<std::expected<CameraPublicationPtr, std::string>> publish(VoiceRoomHandle room) = 0;
    // Mutes or unmutes the track and holds pictures back from it (or not).
    virtual void pause(const CameraPublicationPtr& publication, bool paused) = 0;
    // Stops feeding the track and takes it out of the room; a failure is logged.
    virtual boost::asio::awaitable<void> unpublish(CameraPublicationPtr publication) = 0;
    // Asks for preview pictures (they are kept while asked for) and takes the newest
    // kept one as JPEG, at most `max_width` wide and mirrored. Blocking.
    virtual std::optional<std::string> preview_jpeg(std::uint32_t max_width) = 0;
    // The user's own picture while the camera captures (preview or live, paused or
    // not), as the tiles draw it; the same source every time.
    [[nodiscard]] virtual std::shared_ptr<FrameSource> self_view() = 0;
    // Starts the device watcher: `changed` gets each new list. Released with the handle.
    virtual std::shared_ptr<void> watch_devices(std::function<void(std::vector<model::CameraDevice>)> changed) = 0;
    // Receives a participant's camera (the first of `identities` that publishes one).
    virtual std::shared_ptr<RemoteCameraWatch> watch_remote(boost::asio::any_io_executor executor, VoiceRoomHandle room,
                                                            std::vector<std::string> identities,
                                                            std::uint8_t layer) = 0;
};

// The camera's records, kept by the voice owner beside the voice session's.
struct CameraRecords {
    model::CameraState state;
    CameraPublicationPtr publication;
    // The published track was last paused (muted) by the user's switch: set as the
    // pause is given, before the capture's stop that follows is awaited.
    bool publication_paused = false;
    std::shared_ptr<void> watcher;
    // The wishes kept for a voice session on the direct path (no room to receive from).
    std::map<model::Snowflake, model::CameraLayer> direct_wishes;
    // The camera step of a leave that stopped waiting for the operation in flight; it
    // runs once that operation ends.
    std::optional<base::TaskHandle<void>> stranded_leave;
};

// The state changes of the camera, one per entry point; each returns the state it
// leaves (read before the operation lock goes). The camera is part of the voice
// session it is given to: its records are the voice owner's, reached on the client's
// strand only (checked on every reach), and the engine's callbacks post to the strand.
class CameraCore : public std::enable_shared_from_this<CameraCore> {
public:
    struct Options {
        std::chrono::milliseconds task_period{500};
        // How long a leave waits for a camera operation in flight before it goes on
        // without it (the operation then ends on its own, out of the room).
        std::chrono::milliseconds leave_wait{1000};
    };
    explicit CameraCore(std::shared_ptr<CameraEngine> engine);
    CameraCore(std::shared_ptr<CameraEngine> engine, Options options);
    ~CameraCore();

    // The core of the client's voice session; none when the host has no camera.
    static CameraCore* of(Client& client);

    model::CameraState read_camera_state() const;
    std::optional<std::string> saved_camera_device(const ClientPtr& client) const;
    boost::asio::awaitable<std::vector<model::CameraDevice>> refresh_camera_list(ClientPtr client);
    boost::asio::awaitable<std::optional<std::string>> camera_preview_image(ClientPtr client);

    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, model::ClientError>> resolve_camera_device(
        ClientPtr client, std::optional<std::string> requested);

    [[nodiscard]] boost::asio::awaitable<std::expected<model::CameraState, model::ClientError>> start_desktop_camera(
        ClientPtr client, std::optional<std::string> device_id, std::optional<model::CameraResolution> resolution);
    [[nodiscard]] boost::asio::awaitable<std::expected<model::CameraState, model::ClientError>> set_camera_preview(
        ClientPtr client, std::optional<std::string> device_id);
    [[nodiscard]] boost::asio::awaitable<std::expected<model::CameraState, model::ClientError>> set_camera_paused(
        ClientPtr client, bool paused);
    [[nodiscard]] boost::asio::awaitable<std::expected<model::CameraState, model::ClientError>> set_camera_device(
        ClientPtr client, std::optional<std::string> device_id);
    boost::asio::awaitable<model::CameraState> stop_desktop_camera(ClientPtr client);
    // The camera stop; with `device_lost` the stop of a device that went away.
    boost::asio::awaitable<void> unpublish_camera(ClientPtr client, bool device_lost);

    // Remote cameras.
    [[nodiscard]] std::expected<void, model::ClientError> watch_camera(const ClientPtr& client, model::Snowflake user,
                                                                       model::CameraLayer layer);
    void unwatch_camera(const ClientPtr& client, model::Snowflake user);
    // The user is the signed-in user with the camera on.
    bool own_camera_on(const ClientPtr& client, model::Snowflake user) const;
    // The camera is published in the room and the user's switch holds it paused.
    bool camera_held_paused() const;
    // Mutes the published track again (a media server unmuted it while it is paused).
    void pause_camera_track_again();
    // The picture a tile draws for the user's camera: the own camera's self view
    // (mirrored, as in a mirror) while it is on, otherwise the watched remote camera;
    // none when neither is there.
    struct CameraVideo {
        std::shared_ptr<FrameSource> source;
        bool mirror = false;
    };
    [[nodiscard]] std::optional<CameraVideo> camera_video_view(const ClientPtr& client, model::Snowflake user) const;
    // The wishes kept for a voice session on the direct path (no room to receive from).
    std::map<model::Snowflake, model::CameraLayer> direct_camera_wishes() const;
    // Leaving voice: the camera stop when it is on, the direct-path wishes dropped.
    boost::asio::awaitable<void> leave_voice(ClientPtr client);

    const std::shared_ptr<CameraEngine>& engine() const { return engine_; }

    // The session the camera belongs to, whose client keeps the camera's records (none:
    // detached; the session detaches it as it goes).
    void attach(VoiceSession* session) { session_ = session; }

private:
    // The records, through the voice owner's strand-checked accessor.
    [[nodiscard]] CameraRecords& records(std::source_location where = std::source_location::current()) const;
    void emit_camera_state(const ClientPtr& client);
    // Pauses or resumes the published track, if there is one, and notes it.
    void pause_publication(bool paused);
    // The operation lock, or none when the session's waits end first (sign-out,
    // shutdown): the operation then ends unrun. For the operations of a camera in the
    // room; the preview's are not the session's.
    [[nodiscard]] boost::asio::awaitable<std::optional<base::AsyncMutex::Guard>> operation_turn();
    void spawn_camera_task(const ClientPtr& client);
    void ensure_camera_watch(const ClientPtr& client);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, model::ClientError>> await_camera_start(
        std::string device);
    boost::asio::awaitable<void> await_camera_stop();
    // After a failed start: the camera in use captures again on its own device, or
    // stops as lost when that cannot be opened.
    boost::asio::awaitable<void> restore_capture(ClientPtr client);
    boost::asio::awaitable<void> unpublish_locked(ClientPtr client, bool device_lost);
    // The camera out of the room that is being left, behind the operation in flight.
    static boost::asio::awaitable<void> leave_camera(std::shared_ptr<CameraCore> core, std::weak_ptr<Client> client);
    static boost::asio::awaitable<void> camera_task(std::weak_ptr<Client> client, std::weak_ptr<CameraCore> core,
                                                    std::chrono::milliseconds period);

    std::shared_ptr<CameraEngine> engine_;
    Options options_;
    base::BlockingPool pool_;
    // One camera operation at a time (each waits on the pool and the room).
    base::AsyncMutex operation_lock_;
    VoiceSession* session_ = nullptr;
};

// The state as the `cameraState` event and the commands write it.
[[nodiscard]] std::string camera_state_json(const model::CameraState& state);
// The client error of a failed capture start.
[[nodiscard]] model::ClientError camera_start_error(const CameraStartError& error);
// The identities that may carry a user's camera in the room: the user's own id only
// through a companion participant ("{id}#cam"), anyone else's desktop one first.
[[nodiscard]] std::vector<std::string> camera_identities(model::Snowflake user,
                                                         std::optional<model::Snowflake> signed_in);

// The member's camera as the voice room delivers it while it is watched; none
// otherwise. The viewer windows ask for it again whenever the camera may have changed.
[[nodiscard]] std::shared_ptr<FrameSource> remote_camera_view(Client& client, model::Snowflake user);

}  // namespace oru::client_core

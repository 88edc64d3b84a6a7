// The local camera's state machine and the remote cameras of the voice room.

#include "oru/client_core/camera.hpp"

#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/codec/shell/payloads.hpp"
#include "oru/json/record.hpp"
#include "oru/model/common/limits.hpp"
#include "../parts/media_access.hpp"

namespace oru::client_core {

namespace asio = boost::asio;
namespace m = oru::model;

namespace {

const std::shared_ptr<spdlog::logger>& camera_log() {
    static const auto log = base::logger("client_core::camera");
    return log;
}

bool needed(const m::CameraState& s) { return (s.on && !s.paused) || s.preview; }

// A camera stop that still has work once the session has ended, beyond the leave's: a
// preview on a device that went (the leave keeps a running preview), or the lost mark
// of an idle camera. A camera in the room is otherwise the leave's, or by then the next
// session's.
bool stop_outlives_session(const m::CameraState& s, bool device_lost) {
    return device_lost ? s.preview : (!s.on && s.device_lost);
}

std::uint8_t resolution_index(m::CameraResolution r) { return static_cast<std::uint8_t>(r); }

// The highest camera resolution the signed-in user's plan allows: 720p until the
// entitlements are known.
m::CameraResolution camera_ceiling(Client& client) {
    auto entitlements = client.entitlements();
    if (!entitlements) return m::CameraResolution::p720;
    const auto limits = m::entitlement_limits(*entitlements);
    const auto lines = m::stream_resolution_height(limits.max_camera.resolution);
    if (!lines || *lines >= 1080) return m::CameraResolution::p1080;
    return m::CameraResolution::p720;
}

// The own room of the voice session while it is connected; none otherwise.
VoiceRoomHandle current_voice_room(Client& client) {
    auto* session = VoiceSession::of(client);
    if (!session) return nullptr;
    const auto& s = session_state(*session);
    if (s.connection_state != m::VoiceConnectionState::connected) return nullptr;
    if (!room_connection(s.voice_room)) return nullptr;
    return s.voice_room;
}

// The room an operation began in is still the session's: a leave takes the room away
// (a switch or a join puts another in its place).
bool camera_room_still_current(Client& client, const VoiceRoomHandle& room) {
    auto* session = VoiceSession::of(client);
    return session && session_state(*session).voice_room == room;
}

// The room a camera start works in, held across its awaits. A leave meanwhile closes
// the room while this still holds it, which leaves the capture link and the room's
// tasks to the last holder: when the start ends in a room that is no longer the
// session's, it takes the room down whole.
struct StartRoomHold {
    ClientPtr client;
    VoiceRoomHandle room;
    StartRoomHold(ClientPtr c, VoiceRoomHandle r) : client(std::move(c)), room(std::move(r)) {}
    StartRoomHold(const StartRoomHold&) = delete;
    StartRoomHold& operator=(const StartRoomHold&) = delete;
    ~StartRoomHold() {
        if (!room || !client || camera_room_still_current(*client, room)) return;
        (void)base::spawn_detached(client->executor(), close_voice_room(std::move(room)), "client_core::camera",
                                   "the close of a room a camera start outlived");
    }
};

}  // namespace

std::string camera_state_json(const m::CameraState& state) { return json::to_text(state); }

m::ClientError camera_start_error(const CameraStartError& error) {
    switch (error.kind) {
        case CameraStartError::Kind::permission: return m::ClientError::camera_permission();
        case CameraStartError::Kind::idle: return m::ClientError::camera_idle();
        case CameraStartError::Kind::other: break;
    }
    return m::ClientError::camera(error.text);
}

std::vector<std::string> camera_identities(m::Snowflake user, std::optional<m::Snowflake> signed_in) {
    const auto id = std::to_string(user.value);
    if (signed_in && *signed_in == user) return {id + "#cam"};
    return {id, id + "#cam"};
}

CameraCore::CameraCore(std::shared_ptr<CameraEngine> engine) : CameraCore(std::move(engine), Options{}) {}

CameraCore::CameraCore(std::shared_ptr<CameraEngine> engine, Options options)
    : engine_(std::move(engine)), options_(options), pool_("oru-camera", 2, 32) {}

// The last holder may let the camera go off the strand (its client released once the
// runtime stopped): nothing else reaches it then.
CameraCore::~CameraCore() { pool_.stop(); }

CameraRecords& CameraCore::records(std::source_location where) const {
    if (!session_) {
        camera_log()->critical("camera: its records were reached with no voice session, at {}:{}", where.file_name(),
                               where.line());
        std::abort();
    }
    return voice_media(*session_, where).camera;
}

CameraCore* CameraCore::of(Client& client) {
    auto* session = VoiceSession::of(client);
    return session ? session->camera() : nullptr;
}

m::CameraState CameraCore::read_camera_state() const { return records().state; }

std::optional<std::string> CameraCore::saved_camera_device(const ClientPtr& client) const {
    return client->preferences().camera_device;
}

void CameraCore::emit_camera_state(const ClientPtr& client) {
    client->emit({ClientEventKind::cameraState, RawJson{camera_state_json(read_camera_state())}});
}

void CameraCore::ensure_camera_watch(const ClientPtr& client) {
    if (records().watcher) return;
    std::weak_ptr<Client> weak = client;
    // The watcher calls on its own thread: the list is told from the strand. The
    // client is not taken there, only on the strand: a copy taken on the watcher's
    // thread could be the client's last, and its end would join that same thread.
    records().watcher =
        engine_->watch_devices([weak, strand = client->executor()](std::vector<m::CameraDevice> devices) {
            asio::post(strand, [weak, devices = std::move(devices)] {
                if (auto strand_client = weak.lock())
                    strand_client->emit({ClientEventKind::cameras, RawJson{json::to_text(devices)}});
            });
        });
}

asio::awaitable<std::vector<m::CameraDevice>> CameraCore::refresh_camera_list(ClientPtr client) {
    ensure_camera_watch(client);
    // Each pool call is a named awaitable: g++ 12 destroys a temporary argument of a
    // coroutine twice when the call sits in a co_await expression (here a lambda
    // holding the engine).
    auto listing = pool_.run([engine = engine_] { return engine->list(); });
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::vector<m::CameraDevice>{};
    co_return std::move(*listed);
}

asio::awaitable<std::optional<std::string>> CameraCore::camera_preview_image(ClientPtr) {
    auto taking = pool_.run([engine = engine_] { return engine->preview_jpeg(320); });
    auto picture = co_await std::move(taking);
    if (!picture) co_return std::nullopt;
    co_return std::move(*picture);
}

asio::awaitable<std::expected<void, m::ClientError>> CameraCore::await_camera_start(std::string device) {
    auto starting = pool_.run([engine = engine_, device] { return engine->start(device); });
    auto started = co_await std::move(starting);
    // Work that never ran or threw is told as the task that ended abnormally.
    if (!started) co_return std::unexpected(m::ClientError::camera(base::blocking_task_text(started.error())));
    if (!*started) co_return std::unexpected(camera_start_error(started->error()));
    co_return std::expected<void, m::ClientError>{};
}

asio::awaitable<void> CameraCore::restore_capture(ClientPtr client) {
    // The engine closes the device that captures before it opens another, so a failed
    // start leaves nothing capturing. A camera in use goes back to the device its state
    // names; when that will not open either, the camera ends as one whose device went
    // away, so the page no longer shows a camera that gives no picture.
    const auto state = read_camera_state();
    if (!needed(state) || !state.device_id) co_return;
    auto reopened = co_await await_camera_start(*state.device_id);
    if (reopened) co_return;
    camera_log()->warn("camera: {} cannot be opened again; stopping the camera", *state.device_id);
    co_await unpublish_locked(std::move(client), true);
}

asio::awaitable<void> CameraCore::await_camera_stop() {
    // A stop cannot fail; a stop work that ends abnormally is not the caller's concern.
    auto stopping = pool_.run([engine = engine_] { engine->stop(); });
    (void)co_await std::move(stopping);
}

asio::awaitable<std::expected<std::string, m::ClientError>> CameraCore::resolve_camera_device(
    ClientPtr client, std::optional<std::string> requested) {
    // Every camera start comes here, also one that names its device: from then on
    // the page hears of cameras that come and go.
    ensure_camera_watch(client);
    if (requested && !requested->empty()) co_return *requested;
    const auto devices = co_await refresh_camera_list(client);
    if (devices.empty()) co_return std::unexpected(m::ClientError::camera("no camera is connected"));
    if (auto saved = saved_camera_device(client))
        for (const auto& d : devices)
            if (d.id == *saved) co_return d.id;
    co_return devices.front().id;
}

void CameraCore::spawn_camera_task(const ClientPtr& client) {
    (void)base::spawn_detached(client->executor(), camera_task(client, weak_from_this(), options_.task_period),
                               "client_core::camera", "the camera task");
}

asio::awaitable<void> CameraCore::camera_task(std::weak_ptr<Client> weak_client, std::weak_ptr<CameraCore> weak_core,
                                              std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        auto client = weak_client.lock();
        auto core = weak_core.lock();
        if (!client || !core) co_return;
        if (!needed(core->read_camera_state())) co_return;
        if (!core->engine_->device_gone()) continue;
        camera_log()->info("camera: the device is gone; stopping the camera");
        co_await core->unpublish_camera(client, true);
        co_return;
    }
}

asio::awaitable<std::optional<base::AsyncMutex::Guard>> CameraCore::operation_turn() {
    if (!session_) co_return co_await operation_lock_.lock();
    auto turn = co_await session_->lock_unless_ended(operation_lock_);
    co_return turn;
}

asio::awaitable<std::expected<m::CameraState, m::ClientError>> CameraCore::start_desktop_camera(
    ClientPtr client, std::optional<std::string> device_id, std::optional<m::CameraResolution> resolution) {
    // A start asked in a room that was left while it waited for its turn is not the
    // next room's: published there, its members would see the camera come and go. Held
    // weakly: a leave's close must still find the room its own to take down whole (its
    // capture link included) while this start waits behind a hung operation.
    std::weak_ptr<VoiceRoom> asked_in = current_voice_room(*client);
    const bool asked_in_a_room = !asked_in.expired();
    auto turn = co_await operation_turn();
    if (!turn) co_return std::unexpected(m::ClientError::cancelled());
    StartRoomHold hold{client, current_voice_room(*client)};
    auto& room = hold.room;
    if (!room || (asked_in_a_room && asked_in.lock() != room))
        co_return std::unexpected(m::ClientError::not_in_voice());
    auto* session = VoiceSession::of(*client);
    const bool allowed = session_state(*session).can_publish_camera;
    if (!allowed) co_return std::unexpected(m::ClientError::from_api(m::ApiError(m::ApiError::Forbidden{})));
    auto device = co_await resolve_camera_device(client, std::move(device_id));
    if (!device) co_return std::unexpected(device.error());

    const auto ceiling = camera_ceiling(*client);
    const auto wanted = resolution.value_or(ceiling);
    const auto choice = resolution_index(wanted) < resolution_index(ceiling) ? wanted : ceiling;
    engine_->set_resolution(choice);

    auto started = co_await await_camera_start(*device);
    if (!started) {
        co_await restore_capture(client);
        co_return std::unexpected(started.error());
    }

    pause_publication(false);
    if (!records().publication) {
        auto made = co_await engine_->publish(room);
        if (!made) {
            // The capture is the preview's again: on the device the preview's state
            // names, which may not be the one this start moved it to.
            if (read_camera_state().preview)
                co_await restore_capture(client);
            else
                co_await await_camera_stop();
            co_return std::unexpected(
                m::ClientError::camera(fmt::format("video error: publish camera: {}", made.error())));
        }
        records().publication = std::move(*made);
        records().publication_paused = false;
    }
    // A leave that stopped waiting for this start has gone on without it: the camera
    // comes out of the room it was published to and stays off.
    if (!camera_room_still_current(*client, room)) {
        const bool told = read_camera_state().on;
        co_await unpublish_locked(client, false);
        if (!told) emit_camera_state(client);
        co_return std::unexpected(m::ClientError::not_in_voice());
    }
    room.reset();
    auto& camera = records().state;
    camera.on = true;
    camera.paused = false;
    camera.device_lost = false;
    camera.device_id = *device;
    spawn_camera_task(client);
    emit_camera_state(client);
    co_return read_camera_state();
}

asio::awaitable<std::expected<m::CameraState, m::ClientError>> CameraCore::set_camera_preview(
    ClientPtr client, std::optional<std::string> device_id) {
    // Not ended with the session: the settings page ends its preview after a sign-out.
    auto guard = co_await operation_lock_.lock();
    if (!device_id) {
        auto& camera = records().state;
        camera.preview = false;
        if (!camera.on) camera.device_id.reset();
        const bool keep_capture = camera.on && !camera.paused;
        if (!keep_capture) co_await await_camera_stop();
    } else {
        auto device = co_await resolve_camera_device(client, std::move(device_id));
        if (!device) co_return std::unexpected(device.error());
        auto started = co_await await_camera_start(*device);
        if (!started) {
            co_await restore_capture(client);
            co_return std::unexpected(started.error());
        }
        auto& camera = records().state;
        camera.preview = true;
        camera.device_lost = false;
        camera.device_id = *device;
        spawn_camera_task(client);
    }
    emit_camera_state(client);
    co_return read_camera_state();
}

asio::awaitable<std::expected<m::CameraState, m::ClientError>> CameraCore::set_camera_paused(ClientPtr client,
                                                                                             bool paused) {
    auto turn = co_await operation_turn();
    if (!turn) co_return std::unexpected(m::ClientError::cancelled());
    const auto before = read_camera_state();
    if (!before.on) co_return std::unexpected(m::ClientError::camera("the camera is off"));
    if (!paused && before.device_id) {
        auto started = co_await await_camera_start(*before.device_id);
        if (!started) {
            // The failed start closed the preview's capture and cleared the device's
            // lost mark, so no camera check would ever notice the dead preview.
            co_await restore_capture(client);
            co_return std::unexpected(started.error());
        }
        spawn_camera_task(client);
    }
    pause_publication(paused);
    if (paused && !before.preview) co_await await_camera_stop();
    records().state.paused = paused;
    emit_camera_state(client);
    co_return read_camera_state();
}

asio::awaitable<std::expected<m::CameraState, m::ClientError>> CameraCore::set_camera_device(
    ClientPtr client, std::optional<std::string> device_id) {
    if (device_id && device_id->empty()) device_id.reset();
    client->update_preferences([&](Preferences& p) { p.camera_device = device_id; });
    // Not ended with the session either: it may move the settings page's preview.
    auto guard = co_await operation_lock_.lock();
    const auto state = read_camera_state();
    if (needed(state) && device_id && state.device_id != device_id) {
        auto started = co_await await_camera_start(*device_id);
        if (!started) {
            co_await restore_capture(client);
            co_return std::unexpected(started.error());
        }
        records().state.device_id = device_id;
        spawn_camera_task(client);
        emit_camera_state(client);
    }
    co_return read_camera_state();
}

asio::awaitable<m::CameraState> CameraCore::stop_desktop_camera(ClientPtr client) {
    co_await unpublish_camera(client, false);
    co_return read_camera_state();
}

asio::awaitable<void> CameraCore::unpublish_camera(ClientPtr client, bool device_lost) {
    // Once the session ended, the leave that ends it takes the camera out of the room,
    // and a stop queued behind an operation in flight gives way rather than wait for it.
    // What lies outside the room outlives the session as the preview does, and so its
    // stop waits for the camera's own turn, as the preview's commands do.
    auto turn = co_await operation_turn();
    if (!turn) {
        if (!stop_outlives_session(read_camera_state(), device_lost)) co_return;
        auto own_turn = co_await operation_lock_.lock();
        turn.emplace(std::move(own_turn));
        if (!stop_outlives_session(read_camera_state(), device_lost)) co_return;
    }
    // Several camera tasks may see the same loss; the first one stops the camera and
    // tells the front end, the others find nothing left to stop.
    if (device_lost && !needed(read_camera_state())) co_return;
    // A loss seen before a move to another device took its turn was the old device's:
    // the move's start cleared it, and the device open now stays.
    if (device_lost && !engine_->device_gone()) co_return;
    co_await unpublish_locked(std::move(client), device_lost);
}

asio::awaitable<void> CameraCore::unpublish_locked(ClientPtr client, bool device_lost) {
    auto publication = std::exchange(records().publication, nullptr);
    records().publication_paused = false;
    if (publication) co_await engine_->unpublish(std::move(publication));
    auto& camera = records().state;
    const bool was_on = camera.on;
    camera.on = false;
    camera.paused = false;
    if (device_lost) {
        camera.preview = false;
        camera.device_lost = true;
        camera.device_id.reset();
    } else {
        camera.device_lost = false;
        if (!camera.preview) camera.device_id.reset();
    }
    const bool preview = camera.preview;
    if (!preview) co_await await_camera_stop();
    if (was_on || device_lost) emit_camera_state(client);
}

bool CameraCore::own_camera_on(const ClientPtr& client, m::Snowflake user) const {
    auto me = client->my_user_id();
    if (!me || *me != user) return false;
    return read_camera_state().on;
}

void CameraCore::pause_publication(bool paused) {
    const auto& publication = records().publication;
    if (!publication) return;
    engine_->pause(publication, paused);
    records().publication_paused = paused;
}

bool CameraCore::camera_held_paused() const { return records().publication && records().publication_paused; }

void CameraCore::pause_camera_track_again() {
    if (camera_held_paused()) engine_->pause(records().publication, true);
}

std::shared_ptr<FrameSource> remote_camera_view(Client& client, m::Snowflake user) {
    const auto& cameras = voice_media(client).voice.remote_cameras;
    auto it = cameras.find(user);
    return it == cameras.end() ? nullptr : it->second;
}

std::optional<CameraCore::CameraVideo> CameraCore::camera_video_view(const ClientPtr& client, m::Snowflake user) const {
    if (own_camera_on(client, user)) {
        auto own = engine_->self_view();
        if (!own) return std::nullopt;
        return CameraVideo{std::move(own), true};
    }
    auto remote = remote_camera_view(*client, user);
    if (!remote) return std::nullopt;
    return CameraVideo{std::move(remote), false};
}

std::expected<void, m::ClientError> CameraCore::watch_camera(const ClientPtr& client, m::Snowflake user,
                                                             m::CameraLayer layer) {
    if (own_camera_on(client, user)) return {};
    auto* session = VoiceSession::of(*client);
    if (!session) return std::unexpected(m::ClientError::not_in_voice());
    // The session's room, none outside voice; a session without a room of its own
    // runs on the direct path, as a direct call always does.
    const bool direct_call = voice_media(*client).direct_call.has_value();
    const auto& voice_room = session_state(*session).voice_room;
    if (!voice_room && !direct_call) return std::unexpected(m::ClientError::not_in_voice());
    const auto room = room_connection(voice_room) ? voice_room : nullptr;
    if (!room) {
        records().direct_wishes[user] = layer;
        return {};
    }
    const auto wanted = static_cast<std::uint8_t>(layer);
    const auto me = client->my_user_id();
    auto& cameras = voice_media(*client).voice.remote_cameras;
    if (auto it = cameras.find(user); it != cameras.end()) {
        if (auto* watch = dynamic_cast<RemoteCameraWatch*>(it->second.get())) {
            watch->request_layer(wanted);
            return {};
        }
    }
    cameras[user] = engine_->watch_remote(client->executor(), room, camera_identities(user, me), wanted);
    return {};
}

void CameraCore::unwatch_camera(const ClientPtr& client, m::Snowflake user) {
    const auto& cameras = voice_media(*client).voice.remote_cameras;
    if (auto it = cameras.find(user); it != cameras.end())
        if (auto* watch = dynamic_cast<RemoteCameraWatch*>(it->second.get()))
            watch->request_layer(RemoteCameraWatch::no_layer);
    records().direct_wishes.erase(user);
}

std::map<m::Snowflake, m::CameraLayer> CameraCore::direct_camera_wishes() const { return records().direct_wishes; }

asio::awaitable<void> CameraCore::leave_voice(ClientPtr client) {
    records().direct_wishes.clear();
    // A start holds the camera until it has published and only then marks it on, so the
    // camera comes out behind the operation in flight, or it would be found off and left
    // published in the closed room, still capturing. The leave waits for that a short
    // while only: a device open or a publish that hangs must not hold it (nor the exit,
    // which gives the client 3 s). An operation still running then ends on its own: a
    // start finds its room gone and takes itself out, and this step follows the rest.
    auto leaving = base::spawn(client->executor(), leave_camera(shared_from_this(), client));
    // An earlier leave's step still queued behind that operation means this one waits
    // behind the same operation: waiting again would only add to the exit (its
    // shutdown leaves, then its sign-out leaves again), and the step still runs in turn.
    auto& behind = records().stranded_leave;
    const bool stuck = behind && !behind->is_finished();
    if (stuck) {
        behind = std::move(leaving);
        co_return;
    }
    auto left = co_await leaving.join_for(options_.leave_wait);
    if (!left && left.error().kind == base::TaskError::Kind::timed_out) {
        camera_log()->warn("camera: an operation still runs as voice is left; it ends on its own");
        records().stranded_leave = std::move(leaving);
    }
}

asio::awaitable<void> CameraCore::leave_camera(std::shared_ptr<CameraCore> core, std::weak_ptr<Client> weak_client) {
    auto guard = co_await core->operation_lock_.lock();
    // The client is not kept for a step that may run long after the leave.
    auto client = weak_client.lock();
    if (!client) co_return;
    if (core->read_camera_state().on) co_await core->unpublish_locked(std::move(client), false);
}

}  // namespace oru::client_core

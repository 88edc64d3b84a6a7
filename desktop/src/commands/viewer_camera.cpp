// The streamer's camera inside a stream viewer window: the page chooses the corner,
// the size and whether the camera takes the large picture; the camera then leaves
// the inline view, since it is seen in the window instead.

#include "modules.hpp"
#include <boost/asio/post.hpp>

#include <mutex>

#include "oru/client_core/camera.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace cc = oru::client_core;
namespace m = oru::model;

// The member's camera: for the signed-in user the own camera while it is on (the
// viewer of one's own share shows oneself), else the watched camera as the room
// delivers it. The window asks
// on its own loop, possibly after a sign-out, while the client's cameras live on its
// strand: each look answers what the strand last found and asks it again, so a camera
// that comes or goes shows at the window's next look.
StreamWindowHost::CameraLookup camera_of(const cc::ClientPtr& client, m::Snowflake user) {
    struct Found {
        std::mutex mutex;
        std::shared_ptr<cc::FrameSource> view;
    };
    auto found = std::make_shared<Found>();
    return [weak = std::weak_ptr<cc::Client>(client), user, found]() -> std::shared_ptr<cc::FrameSource> {
        auto c = weak.lock();
        if (!c) return nullptr;
        boost::asio::post(c->executor(), [weak, user, found] {
            auto strand_client = weak.lock();
            std::shared_ptr<cc::FrameSource> view;
            if (const auto* camera = strand_client ? cc::CameraCore::of(*strand_client) : nullptr) {
                if (auto video = camera->camera_video_view(strand_client, user)) view = std::move(video->source);
            } else if (strand_client) {
                view = cc::remote_camera_view(*strand_client, user);
            }
            std::lock_guard lock(found->mutex);
            found->view = std::move(view);
        });
        std::lock_guard lock(found->mutex);
        return found->view;
    };
}

boost::asio::awaitable<CommandResult> set_viewer_camera(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.viewers) co_return std::unexpected(not_available(call.command, "viewers"));
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    ORU_TRY_ARG(camera, command_arg_optional_record<m::ViewerCamera>(arg(call, "camera")));
    // Without windows no member has one: nothing changes, as for a member without.
    auto host = ctx.viewers->host();
    if (!host) co_return std::string("null");
    const bool shown = host->show_camera(user.value, camera, camera ? camera_of(ctx.client, user) : nullptr);
    if (shown && camera && ctx.viewers->inline_view()) ctx.viewers->inline_view()->remove(VideoKey{user, true});
    co_return std::string("null");
}

constexpr Entry viewer_camera_entries[] = {
    {"set_viewer_camera", set_viewer_camera},
};

}  // namespace

StreamWindowHost::ViewerAccess viewer_access(const CommandContext& ctx, m::Snowflake user) {
    std::weak_ptr<cc::Client> client = ctx.client;
    std::weak_ptr<ShellHost> app = ctx.app;
    StreamWindowHost::ViewerAccess access;
    access.volume = [client, user] {
        auto c = client.lock();
        if (!c) return 1.0F;
        const auto volumes = c->user_volumes();
        auto it = volumes.find(user);
        return it == volumes.end() ? 1.0F : it->second.stream;
    };
    // On the window's loop: the client stores the volume at once and tells its voice
    // side on its strand.
    access.set_volume = [client, app, user](float volume) {
        if (auto c = client.lock()) c->set_user_stream_volume(user, volume);
        auto shell = app.lock();
        if (!shell) return;
        std::string payload;
        json::Writer w(payload);
        w.begin_object();
        w.key("userId");
        w.decimal_string(user.value);
        w.key("volume");
        w.f32(volume);
        w.end_object();
        shell->emit("volume://stream", std::move(payload));
    };
    // The window's loop tells; the watch ends on the client's own executor.
    access.closed = [client, user] {
        auto c = client.lock();
        if (!c) return;
        boost::asio::post(c->executor(), [weak = std::weak_ptr<cc::Client>(c), user] {
            auto alive = weak.lock();
            auto* session = alive ? cc::VoiceSession::of(*alive) : nullptr;
            if (session && session->share()) session->share()->stop_watching_stream(alive, user);
        });
    };
    return access;
}

std::span<const Entry> viewer_camera_commands() { return viewer_camera_entries; }

}  // namespace oru::desktop::commands

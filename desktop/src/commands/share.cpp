// The screen share and stream watching commands: the sources that can be shared, the
// own share's start, change and stop, the share modes, watching another member's
// stream and its viewer window. Each is a thin call into the voice session's share
// side; the windows are the shell's.

#include <span>
#include <vector>

#include <fmt/format.h>

#include "modules.hpp"
#include "oru/base/blocking_pool.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/client_core/camera.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/codec/voice/share.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/locale.hpp"
#include "oru/desktop/viewer/viewer_controls.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/document.hpp"

namespace oru::desktop::commands {

namespace {

namespace cc = oru::client_core;
namespace m = oru::model;

// Window and graphics calls of the listing block: they run here, never on the runtime.
base::BlockingPool& share_pool() {
    static base::BlockingPool pool("oru-share", 2, 16);
    return pool;
}

Rejection viewing_error(std::string message) { return reject(m::CommandError{m::CommandLayerError{10101, message}}); }

[[nodiscard]] bool own_id(const CommandContext& ctx, m::Snowflake user) {
    auto me = ctx.client->my_user_id();
    return me && *me == user;
}

[[nodiscard]] std::expected<cc::VoiceShare*, Rejection> share_of(const CommandContext& ctx) {
    auto* session = cc::VoiceSession::of(*ctx.client);
    if (!session || !session->share())
        return std::unexpected(reject(m::ClientError::voice("screen share is not available on this device")));
    return session->share().get();
}

// What the window loop answers for an open, awaited without holding the runtime: a
// loop that ends without answering is an open that failed.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> window_opened(
    StreamWindowHost& host, std::uint64_t user_id, std::shared_ptr<cc::FrameSource> source, std::string title,
    StreamWindowHost::ViewerAccess access) {
    auto [sender, receiver] = base::make_oneshot<std::expected<void, std::string>>();
    auto held =
        std::make_shared<std::optional<base::OneshotSender<std::expected<void, std::string>>>>(std::move(sender));
    auto asked = host.open(user_id, std::move(source), std::move(title), std::move(access),
                           [held](std::expected<void, std::string> made) {
                               if (auto to = std::exchange(*held, std::nullopt))
                                   (void)std::move(*to).send(std::move(made));
                           });
    if (!asked) co_return std::unexpected(asked.error());
    auto made = co_await receiver.receive();
    if (!made) co_return std::unexpected(std::string("viewer window: the window loop has ended"));
    co_return std::move(*made);
}

// The member's viewer window: an open one comes forward; otherwise it opens on the
// member's watched stream (or, for the own id, on the own share's picture).
[[nodiscard]] boost::asio::awaitable<std::expected<void, Rejection>> open_viewer(const CommandContext& ctx,
                                                                                 cc::VoiceShare& share,
                                                                                 m::Snowflake user_id) {
    auto host = ctx.viewers ? ctx.viewers->host() : nullptr;
    if (host && host->is_open(user_id.value)) {
        // Named awaitables: g++ 12 may destroy a co_await expression's temporaries twice.
        auto raising = window_opened(*host, user_id.value, nullptr, {}, {});
        if (auto raised = co_await std::move(raising); !raised)
            co_return std::unexpected(viewing_error(raised.error()));
        co_return std::expected<void, Rejection>{};
    }
    const bool own = own_id(ctx, user_id);
    // The window holds its picture weakly: the share keeps the own one while it is open.
    auto source = own ? share.hold_own_picture_for_viewer(ctx.client) : share.stream_video_view(ctx.client, user_id);
    if (!source) co_return std::unexpected(viewing_error("the stream is not being watched"));
    std::expected<void, std::string> opened = std::unexpected(std::string("viewer window: no display here"));
    if (host) {
        auto title = viewer_window_title(current_ui_language(), ctx.client->with_store([&](const cc::Store& s) {
            return viewer_member_name(s, user_id);
        }));
        // The window has its access from the start: the user may close it before
        // this command hears that it opened, and that close ends the watch too.
        auto opening =
            window_opened(*host, user_id.value, std::move(source), std::move(title), viewer_access(ctx, user_id));
        opened = co_await std::move(opening);
    }
    if (!opened) {
        if (own) share.stop_watching_stream(ctx.client, user_id);  // no window holds the picture
        co_return std::unexpected(viewing_error(opened.error()));
    }
    co_return std::expected<void, Rejection>{};
}

boost::asio::awaitable<CommandResult> list_share_sources(const CommandContext& ctx, const InvokeMessage&) {
    auto share = share_of(ctx);
    if (!share) co_return std::unexpected(share.error());
    // A named awaitable: g++ 12 destroys a lambda inside a co_await expression twice,
    // and this one holds the share media (its count would drop one too many).
    auto listing = share_pool().run([sources = (*share)->sources()] { return sources->sources(); });
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(reject(m::ClientError::protocol(base::blocking_error_text(listed.error()))));
    std::string out = "[";
    for (const auto& source : *listed) {
        if (out.size() > 1) out += ',';
        out += json::to_text(source);
    }
    out += ']';
    co_return out;
}

boost::asio::awaitable<CommandResult> start_screen_share(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(source_id, command_arg_string(arg(call, "sourceId")));
    ORU_TRY_ARG(kind, command_arg_enum(arg(call, "kind"), enum_names::share_source_kind));
    ORU_TRY_ARG(resolution, command_arg_optional_enum(arg(call, "resolution"), enum_names::share_resolution_cap));
    ORU_TRY_ARG(fps, command_arg_u32(arg(call, "fps")));
    ORU_TRY_ARG(content, command_arg_optional_enum(arg(call, "content"), enum_names::share_content));
    ORU_TRY_ARG(cursor, command_arg_optional_bool(arg(call, "cursor")));
    ORU_TRY_ARG(audio, command_arg_optional_enum(arg(call, "audio"), enum_names::share_audio_choice));
    ORU_TRY_ARG(mode, command_arg_optional_enum(arg(call, "mode"), enum_names::stream_mode));
    auto share = share_of(ctx);
    if (!share) co_return std::unexpected(share.error());
    m::ShareSettings settings;
    settings.source_id = std::move(source_id);
    settings.kind = static_cast<m::ShareSourceKind>(kind);
    settings.resolution = static_cast<m::ShareResolutionCap>(resolution.value_or(0));
    settings.fps = fps;
    settings.content = static_cast<m::ShareContent>(content.value_or(0));
    settings.cursor = cursor.value_or(true);
    settings.audio = static_cast<m::ShareAudioChoice>(audio.value_or(1));
    const auto stream_mode = static_cast<m::StreamMode>(mode.value_or(0));
    auto started = co_await (*share)->share_screen_in_voice(ctx.client, std::move(settings), stream_mode);
    if (!started) co_return std::unexpected(reject(started.error()));
    co_return cc::share_result_json(*started);
}

boost::asio::awaitable<CommandResult> update_screen_share(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(settings, command_arg_record<m::ShareSettings>(arg(call, "settings")));
    auto share = share_of(ctx);
    if (!share) co_return std::unexpected(share.error());
    auto changed = co_await (*share)->update_screen_share(ctx.client, std::move(settings));
    if (!changed) co_return std::unexpected(reject(changed.error()));
    co_return cc::share_result_json(*changed);
}

boost::asio::awaitable<CommandResult> stop_screen_share(const CommandContext& ctx, const InvokeMessage&) {
    auto share = share_of(ctx);
    if (!share) co_return done;
    co_await (*share)->end_screen_share(ctx.client, "stopped by the user", false);
    co_return done;
}

boost::asio::awaitable<CommandResult> share_modes(const CommandContext& ctx, const InvokeMessage&) {
    auto share = share_of(ctx);
    if (!share) co_return cc::share_modes_json({});
    co_return cc::share_modes_json((*share)->compute_share_modes(ctx.client));
}

// The watch commands need the viewers (a host without them, as the script host run
// without windows, refuses them before anything runs). The application handle they
// use only to tell the page of a volume set in a window, so a host without one
// keeps them.
boost::asio::awaitable<CommandResult> watch_stream(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.viewers) co_return std::unexpected(not_available(call.command, "viewers"));
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    ORU_TRY_ARG(popout, command_arg_optional_bool(arg(call, "popout")));
    auto share = share_of(ctx);
    if (!share) co_return std::unexpected(share.error());
    auto watched = co_await (*share)->watch_stream(ctx.client, user);
    if (!watched) co_return std::unexpected(reject(watched.error()));
    if (popout.value_or(true)) {
        if (auto opened = co_await open_viewer(ctx, **share, user); !opened) {
            (*share)->stop_watching_stream(ctx.client, user);
            co_return std::unexpected(opened.error());
        }
    }
    co_return done;
}

boost::asio::awaitable<CommandResult> stop_watching(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.viewers) co_return std::unexpected(not_available(call.command, "viewers"));
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    if (auto host = ctx.viewers->host()) (void)host->close(user.value);
    if (const auto& tiles = ctx.viewers->inline_view()) tiles->release_stream(user);
    if (auto share = share_of(ctx)) (*share)->stop_watching_stream(ctx.client, user);
    co_return done;
}

boost::asio::awaitable<CommandResult> open_stream_window(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.viewers) co_return std::unexpected(not_available(call.command, "viewers"));
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    auto share = share_of(ctx);
    if (!share) co_return std::unexpected(share.error());
    if (auto opened = co_await open_viewer(ctx, **share, user); !opened) co_return std::unexpected(opened.error());
    co_return done;
}

boost::asio::awaitable<CommandResult> stream_visibility(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.viewers) co_return std::unexpected(not_available(call.command, "viewers"));
    auto host = ctx.viewers->host();
    const bool main = host && host->main_in_view();
    const bool popout = host && host->any_in_view();
    co_return fmt::format(R"({{"main":{},"popout":{}}})", main, popout);
}

// ---- The inline view ---------------------------------------------------------------

// A tile of the page as its viewport: clip absent or null is the whole rect.
[[nodiscard]] InlineViewport viewport_of(const m::InlineTile& tile) {
    const auto rect_of = [](const m::InlineRect& r) { return InlineRect{r.x, r.y, r.width, r.height}; };
    const InlineRect rect = rect_of(tile.rect);
    return InlineViewport{VideoKey{tile.user_id, tile.camera}, rect, tile.clip ? rect_of(*tile.clip) : rect};
}

[[nodiscard]] std::expected<std::shared_ptr<InlineView>, Rejection> inline_of(const CommandContext& ctx,
                                                                              std::string_view command) {
    if (!ctx.viewers || !ctx.viewers->inline_view()) return std::unexpected(not_available(command, "inline"));
    return ctx.viewers->inline_view();
}

boost::asio::awaitable<CommandResult> set_inline_viewports(const CommandContext& ctx, const InvokeMessage& call) {
    auto view = inline_of(ctx, call.command);
    if (!view) co_return std::unexpected(view.error());
    // The tiles' own reader: each tile and rectangle an object or an array of its
    // fields in order, a field given twice refused.
    ORU_TRY_ARG(tiles, command_arg_record<std::vector<m::InlineTile>>(arg(call, "tiles")));
    std::vector<InlineViewport> viewports;
    viewports.reserve(tiles.size());
    for (const auto& tile : tiles) viewports.push_back(viewport_of(tile));
    (*view)->set_viewports(std::move(viewports));
    co_return done;
}

boost::asio::awaitable<CommandResult> show_inline_stream(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "app"));
    auto view = inline_of(ctx, call.command);
    if (!view) co_return std::unexpected(view.error());
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    auto share = share_of(ctx);
    auto source = share ? (*share)->stream_video_view(ctx.client, user) : nullptr;
    if (!source) co_return std::unexpected(viewing_error("the stream is not being watched"));
    // The own share's picture comes in a holder of its own, a wish that keeps it
    // coming: the tile holds that. Anyone else's is the voice session's watch.
    const auto me = ctx.client->my_user_id();
    auto wish = me && *me == user ? source : nullptr;
    if (auto shown = (*view)->show(VideoKey{user, false}, source, false, std::move(wish)); !shown)
        co_return std::unexpected(reject(m::CommandError{shown.error()}));
    co_return done;
}

boost::asio::awaitable<CommandResult> hide_inline_stream(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "app"));
    auto view = inline_of(ctx, call.command);
    if (!view) co_return std::unexpected(view.error());
    ORU_TRY_ARG(user, command_arg_optional_id(arg(call, "userId")));
    if (user)
        (*view)->release_stream(*user);
    else
        (*view)->hide();
    co_return done;
}

boost::asio::awaitable<CommandResult> show_inline_camera(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "app"));
    auto view = inline_of(ctx, call.command);
    if (!view) co_return std::unexpected(view.error());
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    auto* camera = cc::CameraCore::of(*ctx.client);
    auto video = camera ? camera->camera_video_view(ctx.client, user) : std::nullopt;
    if (!video) co_return std::unexpected(viewing_error("the camera is not being watched"));
    if (auto shown = (*view)->show(VideoKey{user, true}, video->source, video->mirror); !shown)
        co_return std::unexpected(reject(m::CommandError{shown.error()}));
    co_return done;
}

boost::asio::awaitable<CommandResult> hide_inline_camera(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "app"));
    auto view = inline_of(ctx, call.command);
    if (!view) co_return std::unexpected(view.error());
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    (*view)->remove(VideoKey{user, true});
    co_return done;
}

constexpr Entry share_entries[] = {
    {"list_share_sources", list_share_sources},
    {"open_stream_window", open_stream_window},
    {"share_modes", share_modes},
    {"start_screen_share", start_screen_share},
    {"stop_screen_share", stop_screen_share},
    {"stop_watching", stop_watching},
    {"stream_visibility", stream_visibility},
    {"update_screen_share", update_screen_share},
    {"watch_stream", watch_stream},
    {"set_inline_viewports", set_inline_viewports},
    {"show_inline_stream", show_inline_stream},
    {"hide_inline_stream", hide_inline_stream},
    {"show_inline_camera", show_inline_camera},
    {"hide_inline_camera", hide_inline_camera},
};

}  // namespace

std::span<const Entry> share_commands() { return share_entries; }

}  // namespace oru::desktop::commands

// The local camera (the list, the saved device, the state, the preview picture, the
// start, preview, pause, device and stop) and the remote cameras watched in the voice
// room: each a thin call into the client's camera core.

#include "modules.hpp"
#include "oru/client_core/camera.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/shell/payloads.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/record.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace cc = oru::client_core;
namespace m = oru::model;

// The client's camera; a host without one has no camera.
[[nodiscard]] std::expected<cc::CameraCore*, Rejection> camera_of(const CommandContext& ctx) {
    auto* camera = cc::CameraCore::of(*ctx.client);
    if (!camera) return std::unexpected(reject(m::ClientError::camera("the camera is not available here")));
    return camera;
}

// Shared by the commands whose camera call can fail: an error becomes a rejection, a state becomes
// its JSON text.
CommandResult state_reply(const std::expected<m::CameraState, m::ClientError>& state) {
    if (!state) return std::unexpected(reject(state.error()));
    return cc::camera_state_json(*state);
}

// Listing needs the camera core, so a host without one gets a rejection here rather than an empty
// list.
boost::asio::awaitable<CommandResult> cameras(const CommandContext& ctx, const InvokeMessage&) {
    auto camera = camera_of(ctx);
    if (!camera) co_return std::unexpected(camera.error());
    auto list = co_await (*camera)->refresh_camera_list(ctx.client);
    co_return json::to_text(list);
}

// Reads the saved preference and never touches the camera core, so it also answers on a host
// without a camera. With nothing saved the reply is `done`.
boost::asio::awaitable<CommandResult> get_camera_device(const CommandContext& ctx, const InvokeMessage&) {
    auto saved = ctx.client->preferences().camera_device;
    if (!saved) co_return done;
    std::string out;
    json::Writer w(out);
    // The writer produces a quoted and escaped JSON string, since the reply is JSON text and a
    // device id may contain quotes or backslashes.
    w.string(*saved);
    co_return out;
}

// A host without a camera reports a default-constructed state instead of a rejection, so asking
// for the state never fails for that reason.
boost::asio::awaitable<CommandResult> camera_state(const CommandContext& ctx, const InvokeMessage&) {
    auto camera = camera_of(ctx);
    if (!camera) co_return cc::camera_state_json(m::CameraState{});
    co_return cc::camera_state_json((*camera)->read_camera_state());
}

// A missing camera and a missing picture get the same `done` reply; otherwise the picture travels
// as a data URL inside a JSON string.
boost::asio::awaitable<CommandResult> camera_preview_image(const CommandContext& ctx, const InvokeMessage&) {
    auto camera = camera_of(ctx);
    if (!camera) co_return done;
    auto picture = co_await (*camera)->camera_preview_image(ctx.client);
    if (!picture) co_return done;
    std::string out;
    json::Writer w(out);
    w.string(jpeg_data_url(*picture));
    co_return out;
}

boost::asio::awaitable<CommandResult> start_desktop_camera(const CommandContext& ctx, const InvokeMessage& call) {
    // Arguments are read before the camera is looked up, so a malformed call is reported as such
    // even on a host that has no camera. The other commands with arguments keep this order.
    ORU_TRY_ARG(device, command_arg_optional_string(arg(call, "deviceId")));
    ORU_TRY_ARG(resolution, command_arg_optional_enum(arg(call, "resolution"), enum_names::camera_resolution));
    auto camera = camera_of(ctx);
    if (!camera) co_return std::unexpected(camera.error());
    std::optional<m::CameraResolution> wanted;
    // The index from `camera_resolution` is cast directly: "360p" is 0, "720p" 1 and "1080p" 2, so
    // `m::CameraResolution` must number its values the same way. An omitted resolution stays empty
    // and is left to the camera core.
    if (resolution) wanted = static_cast<m::CameraResolution>(*resolution);
    auto state = co_await (*camera)->start_desktop_camera(ctx.client, std::move(device), wanted);
    co_return state_reply(state);
}

boost::asio::awaitable<CommandResult> set_camera_preview(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(device, command_arg_optional_string(arg(call, "deviceId")));
    auto camera = camera_of(ctx);
    if (!camera) co_return std::unexpected(camera.error());
    auto state = co_await (*camera)->set_camera_preview(ctx.client, std::move(device));
    co_return state_reply(state);
}

boost::asio::awaitable<CommandResult> set_camera_paused(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(paused, command_arg_bool(arg(call, "paused")));
    auto camera = camera_of(ctx);
    if (!camera) co_return std::unexpected(camera.error());
    auto state = co_await (*camera)->set_camera_paused(ctx.client, paused);
    co_return state_reply(state);
}

// A missing or null `deviceId` is accepted and reaches the core as an empty optional.
boost::asio::awaitable<CommandResult> set_camera_device(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(device, command_arg_optional_string(arg(call, "deviceId")));
    auto camera = camera_of(ctx);
    if (!camera) co_return std::unexpected(camera.error());
    auto state = co_await (*camera)->set_camera_device(ctx.client, std::move(device));
    co_return state_reply(state);
}

// Stopping where there is no camera succeeds with the default state, unlike starting, which is
// rejected.
boost::asio::awaitable<CommandResult> stop_desktop_camera(const CommandContext& ctx, const InvokeMessage&) {
    auto camera = camera_of(ctx);
    if (!camera) co_return cc::camera_state_json(m::CameraState{});
    auto state = co_await (*camera)->stop_desktop_camera(ctx.client);
    co_return cc::camera_state_json(state);
}

// Both the user and the layer are required. The layer is cast from its index in `camera_layer`,
// under the same ordering rule as the resolution.
boost::asio::awaitable<CommandResult> watch_camera(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    ORU_TRY_ARG(layer, command_arg_enum(arg(call, "layer"), enum_names::camera_layer));
    auto camera = camera_of(ctx);
    // The reason `camera_of` gives is dropped on purpose of the reply: a watch without a camera
    // core is answered as not being in voice.
    if (!camera) co_return std::unexpected(reject(m::ClientError::not_in_voice()));
    if (auto watched = (*camera)->watch_camera(ctx.client, user, static_cast<m::CameraLayer>(layer)); !watched)
        co_return std::unexpected(reject(watched.error()));
    co_return done;
}

boost::asio::awaitable<CommandResult> unwatch_camera(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    // The camera's tile goes with the watch: it would show a picture let go.
    if (ctx.viewers && ctx.viewers->inline_view()) ctx.viewers->inline_view()->remove(VideoKey{user, true});
    // A missing camera is no error here: the tile is already removed, and the reply is `done`
    // either way.
    if (auto camera = camera_of(ctx)) (*camera)->unwatch_camera(ctx.client, user);
    co_return done;
}

// Binds each command name to its handler; a new handler has to be added here to be part of what
// `camera_commands` returns.
constexpr Entry camera_entries[] = {
    {"camera_preview_image", camera_preview_image},
    {"camera_state", camera_state},
    {"cameras", cameras},
    {"get_camera_device", get_camera_device},
    {"set_camera_device", set_camera_device},
    {"set_camera_paused", set_camera_paused},
    {"set_camera_preview", set_camera_preview},
    {"start_desktop_camera", start_desktop_camera},
    {"stop_desktop_camera", stop_desktop_camera},
    {"unwatch_camera", unwatch_camera},
    {"watch_camera", watch_camera},
};

}  // namespace

// Base64-encodes the bytes behind a fixed JPEG prefix, without checking that they are a JPEG.
// Empty input gives the prefix alone.
std::string jpeg_data_url(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:image/jpeg;base64,";
    // Each group of three bytes, full or partial, takes four characters: 4 bytes need (4 + 2) / 3
    // * 4 = 8.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Going through `unsigned char` keeps bytes of 128 and above from sign-extending and
        // overwriting the higher bits. The bytes FF D8 FF pack to 0xFFD8FF, which splits into 63,
        // 61, 35 and 63, or "/9j/".
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
    }
    if (const auto left = bytes.size() - i; left > 0) {
        // One or two bytes remain; the absent ones count as zero bits and "=" fills the group to
        // four characters. The single byte "M" gives "TQ==", and "Ma" gives "TWE=".
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += left == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const Entry> camera_commands() { return camera_entries; }

}  // namespace oru::desktop::commands

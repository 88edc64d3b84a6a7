// Joining and leaving voice, voice moderation, the room's statistics, the audio
// settings and devices and the microphone test: each a thin call into the client's
// voice session or one request of the service.

#include <fmt/format.h>

#include "modules.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/shell/replies.hpp"
#include "oru/codec/voice/audio.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace cc = oru::client_core;
namespace m = oru::model;

// The client's voice session; a host without one has no voice.
[[nodiscard]] std::expected<cc::VoiceSession*, Rejection> session_of(const CommandContext& ctx) {
    // Callers get a plain pointer and do not own it. join_voice and set_mic_test pass the error
    // on, while leave_voice and set_audio_settings treat a missing session as a normal case.
    auto* session = cc::VoiceSession::of(*ctx.client);
    if (!session) return std::unexpected(reject(m::ClientError::voice("voice is not available here")));
    return session;
}

// The arguments are read before the session is looked up. An absent replaceOtherDevice counts as
// false, so replacing another device has to be asked for.
boost::asio::awaitable<CommandResult> join_voice(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(replace, command_arg_optional_bool(arg(call, "replaceOtherDevice")));
    auto session = session_of(ctx);
    if (!session) co_return std::unexpected(session.error());
    auto outcome = co_await (*session)->join_voice(ctx.client, channel, replace.value_or(false));
    if (!outcome) co_return std::unexpected(reject(outcome.error()));
    std::string out;
    json::Writer w(out);
    codec::write_voice_join_outcome(w, *outcome);
    co_return out;
}

boost::asio::awaitable<CommandResult> leave_voice(const CommandContext& ctx, const InvokeMessage&) {
    // Windows and tiles go first, before the session is looked up, so they close even where there
    // is no voice.
    if (ctx.viewers) {
        ctx.viewers->close_all();
        // The inline tiles show the room's streams and cameras, which end with it.
        if (ctx.viewers->inline_view()) ctx.viewers->inline_view()->hide();
    }
    auto session = session_of(ctx);
    // Having no session means there is nothing to leave, so this is a success and not the error
    // join_voice gives.
    if (!session) co_return done;
    co_await (*session)->leave_voice_channel(ctx.client);
    co_return done;
}

// Shared end of the moderation commands: sends one request and drops the reply's content. The
// strings are taken by value so that they live in the coroutine's frame until they are moved into
// the request; a nullopt body stands for none.
boost::asio::awaitable<CommandResult> send_request(const CommandContext& ctx, std::string method, std::string path,
                                                   std::optional<std::string> body) {
    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    auto sent = co_await cc::rest_send(std::move(*handle), std::move(method), std::move(path), std::move(body));
    if (!sent) co_return std::unexpected(reject(sent.error()));
    co_return done;
}

boost::asio::awaitable<CommandResult> moderate_voice_member(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(guild, command_arg_id(arg(call, "guildId")));
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    ORU_TRY_ARG(mute, command_arg_optional_bool(arg(call, "serverMute")));
    ORU_TRY_ARG(deaf, command_arg_optional_bool(arg(call, "serverDeaf")));
    // An absent flag stays absent in the record and is not turned into false, so a caller can name
    // one flag without deciding on the other.
    m::VoiceModerationRequest body{mute, deaf};
    co_return co_await send_request(ctx, "PATCH", fmt::format("/v1/guilds/{}/voice-states/{}", guild.value, user.value),
                                    json::to_text(body));
}

boost::asio::awaitable<CommandResult> disconnect_voice_member(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(guild, command_arg_id(arg(call, "guildId")));
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    ORU_TRY_ARG(connection, command_arg_optional_id(arg(call, "connectionId")));
    // The connection goes into the query, as this request has no body. Guild 7, user 9 and
    // connection 3 give /v1/guilds/7/voice-states/9?connectionId=3; without a connection the
    // suffix is empty. The ids are numbers, so they need no escaping.
    const std::string suffix = connection ? fmt::format("?connectionId={}", connection->value) : std::string();
    co_return co_await send_request(
        ctx, "DELETE", fmt::format("/v1/guilds/{}/voice-states/{}{}", guild.value, user.value, suffix), std::nullopt);
}

boost::asio::awaitable<CommandResult> move_voice_member(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(guild, command_arg_id(arg(call, "guildId")));
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(connection, command_arg_optional_id(arg(call, "connectionId")));
    // Here the optional connection travels in the body beside the target channel, unlike in
    // disconnect_voice_member.
    m::VoiceMoveRequest body{channel, connection};
    co_return co_await send_request(
        ctx, "POST", fmt::format("/v1/guilds/{}/voice-states/{}/move", guild.value, user.value), json::to_text(body));
}

boost::asio::awaitable<CommandResult> voice_room_stats(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    // The reply is read into a VoiceRoomStats and written out again, so the page gets that record
    // and not the service's raw text.
    auto stats = co_await cc::rest_get_json<m::VoiceRoomStats>(
        std::move(*handle), "GET", fmt::format("/v1/channels/{}/voice/stats", channel.value));
    if (!stats) co_return std::unexpected(reject(stats.error()));
    co_return json::to_text(*stats);
}

boost::asio::awaitable<CommandResult> get_audio_settings(const CommandContext& ctx, const InvokeMessage&) {
    co_return json::to_text(ctx.client->audio_settings());
}

boost::asio::awaitable<CommandResult> set_audio_settings(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(settings, command_arg_record<m::AudioSettings>(arg(call, "settings")));
    auto session = session_of(ctx);
    // Two ways to keep the settings: a session applies them and may answer with an error, and
    // without one they go through clean_audio_settings into the preferences.
    if (!session) {
        // Without a voice session the settings are only stored.
        ctx.client->update_preferences([&](cc::Preferences& p) { p.audio = cc::clean_audio_settings(settings); });
        co_return done;
    }
    // The settings are moved away here, so they must not be read afterwards.
    auto applied = co_await (*session)->apply_audio_settings(ctx.client, std::move(settings));
    if (!applied) co_return std::unexpected(reject(applied.error()));
    co_return done;
}

boost::asio::awaitable<CommandResult> list_audio_devices(const CommandContext& ctx, const InvokeMessage&) {
    auto listed = co_await ctx.client->audio_device_lists();
    if (!listed) co_return std::unexpected(reject(listed.error()));
    // The pairs in the loop below hold pointers into this result, which avoids copying the lists;
    // it has to outlive the loop.
    auto* lists = &listed;
    std::string out;
    json::Writer w(out);
    w.begin_object();
    for (const auto& [key, devices] :
         {std::pair{"inputs", &(*lists)->inputs}, std::pair{"outputs", &(*lists)->outputs}}) {
        w.key(key);
        w.begin_array();
        // Only the id, name and default flag go into the model's record, whose codec writes the
        // JSON. An empty list still gives [].
        for (const auto& d : *devices) w.raw(json::to_text(m::AudioDevice{d.id, d.name, d.is_default}));
        w.end_array();
    }
    w.end_object();
    co_return out;
}

boost::asio::awaitable<CommandResult> set_mic_test(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(enabled, command_arg_bool(arg(call, "enabled")));
    auto session = session_of(ctx);
    if (!session) co_return std::unexpected(session.error());
    // !toggled means that the call failed, not that the test is now off; switching it off is a
    // success too.
    if (auto toggled = co_await (*session)->toggle_mic_test(ctx.client, enabled); !toggled)
        co_return std::unexpected(reject(toggled.error()));
    co_return done;
}

// The order here is free, since table() sorts the merged list, but the names must be unique across
// the modules.
constexpr Entry voice_session_entries[] = {
    {"disconnect_voice_member", disconnect_voice_member},
    {"get_audio_settings", get_audio_settings},
    {"join_voice", join_voice},
    {"leave_voice", leave_voice},
    {"list_audio_devices", list_audio_devices},
    {"moderate_voice_member", moderate_voice_member},
    {"move_voice_member", move_voice_member},
    {"set_audio_settings", set_audio_settings},
    {"set_mic_test", set_mic_test},
    {"voice_room_stats", voice_room_stats},
};

}  // namespace

std::span<const Entry> voice_session_commands() { return voice_session_entries; }

}  // namespace oru::desktop::commands

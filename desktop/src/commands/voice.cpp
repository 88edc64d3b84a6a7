// How loud each user's voice and stream play.

#include "modules.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

boost::asio::awaitable<CommandResult> get_user_volumes(const CommandContext& ctx, const InvokeMessage&) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    // JSON keys are strings, so the numeric id is written as text: user 42 gives "42" with that
    // user's record as the value. With no volumes the answer is {}.
    for (const auto& [user, volumes] : ctx.client->user_volumes()) {
        w.key(std::to_string(user.value));
        w.raw(json::to_text(volumes));
    }
    w.end_object();
    co_return out;
}

// Stream is fixed when the entry is registered: set_stream_volume uses true, set_user_volume
// false.
template <bool Stream>
boost::asio::awaitable<CommandResult> set_volume(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    ORU_TRY_ARG(volume, command_arg_f32(arg(call, "volume")));
    if (Stream)
        ctx.client->set_user_stream_volume(user, volume);
    else
        ctx.client->set_user_voice_volume(user, volume);
    co_return std::string("null");
}

// pressed carries the state itself and is no toggle, so a release is a call with false.
boost::asio::awaitable<CommandResult> set_push_to_talk(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(pressed, command_arg_bool(arg(call, "pressed")));
    ctx.client->set_push_to_talk_pressed(pressed);
    co_return std::string("null");
}

// Kind chooses both the argument's name and the flag: set_self_mute reads "muted", set_self_deaf
// reads "deafened".
template <client_core::SelfFlag Kind>
boost::asio::awaitable<CommandResult> set_self_flag(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(value, command_arg_bool(arg(call, Kind == client_core::SelfFlag::mute ? "muted" : "deafened")));
    ctx.client->apply_self_mute_deaf(Kind, value);
    co_return std::string("null");
}

// Unlike the other setters here, this one awaits the client and can answer with the client's
// error.
boost::asio::awaitable<CommandResult> subscribe_audio_levels(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(enabled, command_arg_bool(arg(call, "enabled")));
    if (auto toggled = co_await ctx.client->toggle_audio_levels(enabled); !toggled)
        co_return std::unexpected(reject(toggled.error()));
    co_return std::string("null");
}

// Whether the sound plays is up to the client; the answer is null either way, so the page cannot
// tell a played sound from a skipped one.
boost::asio::awaitable<CommandResult> play_sound(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(sound, command_arg_wire_enum<model::SoundEffect>(arg(call, "sound")));
    ctx.client->play_sound_if_enabled(sound);
    co_return std::string("null");
}

// table() merges these with the entries of the other modules, so a name used here must not occur
// elsewhere.
constexpr Entry voice_entries[] = {
    {"get_user_volumes", get_user_volumes},
    {"play_sound", play_sound},
    {"set_push_to_talk", set_push_to_talk},
    {"set_self_deaf", set_self_flag<client_core::SelfFlag::deaf>},
    {"set_self_mute", set_self_flag<client_core::SelfFlag::mute>},
    {"set_stream_volume", set_volume<true>},
    {"set_user_volume", set_volume<false>},
    {"subscribe_audio_levels", subscribe_audio_levels},
};

}  // namespace

std::span<const Entry> voice_commands() { return voice_entries; }

}  // namespace oru::desktop::commands

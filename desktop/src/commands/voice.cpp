// How loud each user's voice and stream play.

#include "modules.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

boost::asio::awaitable<CommandResult> get_user_volumes(const CommandContext& ctx, const InvokeMessage&) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    for (const auto& [user, volumes] : ctx.client->user_volumes()) {
        w.key(std::to_string(user.value));
        w.raw(json::to_text(volumes));
    }
    w.end_object();
    co_return out;
}

template <bool Stream>
boost::asio::awaitable<CommandResult> set_volume(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    ORU_TRY_ARG(volume, command_arg_f32(arg(call, "volume")));
    if (Stream) ctx.client->set_user_stream_volume(user, volume);
    else ctx.client->set_user_voice_volume(user, volume);
    co_return std::string("null");
}

constexpr Entry entries[] = {
    {"get_user_volumes", get_user_volumes},
    {"set_stream_volume", set_volume<true>},
    {"set_user_volume", set_volume<false>},
};

}  // namespace

std::span<const Entry> voice_commands() { return entries; }

}  // namespace oru::desktop::commands

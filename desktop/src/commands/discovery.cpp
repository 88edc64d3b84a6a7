// Guild membership beyond invites: who wrote a message before leaving.

#include "modules.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/account/user.hpp"

namespace oru::desktop::commands {

namespace {

// Answers from what the client already holds, with no request to the service. When the client has
// nothing for this guild and user, the answer is the JSON text null and not an error, so callers
// must handle both.
boost::asio::awaitable<CommandResult> former_author(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(guild, command_arg_id(arg(call, "guildId")));
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    auto found = ctx.client->former_guild_user(guild, user);
    co_return found ? json::to_text(*found) : std::string("null");
}

constexpr Entry discovery_entries[] = {
    {"former_author", former_author},
};

}  // namespace

std::span<const Entry> discovery_commands() { return discovery_entries; }

}  // namespace oru::desktop::commands

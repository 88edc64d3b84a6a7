// The user's personal settings as the client holds them.

#include "modules.hpp"
#include "oru/codec/account/preferences.hpp"

namespace oru::desktop::commands {

namespace {

boost::asio::awaitable<CommandResult> get_personal_settings(const CommandContext& ctx, const InvokeMessage&) {
    co_return json::to_text(ctx.client->personal_settings());
}

constexpr Entry entries[] = {
    {"get_personal_settings", get_personal_settings},
};

}  // namespace

std::span<const Entry> personal_commands() { return entries; }

}  // namespace oru::desktop::commands

// Notification settings, and deep links held until the front end is ready.

#include "modules.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/desktop/deep_link.hpp"

namespace oru::desktop::commands {

namespace {

// Answers JSON null when no link is waiting, which is an ordinary reply; a host without a deep
// link holder gets an error that carries the command's name instead.
boost::asio::awaitable<CommandResult> take_pending_deep_link(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.deep_links) co_return std::unexpected(not_available(call.command, "deep links"));
    auto link = ctx.deep_links->take_pending();
    co_return link ? json::to_text(*link) : std::string("null");
}

// Answers from the settings the client holds, with no request to the service; the personal rows
// hand the client newer ones after an update.
boost::asio::awaitable<CommandResult> get_notification_settings(const CommandContext& ctx, const InvokeMessage&) {
    co_return json::to_text(ctx.client->notification_settings());
}

constexpr Entry notification_entries[] = {
    {"get_notification_settings", get_notification_settings},
    {"take_pending_deep_link", take_pending_deep_link},
};

}  // namespace

// The span points into a constant array with static storage, so callers may keep it.
std::span<const Entry> notification_commands() { return notification_entries; }

}  // namespace oru::desktop::commands

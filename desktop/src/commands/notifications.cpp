// Deep links held until the front end is ready.

#include "modules.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/desktop/deep_link.hpp"

namespace oru::desktop::commands {

namespace {

boost::asio::awaitable<CommandResult> take_pending_deep_link(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.deep_links) co_return std::unexpected(not_available(call.command, "deep links"));
    auto link = ctx.deep_links->take_pending();
    co_return link ? json::to_text(*link) : std::string("null");
}

constexpr Entry entries[] = {
    {"take_pending_deep_link", take_pending_deep_link},
};

}  // namespace

std::span<const Entry> notification_commands() { return entries; }

}  // namespace oru::desktop::commands

// Commands whose bodies the window registers itself, because they act on what only
// the window holds (its updater, its tray, its overlay, its input hooks, the
// desktop's notifications). Anywhere else (oru-cli) they answer that they are not
// available there and what they need, like the table's other shell commands.

#include <algorithm>
#include <array>

#include "modules.hpp"

namespace oru::desktop::commands {

namespace {

struct Need {
    std::string_view command;
    std::string_view object;
};

constexpr Need needs[] = {
    {"check_for_updates", "updater"},
    {"defer_update", "updater"},
    {"get_ptt_binding", "input hooks"},
    {"get_update_status", "updater"},
    {"install_update", "updater"},
    {"minimize_window", "main window"},
    {"overlay_state", "overlay"},
    {"request_attention", "main window"},
    {"set_attention", "tray"},
    {"set_close_to_tray", "tray"},
    {"set_fullscreen", "main window"},
    {"set_keybinds", "input hooks"},
    {"set_overlay", "overlay"},
    {"set_overlay_placing", "overlay"},
    {"set_overlay_roster", "overlay"},
    {"set_ptt_binding", "input hooks"},
    {"test_notification", "desktop notifications"},
};

boost::asio::awaitable<CommandResult> needs_the_window(const CommandContext&, const InvokeMessage& call) {
    const auto* need =
        std::find_if(std::begin(needs), std::end(needs), [&](const Need& n) { return n.command == call.command; });
    co_return std::unexpected(not_available(call.command, need != std::end(needs) ? need->object : "window"));
}

constexpr auto window_only_entries = [] {
    std::array<Entry, std::size(needs)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = Entry{needs[i].command, needs_the_window};
    return out;
}();

}  // namespace

std::span<const Entry> window_only_commands() { return window_only_entries; }

}  // namespace oru::desktop::commands

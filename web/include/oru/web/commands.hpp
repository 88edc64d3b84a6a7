#pragma once
// The front end's command manifest as the dispatcher sees it: every command the
// pages may invoke, its argument names (or raw-body headers), its reply and the
// windows whose pages may call it.

#include <span>
#include <string_view>

namespace oru::web {

// Window bits, in the manifest's order.
inline constexpr unsigned window_main = 1u << 0;
inline constexpr unsigned window_overlay = 1u << 1;

struct CommandInfo {
    std::string_view name;
    bool raw_body;                             // bytes as the body, parameters as headers
    std::span<const std::string_view> params;  // camelCase argument names, or header names
    std::string_view reply;
    unsigned windows;
};

std::span<const CommandInfo> commands();
const CommandInfo* find_command(std::string_view name);

// The window bit of a window label ("main", "overlay"); 0 for any other label.
unsigned window_bit(std::string_view label);

// Whether the page of the window with this label may invoke the command.
// Unknown labels and unknown commands are refused.
bool command_allowed(std::string_view window_label, std::string_view command);

}  // namespace oru::web

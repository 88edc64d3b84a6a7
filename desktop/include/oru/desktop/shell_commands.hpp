#pragma once
// Commands the shell answers from its own state (the tray, the updater, ...),
// registered at start-up beside the client's command bodies. A body gets the call's
// arguments and answers the reply's JSON, or a rejection's JSON.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "oru/json/value.hpp"

namespace oru::desktop {

using ShellCommand = std::function<std::expected<std::string, std::string>(const json::Value& args)>;

// Registers (or replaces) the body of a manifest command; from any thread.
void register_shell_command(std::string name, ShellCommand body);
// The registered body, or none.
[[nodiscard]] std::optional<ShellCommand> find_shell_command(std::string_view name);

// The boolean argument `key` of `command`, or the argument error (as a JSON string).
[[nodiscard]] std::expected<bool, std::string> bool_argument(const json::Value& args, std::string_view command,
                                                             std::string_view key);

}  // namespace oru::desktop

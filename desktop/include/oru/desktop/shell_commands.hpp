#pragma once
// Commands the shell answers from its own state (the tray, the updater, ...),
// registered at start-up beside the client's command bodies. A body gets the call's
// arguments and answers the reply's JSON, or a rejection's JSON.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "oru/json/document.hpp"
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

// The argument error (a JSON string) of `key` of `command` with a detail text.
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key, std::string_view detail);

// The argument `key` of `command` read as a T (a record or a list of records), or
// the argument error.
template <class T>
[[nodiscard]] std::expected<T, std::string> record_argument(const json::Value& args, std::string_view command,
                                                            std::string_view key) {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    if (!v) return std::unexpected(argument_error(command, key, "command " + std::string(command) +
                                                                    " missing required key " + std::string(key)));
    auto read = json::from_value<T>(*v);
    if (!read) return std::unexpected(argument_error(command, key, read.error().message));
    return std::move(*read);
}

// An optional record argument: absent or null gives none.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_record_argument(const json::Value& args,
                                                                                    std::string_view command,
                                                                                    std::string_view key) {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    if (!v || v->is_null()) return std::optional<T>{};
    auto read = json::from_value<T>(*v);
    if (!read) return std::unexpected(argument_error(command, key, read.error().message));
    return std::optional<T>(std::move(*read));
}

}  // namespace oru::desktop

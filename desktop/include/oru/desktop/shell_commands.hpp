#pragma once
// Commands the shell answers from its own state (the tray, the updater, ...),
// registered at start-up beside the client's command bodies. A body gets the whole
// call and answers the reply's JSON, or a rejection's JSON. Its arguments are read
// by the same extractors as every other command's, so a missing key, a value of the
// wrong kind or a raw body fails with the same text.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "oru/desktop/command_args.hpp"

namespace oru::desktop {

using ShellCommand = std::function<std::expected<std::string, std::string>(const InvokeMessage& call)>;

// Registers (or replaces) the body of a manifest command; from any thread.
void register_shell_command(std::string name, ShellCommand body);

// The answer of a body that answers later, from any thread, once; a reply dropped
// unanswered (the work never ran: the program is ending) answers null.
using ShellReply = std::function<void(std::expected<std::string, std::string>)>;
// A body whose work waits for another thread (the window's main loop): the caller
// awaits the reply without holding up its own thread.
using DeferredShellCommand = std::function<void(const InvokeMessage& call, ShellReply reply)>;
void register_deferred_shell_command(std::string name, DeferredShellCommand body);
[[nodiscard]] std::optional<DeferredShellCommand> find_deferred_shell_command(std::string_view name);
// Forgets every body, and with them what they hold (the tray, the updater): at exit,
// before the objects they reach end.
void clear_shell_commands();
// The registered body, or none.
[[nodiscard]] std::optional<ShellCommand> find_shell_command(std::string_view name);

// An argument error as the JSON string the call is rejected with.
[[nodiscard]] std::string argument_rejection(std::string_view error_text);

// The boolean argument `key` of the call, or its rejection.
[[nodiscard]] std::expected<bool, std::string> bool_argument(const InvokeMessage& call, std::string_view key);

// The argument `key` of the call read as a T (a record or a list of records), or
// its rejection.
template <class T>
[[nodiscard]] std::expected<T, std::string> record_argument(const InvokeMessage& call, std::string_view key) {
    auto read = command_arg_record<T>(CommandArgRequest{call.command, key, call});
    if (!read) return std::unexpected(argument_rejection(read.error()));
    return std::move(*read);
}

// An optional record argument: absent or null gives none.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_record_argument(const InvokeMessage& call,
                                                                                    std::string_view key) {
    auto read = command_arg_optional_record<T>(CommandArgRequest{call.command, key, call});
    if (!read) return std::unexpected(argument_rejection(read.error()));
    return std::move(*read);
}

}  // namespace oru::desktop

#include "oru/desktop/shell_commands.hpp"

#include <map>
#include <mutex>

#include "oru/json/writer.hpp"

namespace oru::desktop {

namespace {

std::mutex registry_mutex;
std::map<std::string, ShellCommand, std::less<>>& registry() {
    static std::map<std::string, ShellCommand, std::less<>> commands;
    return commands;
}
std::map<std::string, DeferredShellCommand, std::less<>>& deferred_registry() {
    static std::map<std::string, DeferredShellCommand, std::less<>> commands;
    return commands;
}

}  // namespace

void register_shell_command(std::string name, ShellCommand body) {
    std::lock_guard lock(registry_mutex);
    registry()[std::move(name)] = std::move(body);
}

void register_deferred_shell_command(std::string name, DeferredShellCommand body) {
    std::lock_guard lock(registry_mutex);
    deferred_registry()[std::move(name)] = std::move(body);
}

void clear_shell_commands() {
    std::map<std::string, ShellCommand, std::less<>> bodies;
    std::map<std::string, DeferredShellCommand, std::less<>> deferred;
    {
        std::lock_guard lock(registry_mutex);
        bodies.swap(registry());
        deferred.swap(deferred_registry());
    }
    // (The bodies end here, outside the lock: what they hold may take its own.)
}

std::optional<ShellCommand> find_shell_command(std::string_view name) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(name);
    if (it == registry().end()) return std::nullopt;
    return it->second;
}

std::optional<DeferredShellCommand> find_deferred_shell_command(std::string_view name) {
    std::lock_guard lock(registry_mutex);
    auto it = deferred_registry().find(name);
    if (it == deferred_registry().end()) return std::nullopt;
    return it->second;
}

std::string argument_rejection(std::string_view error_text) {
    std::string out;
    json::Writer w(out);
    w.string(error_text);
    return out;
}

[[nodiscard]] std::expected<bool, std::string> bool_argument(const InvokeMessage& call, std::string_view key) {
    auto read = command_arg_bool(CommandArgRequest{call.command, key, call});
    if (!read) return std::unexpected(argument_rejection(read.error()));
    return *read;
}

}  // namespace oru::desktop

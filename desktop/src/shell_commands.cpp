#include "oru/desktop/shell_commands.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "oru/json/writer.hpp"

namespace oru::desktop {

namespace {

std::mutex registry_mutex;
std::map<std::string, ShellCommand, std::less<>>& registry() {
    static std::map<std::string, ShellCommand, std::less<>> commands;
    return commands;
}

std::string json_text(std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
}

// How a value that is not the expected kind is named in an argument error.
std::string unexpected_kind(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::null: return "null";
        case json::Value::Kind::boolean: return fmt::format("boolean `{}`", v.as_bool());
        case json::Value::Kind::u64: return fmt::format("integer `{}`", v.as_u64());
        case json::Value::Kind::i64: return fmt::format("integer `{}`", v.as_i64());
        case json::Value::Kind::f64: return fmt::format("floating point `{}`", v.as_f64());
        case json::Value::Kind::string: return fmt::format("string \"{}\"", v.as_string());
        case json::Value::Kind::array: return "sequence";
        case json::Value::Kind::object: return "map";
    }
    return "value";
}

}  // namespace

void register_shell_command(std::string name, ShellCommand body) {
    std::lock_guard lock(registry_mutex);
    registry()[std::move(name)] = std::move(body);
}

std::optional<ShellCommand> find_shell_command(std::string_view name) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(name);
    if (it == registry().end()) return std::nullopt;
    return it->second;
}

std::expected<bool, std::string> bool_argument(const json::Value& args, std::string_view command,
                                               std::string_view key) {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    std::string detail;
    if (!v) detail = fmt::format("command {} missing required key {}", command, key);
    else if (v->kind() == json::Value::Kind::boolean) return v->as_bool();
    else detail = fmt::format("invalid type: {}, expected a boolean", unexpected_kind(*v));
    return std::unexpected(argument_error(command, key, detail));
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
    return json_text(fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail));
}

}  // namespace oru::desktop

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "modules.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop {

namespace {

const std::vector<commands::Entry>& table() {
    static const std::vector<commands::Entry> all = [] {
        std::vector<commands::Entry> v;
        for (auto part : {commands::session_commands(), commands::state_commands(), commands::shell_commands(),
                          commands::notification_commands(), commands::personal_commands(), commands::voice_commands(),
                          commands::discovery_commands(), commands::upload_commands(), commands::image_commands()})
            v.insert(v.end(), part.begin(), part.end());
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return v;
    }();
    return all;
}

commands::Body find_body(std::string_view name) {
    const auto& t = table();
    auto it = std::lower_bound(t.begin(), t.end(), name, [](const auto& e, std::string_view n) { return e.name < n; });
    return it != t.end() && it->name == name ? it->body : nullptr;
}

}  // namespace

Rejection reject(const model::ClientError& error) {
    std::string out;
    json::Writer w(out);
    codec::write_error_reply_json(w, error);
    return Rejection{std::move(out)};
}

Rejection reject(const model::CommandError& error) {
    if (const auto* client = std::get_if<model::ClientError>(&error.value)) return reject(*client);
    return Rejection{codec::command_error_to_value(error).to_text()};
}

Rejection reject_text(std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return Rejection{std::move(out)};
}

Rejection commands::not_available(std::string_view command, std::string_view object) {
    return reject_text(fmt::format("command {} is not available here: it needs the {}", command, object));
}

bool command_built(std::string_view command) { return find_body(command) != nullptr; }

std::vector<std::string_view> built_command_names() {
    std::vector<std::string_view> names;
    for (const auto& e : table()) names.push_back(e.name);
    return names;
}

boost::asio::awaitable<CommandResult> run_command(CommandContext context, InvokeMessage call) {
    auto body = find_body(call.command);
    if (!body) co_return std::unexpected(reject_text(fmt::format("command {} not found in this build", call.command)));
    co_return co_await body(context, call);
}

}  // namespace oru::desktop

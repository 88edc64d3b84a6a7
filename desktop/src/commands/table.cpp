/*
 * Gathers the modules' hand-written command entries and request rows into one table sorted by
 * name, and runs an invoked command through it. The table is built on first use and only read
 * afterwards. A binary search finds the name, and run_command then hands the call to the row
 * runner or to the entry's own body. The reject helpers turn errors into the JSON text a failed
 * command answers with.
 */
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "downloads.hpp"
#include "status_colors.hpp"
#include "rows.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop {

namespace {

// A command's body: hand-written, or a row of the request tables.
struct Found {
    // Exactly one of body and row is set; run_command tests row first and otherwise calls body.
    std::string_view name;
    commands::Body body = nullptr;
    const commands::Row* row = nullptr;
};

const std::vector<Found>& table() {
    static const std::vector<Found> all = [] {
        std::vector<Found> v;
        for (auto part :
             {commands::session_commands(),       commands::state_commands(),        commands::shell_commands(),
              commands::notification_commands(),  commands::personal_commands(),     commands::voice_commands(),
              commands::voice_session_commands(), commands::direct_commands(),       commands::discovery_commands(),
              commands::upload_commands(),        commands::image_commands(),        commands::guild_commands(),
              commands::message_commands(),       commands::settings_commands(),     commands::extras_commands(),
              commands::account_commands(),       commands::download_commands(),     commands::link_commands(),
              commands::status_color_commands(),  commands::window_only_commands(),  commands::share_commands(),
              commands::share_preview_commands(), commands::viewer_camera_commands()})
            for (const auto& e : part) v.push_back(Found{e.name, e.body, nullptr});
        // The camera commands.
        for (const auto& e : commands::camera_commands()) v.push_back(Found{e.name, e.body, nullptr});
        // The table keeps the address of each row for the rest of the run, so the row arrays must
        // have static lifetime.
        for (auto rows : {commands::guild_rows(), commands::message_rows(), commands::settings_rows(),
                          commands::extras_rows(), commands::account_rows(), commands::personal_rows()})
            for (const auto& r : rows) v.push_back(Found{r.name, nullptr, &r});
        // The binary search in find_body needs this order. Names must be unique across modules,
        // because with two equal ones the sort does not settle which is found.
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return v;
    }();
    return all;
}

const Found* find_body(std::string_view name) {
    const auto& t = table();
    auto it = std::lower_bound(t.begin(), t.end(), name, [](const auto& e, std::string_view n) { return e.name < n; });
    // lower_bound gives the first name not below the one sought, so the name itself still has to
    // be compared.
    return it != t.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

Rejection reject(const model::ClientError& error) {
    std::string out;
    json::Writer w(out);
    codec::write_error_reply_json(w, error);
    return Rejection{std::move(out)};
}

Rejection reject(const model::CommandError& error) {
    // A wrapped client error takes the overload above, so the page gets the same text with or
    // without the wrapper.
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

// Context and call are taken by value: the body gets references to them and may suspend, so they
// must live in this coroutine's frame.
boost::asio::awaitable<CommandResult> run_command(CommandContext context, InvokeMessage call) {
    const Found* found = find_body(call.command);
    if (!found) co_return std::unexpected(reject_text(fmt::format("command {} not found in this build", call.command)));
    if (found->row) co_return co_await commands::run_row(*found->row, context, call);
    co_return co_await found->body(context, call);
}

}  // namespace oru::desktop

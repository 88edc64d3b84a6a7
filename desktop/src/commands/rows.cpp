/*
 * Turns a table row and a page's call into one REST exchange and its answer. run_row builds a
 * RowRequest from the row, lets the prepare hook change it, takes the session's handle and awaits
 * the reply. The answer hook then gets the body with the generation and tag sequence read before
 * sending, so it can tell which session and moment the reply belongs to. A bad id, a refusing hook
 * or a missing session ends the command before anything is sent. The text helpers keep no state.
 */
#include "rows.hpp"

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace cc = client_core;
namespace m = model;

std::string one_member(std::string_view key, std::string_view json_value) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key(key);
    w.raw(json_value);
    w.end_object();
    return out;
}

// Nothing is encoded here. With "includeReview" and "true", "/v1/admin/guilds" becomes
// "/v1/admin/guilds?includeReview=true"; a further pair would start with "&".
void add_query(std::string& path, std::string_view name, std::string_view value) {
    path += path.find('?') == std::string::npos ? '?' : '&';
    path += name;
    path += '=';
    path += value;
}

boost::asio::awaitable<CommandResult> run_row(const Row& row, const CommandContext& ctx, const InvokeMessage& call) {
    RowRequest request{std::string(row.method), {}, std::nullopt};
    // The path, with its id arguments in the order they appear.
    std::string_view rest = row.path;
    // With guildId 42, "/v1/guilds/{guildId}/channels" gives "/v1/guilds/", then "42"; the next
    // pass finds no brace, appends "/channels" and stops.
    while (!rest.empty()) {
        const auto open = rest.find('{');
        if (open == std::string_view::npos) {
            request.path += rest;
            break;
        }
        const auto close = rest.find('}', open);
        request.path += rest.substr(0, open);
        const std::string_view key = rest.substr(open + 1, close - open - 1);
        auto id = command_arg_id(arg(call, key));
        if (!id) co_return std::unexpected(reject_text(id.error()));
        request.path += fmt::to_string(id->value);
        rest.remove_prefix(close + 1);
    }
    if (row.prepare)
        if (auto ready = row.prepare(call, request); !ready) co_return std::unexpected(std::move(ready.error()));

    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    // Read before the handle is moved into the request below.
    const std::uint64_t generation = handle->generation;
    const std::uint64_t tags_asked_at = ctx.client->tag_sequence();
    auto reply = co_await cc::rest_request(std::move(*handle), request.method, request.path, std::move(request.body));
    if (!reply) co_return std::unexpected(reject(reply.error()));
    if (!row.answer) co_return std::string("null");
    auto answer = row.answer(RowReply{ctx.client, generation, *reply, tags_asked_at});
    if (answer) co_return std::move(*answer);
    const auto* unreadable = std::get_if<m::client_errors::Protocol>(&answer.error().value);
    if (request.method != "GET" && unreadable) {
        // The service has made the change; a plain "unexpected reply" would invite
        // the user to try again and make it twice.
        base::logger("oru_desktop::commands")
            ->warn("{}: the change was made but its reply did not read: {}", row.name,
                   m::client_error_text(answer.error()));
        co_return std::unexpected(reject(m::ClientError::protocol(
            fmt::format("the change was made, but its reply did not read: {}", unreadable->text))));
    }
    co_return std::unexpected(reject(answer.error()));
}

}  // namespace oru::desktop::commands

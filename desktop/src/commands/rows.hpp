#pragma once
// Commands that carry one REST request as rows of a table: the path with its id
// arguments, an optional hook that reads the further arguments (and may choose the
// method, add to the path or the query, write the body or refuse the input before
// anything is sent), and the answer read from the reply. One frame runs every row
// in the same order: arguments, the row's own checks, the session, the request, the
// answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "modules.hpp"
#include "oru/json/document.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

// The text as a JSON string.
inline std::string json_string(std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
}

// What a row sends; the frame fills the method and path, the hook the rest.
struct RowRequest {
    std::string method;
    std::string path;
    std::optional<std::string> body;  // none: no body and no content type
};

// Reads the row's further arguments into the request; a refusal ends the command
// before the session is looked at, so nothing is sent.
using Prepared = std::expected<void, Rejection>;
using RowPrepare = Prepared (*)(const InvokeMessage& call, RowRequest& request);

// What the answer hook may touch: the client, and the session the request went out for.
struct RowReply {
    const client_core::ClientPtr& client;
    std::uint64_t generation;
    const std::string& body;
    // Where the gateway's word on users' tags stood when the request was made
    // (`Store::tag_sequence`): a guild the reply brings does not put back a tag the
    // gateway changed meanwhile.
    std::uint64_t tags_asked_at = 0;
};
// The answer from a 2xx reply; none as the hook means the body is dropped and the
// answer is JSON null.
using RowAnswer = std::expected<std::string, model::ClientError> (*)(const RowReply& reply);

struct Row {
    std::string_view name;
    std::string_view method;
    // "{key}" segments are the id arguments of those keys, read in order and written
    // in decimal.
    std::string_view path;
    RowAnswer answer = nullptr;
    RowPrepare prepare = nullptr;
};

// Runs one row for the call.
boost::asio::awaitable<CommandResult> run_row(const Row& row, const CommandContext& context, const InvokeMessage& call);

std::span<const Row> guild_rows();
std::span<const Row> message_rows();
std::span<const Row> settings_rows();
std::span<const Row> extras_rows();
std::span<const Row> account_rows();
std::span<const Row> personal_rows();

// The reply read as T and written back by T's own writer.
template <class T>
[[nodiscard]] std::expected<std::string, model::ClientError> echo(const RowReply& reply) {
    auto record = read_reply<T>(reply.body);
    if (!record) return std::unexpected(std::move(record.error()));
    return json::to_text(*record);
}

// An argument read into the request, or the command's argument error.
template <class T>
[[nodiscard]] std::expected<T, Rejection> take(std::expected<T, std::string> read) {
    if (!read) return std::unexpected(reject_text(read.error()));
    return std::move(*read);
}

// Ends a hook with the argument error, or takes the argument's value.
#define ORU_ROW_ARG(var, expr)                                        \
    auto var##_r = ::oru::desktop::commands::take(expr);              \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

// The argument under `Key`, read as the record T, is the body.
template <class T, const char* Key>
[[nodiscard]] std::expected<void, Rejection> record_body(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(record, command_arg_record<T>(arg(call, Key)));
    req.body = json::to_text(record);
    return {};
}
inline constexpr char request_key[] = "request";
inline constexpr char positions_key[] = "positions";
inline constexpr char tag_key[] = "tag";

// The JSON object {"key": value} with the value already written as JSON.
[[nodiscard]] std::string one_member(std::string_view key, std::string_view json_value);
// Appends "?name=value" or "&name=value" to the path; the value is plain (digits, names).
void add_query(std::string& path, std::string_view name, std::string_view value);

}  // namespace oru::desktop::commands

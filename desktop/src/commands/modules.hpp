#pragma once
// The command bodies, one table per module; table.cpp joins them.

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oru/desktop/commands.hpp"
#include "oru/desktop/viewers.hpp"

namespace oru::desktop::commands {

using Body = boost::asio::awaitable<CommandResult> (*)(const CommandContext& context, const InvokeMessage& call);

struct Entry {
    std::string_view name;
    Body body;
};

// The answer of a command that has nothing to tell: JSON null.
inline const CommandResult done = std::string("null");
inline const std::string null_reply = "null";

std::span<const Entry> session_commands();
std::span<const Entry> state_commands();
std::span<const Entry> shell_commands();
std::span<const Entry> notification_commands();
std::span<const Entry> personal_commands();
std::span<const Entry> voice_commands();
std::span<const Entry> voice_session_commands();
std::span<const Entry> camera_commands();
std::span<const Entry> direct_commands();
std::span<const Entry> discovery_commands();
std::span<const Entry> image_commands();
std::span<const Entry> upload_commands();
std::span<const Entry> guild_commands();
std::span<const Entry> message_commands();
std::span<const Entry> settings_commands();
std::span<const Entry> extras_commands();
std::span<const Entry> account_commands();
std::span<const Entry> link_commands();
std::span<const Entry> share_commands();
std::span<const Entry> share_preview_commands();
std::span<const Entry> viewer_camera_commands();
// The window's own commands, which the window registers over these entries.
std::span<const Entry> window_only_commands();

// A web link as it opens: trimmed, parsed, http or https only, normalised; otherwise
// the validation error on "url" ("not a link", "only web links open").
[[nodiscard]] std::expected<std::string, Rejection> web_link(std::string_view text);

// The request for one argument of the call.
inline CommandArgRequest arg(const InvokeMessage& call, std::string_view key) { return {call.command, key, call}; }

// A raw body's header when it holds only visible ASCII and tabs; any other byte
// makes it count as absent.
[[nodiscard]] std::optional<std::string_view> usable_header(const RawBody* body, std::string_view name);

// "data:image/jpeg;base64,{}" with the bytes in padded standard base64.
[[nodiscard]] std::string jpeg_data_url(std::string_view bytes);

// How a member's viewer window reaches the member's stream volume: a change is
// stored and applied by the client and told to the page ("volume://stream").
[[nodiscard]] StreamWindowHost::ViewerAccess viewer_access(const CommandContext& ctx, model::Snowflake user);

// A shell object the host does not hold.
[[nodiscard]] Rejection not_available(std::string_view command, std::string_view object);

// A service reply read as T; a reply that does not read is the client error
// Protocol with the reader's text.
template <class T>
[[nodiscard]] std::expected<T, model::ClientError> read_reply(const std::string& body) {
    auto v = json::from_text<T>(body);
    if (!v) return std::unexpected(model::ClientError::protocol(v.error().text()));
    return std::move(*v);
}

// A reply body read as R and answered as its JSON; a failed request or an unreadable
// reply is the command's rejection.
template <class R>
[[nodiscard]] CommandResult reply_as(const std::expected<std::string, model::ClientError>& body) {
    if (!body) return std::unexpected(reject(body.error()));
    auto record = read_reply<R>(*body);
    if (!record) return std::unexpected(reject(record.error()));
    return json::to_text(*record);
}

}  // namespace oru::desktop::commands

// Ends the command with the argument error, or takes the argument's value.
#define ORU_TRY_ARG(var, expr)                                             \
    auto var##_r = (expr);                                                 \
    if (!var##_r) co_return std::unexpected(reject_text(var##_r.error())); \
    auto var = std::move(*var##_r)

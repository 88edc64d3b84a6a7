#pragma once
// The command bodies, one table per module; table.cpp joins them.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oru/desktop/commands.hpp"

namespace oru::desktop::commands {

using Body = boost::asio::awaitable<CommandResult> (*)(const CommandContext& context, const InvokeMessage& call);

struct Entry {
    std::string_view name;
    Body body;
};

std::span<const Entry> session_commands();
std::span<const Entry> state_commands();
std::span<const Entry> shell_commands();
std::span<const Entry> notification_commands();
std::span<const Entry> personal_commands();
std::span<const Entry> voice_commands();
std::span<const Entry> discovery_commands();
std::span<const Entry> image_commands();
std::span<const Entry> upload_commands();

// The request for one argument of the call.
inline CommandArgRequest arg(const InvokeMessage& call, std::string_view key) { return {call.command, key, call}; }

// A shell object the host does not hold.
[[nodiscard]] Rejection not_available(std::string_view command, std::string_view object);

// A service reply read as T; a reply that does not read is the client error
// Protocol with the reader's text.
template <class T>
std::expected<T, model::ClientError> read_reply(const std::string& body) {
    auto v = json::from_text<T>(body);
    if (!v) return std::unexpected(model::ClientError::protocol(v.error().text()));
    return std::move(*v);
}

}  // namespace oru::desktop::commands

// Ends the command with the argument error, or takes the argument's value.
#define ORU_TRY_ARG(var, expr)                                                     \
    auto var##_r = (expr);                                                         \
    if (!var##_r) co_return std::unexpected(reject_text(var##_r.error()));         \
    auto var = std::move(*var##_r)

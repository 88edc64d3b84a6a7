#include "oru/room/signal_client/signal_error.hpp"

#include "oru/room/proto/debug.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace oru::room::signal_client {

namespace e = signal_error;
namespace te = transport_error;

namespace {

// "404 Not Found"; a number without a standard phrase shows "<unknown status code>".
std::string status_text(std::uint16_t status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (reason.empty() || reason == "<unknown-status>") return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

SignalError signal_error_from_transport(const TransportError& error) {
    return std::visit(
        [](const auto& v) -> SignalError {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, te::Timeout>) return {e::Timeout{"transport timed out"}};
            if constexpr (std::is_same_v<T, te::Connection>) return {e::Connection{v.text}};
            if constexpr (std::is_same_v<T, te::Http>)
                return {e::Handshake{static_cast<std::uint16_t>(v.status >= 100 && v.status <= 999 ? v.status : 502)}};
            if constexpr (std::is_same_v<T, te::Closed>) return {e::Closed{}};
            if constexpr (std::is_same_v<T, te::Other>) return {e::Connection{v.text}};
        },
        error.value);
}

std::string SignalError::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, e::UrlParse>) return fmt::format("failed to parse the url: {}", v.text);
            if constexpr (std::is_same_v<T, e::TokenFormat>) return "access token has invalid characters";
            if constexpr (std::is_same_v<T, e::Client>)
                return fmt::format("client error: {} - {}", status_text(v.status), v.text);
            if constexpr (std::is_same_v<T, e::Server>)
                return fmt::format("server error: {} - {}", status_text(v.status), v.text);
            if constexpr (std::is_same_v<T, e::Handshake>)
                return fmt::format("handshake error: {}", status_text(v.status));
            if constexpr (std::is_same_v<T, e::ProtoParse>) {
                return fmt::format("failed to decode messages from server: {}", v.error.text());
            }
            if constexpr (std::is_same_v<T, e::Timeout>) return v.text;
            if constexpr (std::is_same_v<T, e::SendError>) return "failed to send message to the server";
            if constexpr (std::is_same_v<T, e::Connection>)
                return fmt::format("transport connection error: {}", v.text);
            if constexpr (std::is_same_v<T, e::Closed>) return "transport closed";
            if constexpr (std::is_same_v<T, e::InvalidState>) return fmt::format("cannot {}", v.text);
            if constexpr (std::is_same_v<T, e::TransportNotConfigured>) return "no network transport registered";
            if constexpr (std::is_same_v<T, e::RegionError>)
                return fmt::format("failed to retrieve region info: {}", v.text);
            if constexpr (std::is_same_v<T, e::LeaveRequest>) {
                return fmt::format("server sent leave during reconnect: reason={}, action={}",
                                   proto::value_name(v.reason), proto::value_name(v.action));
            }
        },
        value);
}

std::string SignalError::debug(DebugIntegers integers) const {
    auto number = [&](std::uint16_t n) { return proto::debug_integer(n, integers); };
    auto quoted = [](const std::string& text) { return proto::debug_quoted(text); };
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, e::UrlParse>) return "UrlParse(" + quoted(v.text) + ")";
            if constexpr (std::is_same_v<T, e::TokenFormat>) return "TokenFormat";
            if constexpr (std::is_same_v<T, e::Client>)
                return "Client(" + number(v.status) + ", " + quoted(v.text) + ")";
            if constexpr (std::is_same_v<T, e::Server>)
                return "Server(" + number(v.status) + ", " + quoted(v.text) + ")";
            if constexpr (std::is_same_v<T, e::Handshake>) return "Handshake { status: " + number(v.status) + " }";
            if constexpr (std::is_same_v<T, e::ProtoParse>) return "ProtoParse(" + v.error.debug() + ")";
            if constexpr (std::is_same_v<T, e::Timeout>) return "Timeout(" + quoted(v.text) + ")";
            if constexpr (std::is_same_v<T, e::SendError>) return "SendError";
            if constexpr (std::is_same_v<T, e::Connection>) return "Connection(" + quoted(v.text) + ")";
            if constexpr (std::is_same_v<T, e::Closed>) return "Closed";
            if constexpr (std::is_same_v<T, e::InvalidState>) return "InvalidState(" + quoted(v.text) + ")";
            if constexpr (std::is_same_v<T, e::TransportNotConfigured>) return "TransportNotConfigured";
            if constexpr (std::is_same_v<T, e::RegionError>) return "RegionError(" + quoted(v.text) + ")";
            if constexpr (std::is_same_v<T, e::LeaveRequest>) {
                return fmt::format("LeaveRequest {{ reason: {}, action: {} }}", proto::value_name(v.reason),
                                   proto::value_name(v.action));
            }
        },
        value);
}

}  // namespace oru::room::signal_client

#pragma once

// What every REST call of a session takes, and the one request operation with its two
// wrappers: JSON in, reply bytes or a record out, every failure a client error.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oru/client_core/http.hpp"
#include "oru/json/document.hpp"
#include "oru/model/common/client_error.hpp"

namespace oru::client_core {

struct RestHandle {
    std::uint64_t generation = 0;
    std::string base_url;              // as parse_server_url gives it: no trailing "/"
    std::optional<std::string> token;  // secret; absent before sign-in
    std::shared_ptr<HttpClient> http;
};

// The debug form, token redacted.
[[nodiscard]] std::string rest_handle_debug(const RestHandle& handle);

// The standard reason phrase of an HTTP status; "error" for a status without one.
[[nodiscard]] std::string_view http_reason_phrase(unsigned status);

// The service's error from a refused reply: its error record when the body is one,
// else the code status × 100.
[[nodiscard]] model::ClientError api_error_from_reply(unsigned status, std::string_view body);

// `method` `path` (beginning with "/") on the handle's server with the bearer token
// (when there is one) and a JSON body (when given); the body of a 2xx reply.
boost::asio::awaitable<std::expected<std::string, model::ClientError>> rest_request(
    RestHandle handle, std::string method, std::string path, std::optional<std::string> json_body = std::nullopt);

// `rest_request` with the reply dropped.
boost::asio::awaitable<std::expected<void, model::ClientError>> rest_send(
    RestHandle handle, std::string method, std::string path, std::optional<std::string> json_body = std::nullopt);

// A record written as a request body.
template <class T>
[[nodiscard]] std::optional<std::string> json_body(const T& value) {
    return json::to_text(value);
}

// A 2xx reply read as one record (white space around it only), by codec C; `Protocol`
// with the reader's message otherwise.
template <class R, class C = json::Codec<R>>
[[nodiscard]] std::expected<R, model::ClientError> read_reply(std::string_view body) {
    auto value = json::from_text<R, C>(body);
    if (!value) return std::unexpected(model::ClientError::protocol(value.error().text()));
    return std::move(*value);
}

// `rest_request`, then the reply read as R.
template <class R, class C = json::Codec<R>>
boost::asio::awaitable<std::expected<R, model::ClientError>> rest_get_json(
    RestHandle handle, std::string method, std::string path, std::optional<std::string> json_body = std::nullopt) {
    auto bytes = co_await rest_request(std::move(handle), std::move(method), std::move(path), std::move(json_body));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return read_reply<R, C>(*bytes);
}

}  // namespace oru::client_core

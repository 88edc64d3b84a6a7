#pragma once

// What every REST call of a session takes, and the one request path the client core
// itself needs (JSON in, JSON text out, errors as client errors).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oru/client_core/http.hpp"
#include "oru/model/common/client_error.hpp"

namespace oru::client_core {

struct RestCredentials {
    std::string server_url;
    std::optional<std::string> token;  // secret
    std::shared_ptr<HttpClient> http;
};

struct RestHandle {
    std::uint64_t generation = 0;
    RestCredentials credentials;
};

// The standard reason phrase of an HTTP status; "error" for a status without one.
[[nodiscard]] std::string_view http_reason_phrase(unsigned status);

// The service's error from a refused reply: its error record when the body is one,
// else the code status × 100.
[[nodiscard]] model::ClientError api_error_from_reply(unsigned status, std::string_view body);

// `method` `path` on the credentials' server with the bearer token (when there is one)
// and a JSON body (when given); the reply body of a 2xx reply.
boost::asio::awaitable<std::expected<std::string, model::ClientError>> task_rest_request(
    const RestCredentials& credentials, std::string method, std::string path, std::optional<std::string> json_body);

}  // namespace oru::client_core

// The client core's own REST request path.

#include "oru/client_core/rest.hpp"

#include <fmt/format.h>

#include "oru/codec/common/api_error.hpp"
#include "oru/json/document.hpp"

namespace oru::client_core {

model::ClientError api_error_from_reply(unsigned status, std::string_view body) {
    auto parsed = json::from_text<model::ErrorBody>(body);
    if (parsed) return model::ClientError::from_api(model::api_error_from_body(std::move(*parsed)));
    model::ErrorBody fallback;
    fallback.code = status * 100;
    fallback.message = fmt::format("HTTP {}", status);
    return model::ClientError::from_api(model::api_error_from_body(std::move(fallback)));
}

boost::asio::awaitable<std::expected<std::string, model::ClientError>> task_rest_request(
    const RestCredentials& credentials, std::string method, std::string path, std::optional<std::string> json_body) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = credentials.server_url + path;
    if (credentials.token) request.headers.push_back({"authorization", "Bearer " + *credentials.token});
    if (json_body) {
        request.headers.push_back({"content-type", "application/json"});
        request.body = std::move(*json_body);
    }
    auto response = co_await credentials.http->send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(api_error_from_reply(response->status, response->body));
    co_return std::move(response->body);
}

}  // namespace oru::client_core

// The client core's own REST request path.

#include "oru/client_core/rest.hpp"

#include <fmt/format.h>

#include "oru/codec/common/api_error.hpp"
#include "oru/json/document.hpp"

namespace oru::client_core {

std::string_view http_reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 426: return "Upgrade Required";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "error";
    }
}

model::ClientError api_error_from_reply(unsigned status, std::string_view body) {
    auto parsed = json::from_text<model::ErrorBody>(body);
    if (parsed) return model::ClientError::from_api(model::api_error_from_body(std::move(*parsed)));
    // No error record: the generic error, whatever variant its code would name.
    return model::ClientError::from_api(model::ApiError(
        model::ApiError::Unknown{static_cast<std::uint32_t>(status) * 100u, std::string(http_reason_phrase(status))}));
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

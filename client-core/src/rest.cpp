// The client core's own REST request path.

#include "oru/client_core/rest.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "oru/codec/common/api_error.hpp"
#include "oru/json/document.hpp"

namespace oru::client_core {

// Carries one HTTP request for the session that a RestHandle describes and turns the outcome into
// either the reply's body text or a ClientError. rest_request builds the request, awaits the
// handle's HTTP client and sorts the result; rest_send wraps it for callers that need only success
// or failure. A reply outside 200 to 299 goes through api_error_from_reply, which takes its text
// from the phrase table here when the body holds no error record. No state is shared between
// calls.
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
        // A code without an entry, such as 418, still gets a text, so the fallback error never
        // carries an empty message.
        default: return "error";
    }
}

// The server's own error record wins over the status. A body that does not parse as one, such as a
// proxy's HTML page sent with 502, becomes an Unknown error with code 502 * 100 = 50200 and the
// text "Bad Gateway".
model::ClientError api_error_from_reply(unsigned status, std::string_view body) {
    auto parsed = json::from_text<model::ErrorBody>(body);
    if (parsed) return model::ClientError::from_api(model::api_error_from_body(std::move(*parsed)));
    // No error record: the generic error, whatever variant its code would name.
    return model::ClientError::from_api(model::ApiError(
        model::ApiError::Unknown{static_cast<std::uint32_t>(status) * 100u, std::string(http_reason_phrase(status))}));
}

// Tells only whether a token is present, so the text can be logged without giving the token away.
std::string rest_handle_debug(const RestHandle& handle) {
    return fmt::format("RestHandle {{ generation: {}, base_url: {}, token: {} }}", handle.generation, handle.base_url,
                       handle.token ? "<redacted>" : "none");
}

// Arguments are taken by value because they must live in the coroutine's frame while it is
// suspended; references to a caller's temporaries could dangle.
boost::asio::awaitable<std::expected<std::string, model::ClientError>> rest_request(
    RestHandle handle, std::string method, std::string path, std::optional<std::string> json_body) {
    // The address is the base followed by the path. A path that does not begin with "/"
    // could turn the base's host into a user name ("@other.host") and carry the token
    // to another server: refused before anything is sent.
    if (!path.starts_with('/'))
        co_return std::unexpected(model::ClientError::protocol("request path must begin with /"));
    HttpRequest request;
    request.method = std::move(method);
    request.url = handle.base_url + path;
    if (handle.token) request.headers.push_back({"authorization", "Bearer " + *handle.token});
    // An absent body and an empty one differ: an empty string still sends the content type.
    if (json_body) {
        request.headers.push_back({"content-type", "application/json"});
        request.body = std::move(*json_body);
    }
    auto response = co_await handle.http->send(std::move(request));
    // A failure of the send itself is passed on unchanged; no status exists to translate.
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Redirects count as failures too: a 304 that arrives here becomes an error, not an empty
    // success.
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(api_error_from_reply(response->status, response->body));
    co_return std::move(response->body);
}

boost::asio::awaitable<std::expected<void, model::ClientError>> rest_send(RestHandle handle, std::string method,
                                                                          std::string path,
                                                                          std::optional<std::string> json_body) {
    // The body of a successful reply is dropped unread, so malformed content in it cannot fail the
    // call.
    auto reply = co_await rest_request(std::move(handle), std::move(method), std::move(path), std::move(json_body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, model::ClientError>{};
}

}  // namespace oru::client_core

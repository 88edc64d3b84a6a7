#pragma once

// What a route handler sees of a request and gives back: plain values, so that the
// handlers stay free of the HTTP library.

#include "oru/model/common/api_error.hpp"
#include "oru/model/common/ids.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oru::chat {

struct PendingReply;

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query
    std::string query;   // after "?", undecoded
    std::string authorization;
    std::string content_type;
    std::string filename_header;  // X-Filename, still percent-encoded
    std::string body;
    std::string body_file;  // set instead of `body` for streamed uploads
    std::uint64_t body_size = 0;
    std::string client_address;  // the peer's IP address as text

    // A decoded query parameter, or none.
    std::optional<std::string> query_param(std::string_view name) const;
    // The first text from the client that is not UTF-8 once decoded (a query
    // parameter, the path, Content-Type or X-Filename), by what it is; none when all are.
    std::optional<std::string> text_not_utf8() const;
};

struct Response {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string file_path;  // a file sent as the body (downloads)
    // Set instead of the fields above when the reply comes later (from another
    // request, within a time limit): the connection waits for it.
    std::shared_ptr<PendingReply> later;
};

std::string percent_decode(std::string_view text);

// A reply carrying the error body of an API error with the given HTTP status.
Response error_reply(unsigned status, const model::ApiError& error);
Response json_reply(std::string body, unsigned status = 200);
Response no_content();

Response not_found();
Response unauthorized();
Response forbidden();
Response bad_request(std::string field, std::string message);
// 429 with the wait the client's back-off reads (`retryAfterMs`), and Retry-After.
Response rate_limited(std::uint64_t retry_after_ms);
// An error code with no kind of its own: the code and the message as given.
Response unknown_error(unsigned status, std::uint32_t code, std::string message);

// A handler's early exit: the reply to send instead.
struct ReplyError {
    Response response;
};

// A whole decimal number in the query; none when absent, a 400 naming it otherwise.
std::optional<std::uint64_t> query_number(const Request& req, std::string_view name);

}  // namespace oru::chat

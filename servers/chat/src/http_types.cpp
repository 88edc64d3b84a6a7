/*
 * Decodes and checks the text a client sends, and builds the replies handlers give back. Query
 * lookups cut the raw query at its separators first and decode only the piece they found, so an
 * encoded "&" or "=" inside a value cannot split it. The error replies are built through
 * error_reply or json_reply, which put a JSON body under the given status; a failed parse leaves
 * the handler as a thrown ReplyError.
 */
#include "http_types.hpp"

#include <charconv>

#include "oru/codec/common/api_error.hpp"
#include "oru/json/document.hpp"

#include "oru/base/utf8.hpp"

namespace oru::chat {

namespace {
// Gives -1 for anything but a hex digit, since 0 is a valid digit value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // "%41" gives 4 * 16 + 1 = 65, "A". A cut-off or malformed escape such as "%4" or "%zz" is
        // not an error: its characters are copied as they stand.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(c == '+' ? ' ' : c);
    }
    return out;
}

// The first match wins: "a=1&a=2" gives "1" for a. Keys are compared undecoded, and a key without
// "=" gives an empty string rather than none.
std::optional<std::string> Request::query_param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        auto eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        if (key == name) return percent_decode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> Request::text_not_utf8() const {
    using base::is_valid_utf8;
    // Checked after decoding, because "%FF" is plain ASCII until then.
    if (!is_valid_utf8(percent_decode(path))) return "path";
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        if (!is_valid_utf8(percent_decode(q.substr(0, amp)))) return "query";
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    if (!is_valid_utf8(content_type)) return "Content-Type";
    if (!is_valid_utf8(percent_decode(filename_header))) return "X-Filename";
    return std::nullopt;
}

Response json_reply(std::string body, unsigned status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Response no_content() {
    Response r;
    r.status = 204;
    // Response starts out as application/json, which would be wrong for a reply without a body.
    r.content_type.clear();
    return r;
}

Response error_reply(unsigned status, const model::ApiError& error) {
    auto body = model::api_error_to_body(error);
    return json_reply(json::to_text(body), status);
}

Response not_found() { return error_reply(404, model::ApiError::NotFound{}); }
Response unauthorized() { return error_reply(401, model::ApiError::Unauthorized{}); }
Response forbidden() { return error_reply(403, model::ApiError::Forbidden{}); }
std::optional<std::uint64_t> query_number(const Request& req, std::string_view name) {
    auto text = req.query_param(name);
    if (!text) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // The whole text must be consumed: "12x" stops early, while an empty text, "-1" or a number
    // beyond 64 bits sets ec. All of them end as a 400.
    if (ec != std::errc{} || end != text->data() + text->size())
        throw ReplyError{bad_request(std::string(name), "a number")};
    return n;
}

Response bad_request(std::string field, std::string message) {
    return error_reply(400, model::field_validation_error(std::move(field), std::move(message)));
}
Response rate_limited(std::uint64_t retry_after_ms) {
    auto r = error_reply(429, model::ApiError::RateLimited{retry_after_ms});
    // Retry-After counts whole seconds, so the wait is rounded up: 1500 ms gives 2, and 2000 ms
    // stays 2.
    r.headers.emplace_back("Retry-After", std::to_string((retry_after_ms + 999) / 1000));
    return r;
}
Response unknown_error(unsigned status, std::uint32_t code, std::string message) {
    model::ErrorBody body;
    body.code = code;
    body.message = std::move(message);
    return json_reply(json::to_text(body), status);
}

}  // namespace oru::chat

// The client core's own REST request path.

#include "oru/client_core/rest.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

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

std::string rest_handle_debug(const RestHandle& handle) {
    return fmt::format("RestHandle {{ generation: {}, base_url: {}, token: {} }}", handle.generation, handle.base_url,
                       handle.token ? "<redacted>" : "none");
}

namespace {

// The scalar of a well-formed UTF-8 sequence at `at` and its length, or a length of 0
// where the bytes there are no such sequence (a stray continuation byte, a cut or
// overlong sequence, a surrogate, a value past U+10FFFF).
std::pair<char32_t, std::size_t> utf8_scalar_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return {0, 0};
    }
    if (at + length > text.size()) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {0, 0};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

// Characters that do not draw but change how a viewer shows the rest: C1 controls (0x9B
// is a terminal's one-character CSI), the line and paragraph separators (a line break in
// some viewers), and the bidirectional embeddings, overrides and isolates (they reorder
// what follows).
bool is_hidden_control(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string server_text_for_log(std::string_view text, const std::optional<std::string>& token) {
    constexpr std::string_view mark = "<redacted>";
    // Longer than a frame's form in a log line: an error's text is read whole there.
    constexpr std::size_t shown = 512;
    std::string plain(text);
    // A session's token is long; a short one would mark ordinary words instead.
    if (token && token->size() >= 8)
        for (auto at = plain.find(*token); at != std::string::npos; at = plain.find(*token, at + mark.size()))
            plain.replace(at, token->size(), mark);
    // Cut after the redaction, so that no part of the token can show, but never inside a
    // mark nor inside a character.
    std::string_view kept = plain;
    if (plain.size() > shown) {
        std::size_t cut = shown;
        if (const auto at = plain.rfind(mark, cut - 1); at != std::string::npos && at + mark.size() > cut) cut = at;
        // Back to the first byte of a character cut in two; a run of stray continuation
        // bytes starts none, and is cut where it is (each is escaped on its own).
        for (std::size_t back = 1; back <= 3 && back <= cut; ++back)
            if (utf8_scalar_at(plain, cut - back).second > back) {
                cut -= back;
                break;
            }
        kept = std::string_view(plain).substr(0, cut);
    }
    std::string out;
    out.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size();) {
        const auto c = static_cast<unsigned char>(kept[i]);
        if (c < 0x80) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\\')
                out += "\\\\";  // else a server's own "\n" would read as an escaped line break
            else if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\x{:02x}", c);
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const auto [scalar, length] = utf8_scalar_at(kept, i);
        if (length == 0) {
            // Not text: a lone byte, which an 8-bit terminal may still take as a control.
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (is_hidden_control(scalar)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(scalar));
            i += length;
        } else {
            out.append(kept.substr(i, length));
            i += length;
        }
    }
    if (kept.size() < plain.size()) out += fmt::format("…({} bytes)", plain.size());
    return out;
}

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
    if (json_body) {
        request.headers.push_back({"content-type", "application/json"});
        request.body = std::move(*json_body);
    }
    auto response = co_await handle.http->send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(api_error_from_reply(response->status, response->body));
    co_return std::move(response->body);
}

boost::asio::awaitable<std::expected<void, model::ClientError>> rest_send(RestHandle handle, std::string method,
                                                                          std::string path,
                                                                          std::optional<std::string> json_body) {
    auto reply = co_await rest_request(std::move(handle), std::move(method), std::move(path), std::move(json_body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, model::ClientError>{};
}

}  // namespace oru::client_core

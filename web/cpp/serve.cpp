/*
 * Turns a requested path into a response from the embedded files: it resolves the path,
 * decompresses the file, and picks the content type and headers. For HTML it also writes the style
 * nonce into the body and the same nonce into the policy header, since the browser accepts a
 * nonced style when the two agree. The overload without a nonce makes a fresh one for each call.
 */
#include "oru/web/serve.hpp"

#include <array>
#include <random>

namespace oru::web {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// By extension for the kinds the pages are made of; otherwise from the bytes.
std::string content_type_of(std::string_view path, std::string_view bytes) {
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".js")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    // substr shortens itself for bodies under four bytes, which then match no signature.
    const auto magic = bytes.substr(0, 4);
    if (magic == "wOF2" || magic == "wOFF") return "application/font-woff";
    if (magic == "\x89PNG") return "image/png";
    return "application/octet-stream";
}

// For "/about" this tries "/about", "/about.html", "/about/index.html" and finally "/index.html",
// so an unknown path gets the main page and null means that page is absent as well.
const EmbeddedFile* resolve(std::string_view path) {
    if (const auto* f = find_embedded_file(path)) return f;
    if (const auto* f = find_embedded_file(std::string(path) + ".html")) return f;
    if (const auto* f = find_embedded_file(std::string(path) + "/index.html")) return f;
    return find_embedded_file("/index.html");
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty search text matches at every position, so the loop would not end.
    if (from.empty()) return;
    // The search resumes after the inserted text, so a replacement containing `from` is not
    // expanded again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

[[nodiscard]] std::expected<ServedFile, ServeError> serve_embedded_file(const AppContext& ctx, std::string_view path,
                                                                        std::string_view nonce,
                                                                        std::span<const std::string> media_origins) {
    // Embedded files are looked up by path alone, so query and fragment are cut first.
    if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
        path = path.substr(0, cut);
    }
    const EmbeddedFile* file = resolve(path);
    if (file == nullptr) return std::unexpected(ServeError::not_found);
    auto body = decompress(*file);
    if (!body) return std::unexpected(ServeError::corrupt);

    ServedFile out;
    // Path and type come from the file found, not from the request: "/about" may be answered as
    // "/about.html".
    out.path = std::string(file->path);
    out.content_type = content_type_of(file->path, *body);
    out.headers.emplace_back("Content-Type", out.content_type);
    if (out.content_type == "text/html") {
        // Tested before the replacement removes the placeholder. A page without it gets a policy
        // without a nonce.
        const bool has_placeholder = body->find(ctx.style_nonce_placeholder) != std::string::npos;
        if (has_placeholder) replace_all(*body, ctx.style_nonce_placeholder, nonce);
        out.headers.emplace_back("Content-Security-Policy",
                                 page_policy(ctx, has_placeholder ? nonce : std::string_view{}, false, media_origins));
    }
    out.body = std::move(*body);
    return out;
}

[[nodiscard]] std::expected<ServedFile, ServeError> serve_embedded_file(const AppContext& ctx, std::string_view path,
                                                                        std::span<const std::string> media_origins) {
    return serve_embedded_file(ctx, path, make_style_nonce(), media_origins);
}

std::string make_style_nonce() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device rd;
    std::array<unsigned char, 16> raw{};
    for (auto& b : raw) b = static_cast<unsigned char>(rd() & 0xff);
    std::string out;
    // Base64, three bytes to four characters: the 16 bytes give five full groups and one leftover
    // byte, so 22 characters followed by "==".
    for (size_t i = 0; i < raw.size(); i += 3) {
        const unsigned n =
            (raw[i] << 16) | ((i + 1 < raw.size() ? raw[i + 1] : 0) << 8) | (i + 2 < raw.size() ? raw[i + 2] : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < raw.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < raw.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

}  // namespace oru::web

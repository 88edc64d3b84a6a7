#pragma once
// Answers the pages' requests on the program's own origin from the embedded files.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oru/web/app_context.hpp"

namespace oru::web {

struct ServedFile {
    std::string path;  // the table key that answered
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first
    std::string body;
};

enum class ServeError {
    not_found,  // not even the main page is in the table
    corrupt,    // the entry did not decompress to its recorded size
};

// Serves `path` (query and fragment ignored). A path not in the table is tried
// with ".html" appended, then followed by "/index.html", and last the main
// page. HTML carries the page policy; each style-nonce placeholder in a page is
// replaced by `nonce`, which then joins style-src. `media_origins` go to
// `page_policy`.
[[nodiscard]] std::expected<ServedFile, ServeError> serve_embedded_file(
    const AppContext& ctx, std::string_view path, std::string_view nonce,
    std::span<const std::string> media_origins = {});

// The same with a fresh random nonce.
[[nodiscard]] std::expected<ServedFile, ServeError> serve_embedded_file(
    const AppContext& ctx, std::string_view path, std::span<const std::string> media_origins = {});

// 16 random bytes in base64: a nonce for one response.
std::string make_style_nonce();

}  // namespace oru::web

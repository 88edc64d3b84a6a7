#pragma once
// The front end's files, compressed with Brotli into the program at build time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oru::web {

struct EmbeddedFile {
    std::string_view path;        // page-absolute key: "/index.html", "/assets/main-3xYz12Ab.js"
    std::string_view compressed;  // one Brotli stream
    std::size_t size;             // bytes after decompression
};

// Every file, sorted by path.
std::span<const EmbeddedFile> embedded_files();

// Exact, case-sensitive lookup in constant time; nullptr when absent.
const EmbeddedFile* find_embedded_file(std::string_view path);

// The file's original bytes; nullopt when the stream is corrupt or its length
// differs from the recorded size.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace oru::web

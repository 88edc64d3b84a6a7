/*
 * Compares the embedded table with the built front end on disk, then checks its key format, its
 * lookup and how decompress refuses bad streams. The disk comparison needs the ORU_WEB_DIST_DIR
 * directory to hold the same build that was embedded.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "oru/web/embedded_files.hpp"

namespace oru::web {
namespace {

// Keys start with a slash, so they join the directory without a separator. Binary mode keeps line
// endings unchanged. A file that cannot be opened reads as empty.
std::string read_dist(std::string_view key) {
    std::ifstream in(std::string(ORU_WEB_DIST_DIR) + std::string(key), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedFiles, EveryFileDecompressesToTheBuiltBytes) {
    ASSERT_FALSE(embedded_files().empty());
    for (const auto& f : embedded_files()) {
        SCOPED_TRACE(std::string(f.path));
        auto bytes = decompress(f);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), f.size);
        EXPECT_EQ(*bytes, read_dist(f.path));
        // Tiny or incompressible input can grow slightly under Brotli, hence the allowance of 64
        // bytes.
        EXPECT_LT(f.compressed.size(), f.size + 64);
    }
}

TEST(EmbeddedFiles, HoldsThePagesBootScriptAndHashedAssets) {
    std::set<std::string_view> keys;
    for (const auto& f : embedded_files()) keys.insert(f.path);
    EXPECT_TRUE(keys.contains("/index.html"));
    EXPECT_TRUE(keys.contains("/overlay.html"));
    EXPECT_TRUE(keys.contains("/boot.js"));
    for (auto k : keys) {
        if (k == "/index.html" || k == "/overlay.html" || k == "/boot.js") continue;
        SCOPED_TRACE(std::string(k));
        ASSERT_TRUE(k.starts_with("/assets/"));
        // stem, hyphen, 8-character content hash, point, extension
        const auto dot = k.rfind('.');
        ASSERT_NE(dot, std::string_view::npos);
        // Keeps the unsigned dot - 9 from wrapping. In "/assets/main-3xYz12Ab.js" the point is at
        // 21 and the hyphen at 12.
        ASSERT_GE(dot, 9u);
        EXPECT_EQ(k[dot - 9], '-');
    }
}

TEST(EmbeddedFiles, LookupIsExactAndCaseSensitive) {
    ASSERT_NE(find_embedded_file("/index.html"), nullptr);
    EXPECT_EQ(find_embedded_file("/index.html")->path, "/index.html");
    EXPECT_EQ(find_embedded_file("/INDEX.html"), nullptr);
    EXPECT_EQ(find_embedded_file("index.html"), nullptr);
    EXPECT_EQ(find_embedded_file("/index.html/"), nullptr);
    EXPECT_EQ(find_embedded_file(""), nullptr);
}

TEST(EmbeddedFiles, CorruptOrMisSizedStreamsAreRefused) {
    const EmbeddedFile* real = find_embedded_file("/boot.js");
    ASSERT_NE(real, nullptr);
    const EmbeddedFile garbage{"/x.js", "not a brotli stream at all", 40};
    EXPECT_FALSE(decompress(garbage).has_value());
    // The stream itself is intact here; only the recorded size is one byte off, so the length
    // check alone must refuse it.
    const EmbeddedFile too_long{real->path, real->compressed, real->size - 1};
    EXPECT_FALSE(decompress(too_long).has_value());
    const EmbeddedFile too_short{real->path, real->compressed, real->size + 1};
    EXPECT_FALSE(decompress(too_short).has_value());
    const EmbeddedFile truncated{real->path, real->compressed.substr(0, real->compressed.size() / 2), real->size};
    EXPECT_FALSE(decompress(truncated).has_value());
}

}  // namespace
}  // namespace oru::web

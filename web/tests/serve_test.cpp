/*
 * Requests embedded files through serve_embedded_file and checks which table entry answers, its
 * content type, and the policy and style nonce that pages carry. Fixed nonces make the expected
 * text predictable; the last test uses the overload that draws its own.
 */
#include <gtest/gtest.h>

#include "oru/web/serve.hpp"

namespace oru::web {
namespace {

// Returns the first value under exactly this name, case included. A missing header and an empty
// one both give an empty string.
std::string header(const ServedFile& f, std::string_view name) {
    for (const auto& [k, v] : f.headers) {
        if (k == name) return v;
    }
    return {};
}

// Asset names contain a content hash that changes with the build, so tests find one by its
// extension. The result is empty when the table has none.
std::string first_asset_with(std::string_view ext) {
    for (const auto& f : embedded_files()) {
        if (f.path.starts_with("/assets/") && f.path.ends_with(ext)) return std::string(f.path);
    }
    return {};
}

TEST(Serve, EveryFileCarriesAnExplicitContentType) {
    for (const auto& f : embedded_files()) {
        SCOPED_TRACE(std::string(f.path));
        auto served = serve_embedded_file(app_context(), f.path, "n0nce");
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, f.path);
        ASSERT_FALSE(served->headers.empty());
        EXPECT_EQ(served->headers.front().first, "Content-Type");
        EXPECT_EQ(served->headers.front().second, served->content_type);
        EXPECT_NE(served->content_type, "");
    }
}

TEST(Serve, ContentTypeByExtension) {
    struct Case {
        std::string path;
        std::string type;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/boot.js", "text/javascript"},
        {first_asset_with(".js"), "text/javascript"},
        {first_asset_with(".css"), "text/css"},
        {first_asset_with(".svg"), "image/svg+xml"},
        {first_asset_with(".woff2"), "application/font-woff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // An empty path would be answered with the main page, so a missing asset kind is reported
        // here and not as a wrong content type.
        ASSERT_FALSE(c.path.empty());
        auto served = serve_embedded_file(app_context(), c.path, "n");
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->content_type, c.type);
    }
}

// An unknown path is no error while the main page exists. "/overlay" misses, then "/overlay.html"
// answers; a vanished script misses at each step and receives the main page as text/html.
// served->path shows which entry was used.
TEST(Serve, UnknownPathsFallBackInOrder) {
    struct Case {
        std::string_view request;
        std::string_view answered_by;
    };
    const Case cases[] = {
        {"/overlay", "/overlay.html"},  // ".html" appended
        {"/", "/index.html"},           // "/index.html" appended, then the main page
        {"/assets/gone-12345678.js", "/index.html"},
        {"/no/such/page", "/index.html"},
        {"/INDEX.HTML", "/index.html"},
        {"/overlay.html?x=1#top", "/overlay.html"},  // query and fragment ignored
        {"", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request));
        auto served = serve_embedded_file(app_context(), c.request, "n");
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, c.answered_by);
        EXPECT_EQ(served->content_type, "text/html");
    }
}

TEST(Serve, PagesCarryThePolicyWithEveryScriptHash) {
    auto served = serve_embedded_file(app_context(), "/index.html", "abc");
    ASSERT_TRUE(served.has_value());
    const std::string csp = header(*served, "Content-Security-Policy");
    ASSERT_FALSE(csp.empty());
    for (auto h : app_context().script_hashes) EXPECT_NE(csp.find(h), std::string::npos) << h;
    // The main page has no nonce placeholder, so no nonce joins its policy.
    EXPECT_EQ(csp.find("'nonce-"), std::string::npos);
    // The nonce "abc" was passed in but must leave no trace: the policy equals one built without a
    // nonce.
    EXPECT_EQ(csp, page_policy(app_context()));
}

TEST(Serve, NonPagesCarryNoPolicy) {
    auto served = serve_embedded_file(app_context(), "/boot.js", "abc");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(header(*served, "Content-Security-Policy"), "");
}

// The nonce has to appear both in the page and in style-src, since a browser applies a nonced
// inline style only when the two match.
TEST(Serve, OverlayStyleNonceIsReplacedAndAdmitted) {
    auto served = serve_embedded_file(app_context(), "/overlay.html", "Zm9vYmFy");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body.find(app_context().style_nonce_placeholder), std::string::npos);
    EXPECT_NE(served->body.find("nonce=\"Zm9vYmFy\""), std::string::npos);
    const std::string csp = header(*served, "Content-Security-Policy");
    const auto style = csp.find("style-src");
    // substr would throw if it were given npos as its start.
    ASSERT_NE(style, std::string::npos);
    const auto end = csp.find(';', style);
    // Searching only the style-src part keeps a nonce in another directive from passing the test.
    EXPECT_NE(csp.substr(style, end - style).find("'nonce-Zm9vYmFy'"), std::string::npos);
}

TEST(Serve, FreshNonceEachResponse) {
    auto a = serve_embedded_file(app_context(), "/overlay.html");
    auto b = serve_embedded_file(app_context(), "/overlay.html");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    // The page is the same both times, so the bodies can differ only by their nonces; two equal
    // draws of 16 random bytes are practically impossible.
    EXPECT_NE(a->body, b->body);
    const std::string nonce = make_style_nonce();
    // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, so 24
    // characters with padding.
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
}

}  // namespace
}  // namespace oru::web

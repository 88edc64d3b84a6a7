/*
 * Checks the policy text that page_policy builds, the origins plain_origin accepts, the identity
 * and main window settings, and the two permission checks that decide what a window's page may
 * call. Policies are compared as text, one directive at a time, and the script hashes are computed
 * afresh from the embedded files instead of being taken from the context. Expected values are
 * written out literally, so an intended change to the policy, the window settings or the command
 * manifest has to be made here as well. No test relies on another having run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "oru/web/app_context.hpp"
#include "oru/web/commands.hpp"

namespace oru::web {
namespace {

// Builds a hash source the way a content security policy spells it: single quotes around sha256-
// and the padded base64 of the digest. The quotes are part of the token, so the result can be
// compared directly with an entry of script_hashes.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    // EVP_EncodeBlock returns the length without the terminating NUL it also writes: 32 digest
    // bytes give 44 characters, so 45 of the 64 bytes are used.
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// Returns a directive from its name up to, but not including, the next semicolon, or to the end of
// the policy for the last one. The result keeps the name, which is why expectations read
// "object-src 'none'" and not just the value. A name that is not found gives an empty string.
std::string directive(const std::string& policy, std::string_view name) {
    const auto at = policy.find(std::string(name) + " ");
    if (at == std::string::npos) return {};
    const auto end = policy.find(';', at);
    return policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A browser hashes the script bytes it receives, so the hash has to be taken after decompression.
// A script whose hash is missing from the list fails with its path.
TEST(AppContext, EveryScriptHashMatchesItsFile) {
    const auto& ctx = app_context();
    size_t scripts = 0;
    for (const auto& f : ctx.files) {
        if (!f.path.ends_with(".js")) continue;
        ++scripts;
        auto bytes = decompress(f);
        ASSERT_TRUE(bytes.has_value());
        const auto h = sha256_source(*bytes);
        bool found = false;
        for (auto s : ctx.script_hashes) found = found || s == h;
        EXPECT_TRUE(found) << f.path;
    }
    // Covers the other direction: a leftover hash for a script that is no longer embedded would
    // make the list longer than the number of .js files.
    EXPECT_EQ(ctx.script_hashes.size(), scripts);
}

TEST(AppContext, PolicyAdmitsNoRemoteScriptAndNoFramingFormsOrPlugins) {
    const std::string csp = page_policy(app_context());
    std::string script = directive(csp, "script-src");
    ASSERT_TRUE(script.starts_with("script-src 'self'"));
    // Only 'self' and hash sources: no scheme, host or wildcard.
    for (size_t at = script.find(' '); at != std::string::npos; at = script.find(' ', at + 1)) {
        // Cuts out the text between two spaces. For "script-src 'self' 'sha256-...'" the first
        // space is at 10 and the next at 17, so 17 - 10 - 1 = 6 characters give 'self'. At the
        // last token find returns npos, the count becomes huge and substr stops at the end of the
        // string.
        const auto token = script.substr(at + 1, script.find(' ', at + 1) - at - 1);
        EXPECT_TRUE(token == "'self'" || token.starts_with("'sha256-")) << token;
    }
    EXPECT_EQ(directive(csp, "object-src"), "object-src 'none'");
    EXPECT_EQ(directive(csp, "base-uri"), "base-uri 'none'");
    EXPECT_EQ(directive(csp, "form-action"), "form-action 'none'");
    EXPECT_EQ(directive(csp, "frame-ancestors"), "frame-ancestors 'none'");
    EXPECT_EQ(directive(csp, "default-src"), "default-src 'self'");
    EXPECT_TRUE(directive(csp, "media-src").starts_with("media-src blob: https://"));
    // A bare https: source would admit every HTTPS host. The space after the colon tells it from a
    // full origin, which continues with two slashes.
    EXPECT_EQ(directive(csp, "media-src").find("https: "), std::string::npos);
    EXPECT_EQ(directive(csp, "connect-src"), "connect-src 'self'");
}

TEST(AppContext, DevelopmentPolicyDiffersOnlyInConnectSrc) {
    const std::string rel = page_policy(app_context());
    const std::string dev = page_policy(app_context(), {}, true);
    EXPECT_NE(directive(dev, "connect-src").find("ws://localhost:1420"), std::string::npos);
    // connect-src is left out because it is the directive that has to differ: the development
    // policy adds the local WebSocket address there.
    for (auto d : {"default-src", "script-src", "style-src", "img-src", "font-src", "media-src"}) {
        EXPECT_EQ(directive(rel, d), directive(dev, d)) << d;
    }
}

// An accepted address is reduced to scheme, host and port: letters become lower case, path, query
// and fragment are dropped, and a written port stays even when it is the default, as with 443.
TEST(AppContext, PlainOriginsOnly) {
    struct Case {
        std::string_view address;
        std::optional<std::string> origin;
    };
    // The refused rows matter because an origin ends up inside a policy, where a space starts a
    // new source, a semicolon starts a new directive and an asterisk is a wildcard. Ports 0 and
    // 99999 lie outside 1 to 65535.
    const Case cases[] = {
        {"http://127.0.0.1:43117", "http://127.0.0.1:43117"},
        {"HTTPS://Chat.Example/v1/?x=1", "https://chat.example"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"https://chat.example:443#top", "https://chat.example:443"},
        {"ftp://chat.example", std::nullopt},
        {"javascript://chat.example", std::nullopt},
        {"chat.example", std::nullopt},
        {"http://user@chat.example", std::nullopt},
        {"http://chat.example 'unsafe-eval'", std::nullopt},
        {"http://chat.example;script-src *", std::nullopt},
        {"http://*", std::nullopt},
        {"http://", std::nullopt},
        {"http://chat.example:", std::nullopt},
        {"http://chat.example:99999", std::nullopt},
        {"http://chat.example:0", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://[::1]x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_origin(c.address), c.origin) << c.address;
}

TEST(AppContext, MovedServerOriginsJoinImageAndMediaSourcesOnly) {
    // Four inputs for four cases: an origin with a trailing slash, the same origin without it, an
    // address that plain_origin would refuse, and an origin that img-src already holds.
    const std::vector<std::string> origins = {"http://127.0.0.1:5000/", "http://127.0.0.1:5000",
                                              "http://evil.example; script-src *", "https://api.vell.example"};
    const std::string csp = page_policy(app_context(), {}, false, origins);
    const std::string plain = page_policy(app_context());
    // each once: the built-in server is in img-src already
    EXPECT_EQ(directive(csp, "img-src"), directive(plain, "img-src") + " http://127.0.0.1:5000");
    // media-src gains two origins where img-src gains one, because duplicates are dropped per
    // directive: the last origin is new here but was already present there.
    EXPECT_EQ(directive(csp, "media-src"),
              directive(plain, "media-src") + " http://127.0.0.1:5000 https://api.vell.example");
    for (auto d : {"default-src", "script-src", "style-src", "font-src", "connect-src", "object-src"}) {
        EXPECT_EQ(directive(csp, d), directive(plain, d)) << d;
    }
    // The refused address is left out whole; it is not cut at the semicolon and kept as a shorter
    // origin.
    EXPECT_EQ(csp.find("evil"), std::string::npos);
}

TEST(AppContext, IdentityAndMainWindow) {
    const auto& ctx = app_context();
    EXPECT_EQ(ctx.product_name, "Vell");
    EXPECT_EQ(ctx.version, "0.9.15");
    EXPECT_EQ(ctx.identifier, "com.mirotalunveks.oru");
    const auto& w = ctx.main_window;
    EXPECT_EQ(w.label, "main");
    // The page is named without the leading slash that the keys of the embedded table carry.
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.inner_size.width, 1280);
    EXPECT_EQ(w.min_inner_size.width, 940);
    EXPECT_EQ(w.min_inner_size.height, 600);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.shell_file_drop);
    EXPECT_EQ(w.background, "#0B0E1A");
    // Stops the test before index 0 is read from an empty list.
    ASSERT_EQ(ctx.deep_link_schemes.size(), 1u);
    EXPECT_EQ(ctx.deep_link_schemes[0], "vell");
    EXPECT_TRUE(ctx.updater.require_signed_version);
}

// Grants are made per function and per window, not per plugin: main may toggle maximize but not
// minimize, and the overlay may start dragging but not maximize. A label that is not known, such
// as viewer, gets nothing.
TEST(AppContext, BuiltInFunctionsAreGrantedPerWindow) {
    struct Case {
        std::string_view window;
        std::string_view function;
        bool allowed;
    };
    const Case cases[] = {
        {"main", "plugin:window|toggle_maximize", true},   {"overlay", "plugin:window|toggle_maximize", false},
        {"overlay", "plugin:window|start_dragging", true}, {"overlay", "plugin:event|listen", true},
        {"overlay", "plugin:app|version", false},          {"main", "plugin:event|emit", false},
        {"main", "plugin:window|minimize", false},         {"main", "plugin:updater|check", false},
        {"viewer", "plugin:event|listen", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + std::string(c.function));
        auto r = check_window_permission(app_context(), c.window, c.function);
        EXPECT_EQ(r.has_value(), c.allowed);
        if (!c.allowed) {
            // The whole text is compared, so rewording the refusal breaks this test. It names the
            // function but not the window.
            EXPECT_EQ(r.error(), "Command " + std::string(c.function) + " not allowed by ACL");
        }
    }
}

TEST(Commands, ManifestTableAndPerWindowAllowList) {
    // The exact count makes adding or removing a command fail here, so the manifest cannot change
    // size unnoticed.
    ASSERT_EQ(commands().size(), 228u);
    const CommandInfo* send = find_command("send_message");
    ASSERT_NE(send, nullptr);
    ASSERT_EQ(send->params.size(), 5u);
    EXPECT_EQ(send->params[0], "channelId");
    EXPECT_FALSE(send->raw_body);
    const CommandInfo* emoji = find_command("create_emoji");
    ASSERT_NE(emoji, nullptr);
    EXPECT_TRUE(emoji->raw_body);
    EXPECT_EQ(emoji->params[1], "x-name");

    struct Case {
        std::string_view window;
        std::string_view command;
        bool allowed;
    };
    // Neither window's set contains the other's: send_message is for main alone, overlay_state for
    // the overlay alone, and set_overlay_placing for both.
    const Case cases[] = {
        {"main", "send_message", true},        {"overlay", "send_message", false},
        {"overlay", "overlay_state", true},    {"overlay", "set_overlay_placing", true},
        {"main", "set_overlay_placing", true}, {"main", "overlay_state", false},
        {"overlay", "logout", false},          {"main", "no_such_command", false},
        {"viewer", "send_message", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_allowed(c.window, c.command), c.allowed) << c.window << " " << c.command;
    }
}

}  // namespace
}  // namespace oru::web

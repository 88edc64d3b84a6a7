// Typed server addresses and the attachment addresses that belong to a server.

#include <gtest/gtest.h>

#include "oru/client_core/config.hpp"
#include "oru/client_core/server_urls.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;

namespace {

const std::string B = "https://chat.example";
const std::string OLD = "https://old.example";

struct Case {
    std::string input;
    std::optional<std::string> want;
};

}  // namespace

TEST(ParseServerUrl, CanonicalForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"chat.example:8443", "https://chat.example:8443"},
        {"  chat.example  ", "https://chat.example"},
        {"https://chat.example:443", "https://chat.example"},
        {"http://chat.example:80/", "http://chat.example"},
        {"http://chat.example:443", "http://chat.example:443"},
        {"HTTPS://CHAT.Example/", "https://chat.example"},
        {"https://chat.example///?q=1#frag", "https://chat.example"},
        {"https://chat.example/api/", "https://chat.example/api"},
        {"https://chat.example/a/../api", "https://chat.example/api"},
        {"https://chat.example/a/%2E%2e/api/./", "https://chat.example/api"},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        // Internationalised host names in their ASCII form, with port and path kept.
        {"bücher.example", "https://xn--bcher-kva.example"},
        {"https://BÜCHER.Example:8443/api/", "https://xn--bcher-kva.example:8443/api"},
        {"bücher。example", "https://xn--bcher-kva.example"},  // ideographic full stop
        {"例え.テスト", "https://xn--r8jz45g.xn--zckzah"},
        {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
    };
    for (const auto& [input, want] : cases) {
        auto got = cc::parse_server_url(input);
        ASSERT_TRUE(got) << input << ": " << m::client_error_text(got.error());
        EXPECT_EQ(*got, want) << input;
    }
}

TEST(ParseServerUrl, RefusalsReportTheFirstFailingCheck) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \t\n ", "empty"},
        {"ftp://chat.example", "unsupported scheme ftp"},
        {"ws://chat.example", "unsupported scheme ws"},
        {"https://", "no host"},
        {"https://user@chat.example", "credentials in the URL"},
        {"https://user:pw@chat.example", "credentials in the URL"},
        {"ftp://user@chat.example", "unsupported scheme ftp"},
        {"https://user@bücher.example", "credentials in the URL"},
    };
    for (const auto& [input, want] : cases) {
        auto got = cc::parse_server_url(input);
        ASSERT_FALSE(got) << input << " gave " << *got;
        EXPECT_EQ(got.error(), m::ClientError::invalid_server_url(want)) << input;
    }
    // A host that has no ASCII form is refused with the converter's message.
    auto unconvertible = cc::parse_server_url("https://a\xCC\x81\xE2\x80\x8B\xF0\x9F\x98\x80-\xD8\xA7.example");
    ASSERT_FALSE(unconvertible);
    EXPECT_EQ(unconvertible.error().kind(), m::ClientErrorKind::InvalidServerUrl);
    // "://" only inside the query: no "https://" is added, and the parser refuses it.
    auto inside = cc::parse_server_url("chat.example/?next=https://other");
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind(), m::ClientErrorKind::InvalidServerUrl);
}

TEST(RemoveDotSegments, PlainAndPercentEncoded) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/../../b", "/b"},
        {"/a/b/..", "/a/"},
        {"/a/%2e%2e/b", "/b"},
        {"/a/%2E%2E/b", "/b"},
        {"/a/.%2e/b", "/b"},
        {"/a/%2e/b", "/a/b"},
        {"/a/.../b", "/a/.../b"},
        {"/a/%2e%2ex/b", "/a/%2e%2ex/b"},
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const auto& [input, want] : cases) EXPECT_EQ(cc::remove_dot_segments(input), want) << input;
}

TEST(RebaseAttachmentUrl, Table) {
    const std::vector<std::string> further = {OLD};
    const std::vector<Case> cases = {
        {B + "/v1/attachments/12/a.png", B + "/v1/attachments/12/a.png"},
        {OLD + "/v1/attachments/12/a.png?size=2#x", B + "/v1/attachments/12/a.png?size=2#x"},
        {B + "/v1/attachments/", B + "/v1/attachments/"},
        {B + "/v1/attachments", std::nullopt},
        {B + "/V1/Attachments/12", std::nullopt},
        {B + "/v1/users/@me", std::nullopt},
        {"https://chat.example.evil/v1/attachments/12", std::nullopt},
        {"https://chat.example:8443/v1/attachments/12", std::nullopt},
        {"https://chat.example@evil.example/v1/attachments/12", std::nullopt},
        {"HTTPS://chat.example/v1/attachments/12", std::nullopt},
        {"https://other.example/v1/attachments/12", std::nullopt},
        // A dot segment would leave the attachments folder once the server resolves it.
        {B + "/v1/attachments/../users/@me", std::nullopt},
        {B + "/v1/attachments/%2e%2e/users/@me", std::nullopt},
        {B + "/v1/attachments/%2E./users/@me", std::nullopt},
        {OLD + "/v1/attachments/./12", std::nullopt},
        // Dots in the query or inside a name are not path steps.
        {B + "/v1/attachments/12/a..png?p=/../x", B + "/v1/attachments/12/a..png?p=/../x"},
    };
    for (const auto& c : cases) EXPECT_EQ(cc::rebase_attachment_url(c.input, B, further), c.want) << c.input;
}

TEST(RebaseAttachmentUrl, CandidateOrder) {
    EXPECT_EQ(cc::rebase_attachment_url(OLD + "/v1/attachments/1", B, {}), std::nullopt);
    // Two further addresses pass; the earlier one in the list decides the rest.
    const std::vector<std::string> further = {OLD, OLD + "/v1/attachments/1"};
    EXPECT_EQ(cc::rebase_attachment_url(OLD + "/v1/attachments/1/v1/attachments/2", B, further),
              B + "/v1/attachments/1/v1/attachments/2");
    // A base with a path of its own is kept whole at the seam.
    EXPECT_EQ(cc::rebase_attachment_url(OLD + "/v1/attachments/5", B + "/api", further), B + "/api/v1/attachments/5");
}

TEST(ResolveServerUrl, Table) {
    const std::vector<std::string> further = {OLD};
    const std::vector<Case> cases = {
        {"/v1/attachments/7/x.txt", B + "/v1/attachments/7/x.txt"},
        {"  " + B + "/v1/attachments/7?a=b  ", B + "/v1/attachments/7?a=b"},
        {OLD + "/v1/attachments/7", B + "/v1/attachments/7"},
        {B + "/v1/x/../attachments/7", B + "/v1/attachments/7"},
        {B + "/v1/attachments/../users/@me", std::nullopt},
        {"/v1/attachments/../users/@me", std::nullopt},
        {"/v1/attachments/%2e%2e/users/@me", std::nullopt},
        {"/v1/attachments/%2E%2E/%2e%2e/v1/users/@me", std::nullopt},
        {B + "/v1/messages/7", std::nullopt},
        {"https://other.example/v1/attachments/7", std::nullopt},
        {"v1/attachments/7", std::nullopt},
        {"", std::nullopt},
        {"https://chat.example/v1/attachments/<7>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cc::resolve_server_url(B, further, c.input), c.want) << c.input;
}

TEST(AlternateServerOrigins, OneAddressPerMatchingMove) {
    const std::vector<std::pair<std::string, std::string>> moves = {
        {"old.example", "chat.example"},           // later is the base: the earlier one
        {"https://chat.example/", "new.example"},  // earlier is the base: the later one
        {"ftp://x", "chat.example"},               // does not parse: nothing
        {"a.example", "b.example"},                // not this server: nothing
        {"chat.example", "chat.example"},          // later wins: the earlier, as parsed
    };
    EXPECT_EQ(cc::alternate_server_origins(moves, B), (std::vector<std::string>{OLD, "https://new.example", B}));
    EXPECT_TRUE(cc::alternate_server_origins({}, B).empty());
}

TEST(VoiceServerUrl, SchemeHostAndTheServicesOwnTransport) {
    struct Case {
        std::string media;
        bool over_tls;  // answer against an https service
        bool plain;     // answer against an http service
    };
    const std::vector<Case> cases = {
        {"wss://media.example/rtc", true, true},
        {"https://media.example", true, true},
        {"  wss://media.example\n", true, true},  // white space around it is ignored
        {"WSS://media.example", true, true},
        {"ws://127.0.0.1:7880", false, true},  // no TLS only when the service has none either
        {"http://media.example", false, true},
        {"ftp://media.example", false, false},
        {"wss://", false, false},             // no host
        {"wss:media.example", false, false},  // no authority, so no host
        {"media.example:443", false, false},  // a scheme that is none of the four
        {"/rtc", false, false},               // not absolute
        {"", false, false},
        {"wss://media example", false, false},  // does not parse
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cc::voice_server_url("https://chat.example", c.media), c.over_tls) << c.media;
        EXPECT_EQ(cc::voice_server_url("http://127.0.0.1:8080", c.media), c.plain) << c.media;
    }
}

// An ICE server list from outside is cut to what one connection is given: servers over
// their own bounds are left out, the rest kept in order up to the list's bounds. And a
// server the library cannot take (it would refuse the whole configuration) is left out.

#include "oru/webrtc_binding/ice_servers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace oru::webrtc_binding {
namespace {

IceServer server(std::size_t urls, std::size_t text = 10, const std::string& tag = "s") {
    IceServer s;
    for (std::size_t i = 0; i < urls; ++i) s.urls.push_back("turn:" + tag + std::to_string(i) + ".example");
    s.username = std::string(text, 'n');
    s.password = "p";
    return s;
}

TEST(IceServerBounds, ALongOrOversizedListKeepsTheFirstServersWithinTheirBounds) {
    const struct {
        const char* name;
        std::vector<IceServer> listed;
        std::size_t most_servers;
        std::size_t servers, urls, oversized;
        bool cut;
    } cases[] = {
        {"a short list, whole", {server(2), server(1)}, kMaxIceServerUrls, 2, 3, 0, false},
        {"ten thousand servers of two addresses", std::vector<IceServer>(10000, server(2)), kMaxIceServerUrls, 16, 32,
         0, true},
        {"ten thousand of one address, at most sixteen servers", std::vector<IceServer>(10000, server(1)), 16, 16, 16,
         0, true},
        {"the last kept gives up the addresses beyond",
         {server(10), server(16), server(16)},
         kMaxIceServerUrls,
         3,
         32,
         0,
         true},
        {"one address too many: left out",
         {server(kMaxUrlsPerIceServer + 1), server(1)},
         kMaxIceServerUrls,
         1,
         1,
         1,
         true},
        {"a user name one byte over: left out",
         {server(1, kMaxIceServerTextBytes + 1), server(1)},
         kMaxIceServerUrls,
         1,
         1,
         1,
         true},
        {"every text at its bound: kept",
         {server(kMaxUrlsPerIceServer, kMaxIceServerTextBytes)},
         kMaxIceServerUrls,
         1,
         kMaxUrlsPerIceServer,
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bounded = bounded_ice_servers(c.listed, c.most_servers);
        EXPECT_EQ(bounded.servers.size(), c.servers);
        EXPECT_EQ(bounded.urls(), c.urls);
        EXPECT_EQ(bounded.oversized, c.oversized);
        EXPECT_EQ(bounded.listed, c.listed.size());
        EXPECT_EQ(bounded.cut(), c.cut);
    }
}

TEST(IceServerBounds, TheKeptServersAreTheFirstOnesInTheirOrder) {
    const auto bounded =
        bounded_ice_servers({server(1, 10, "a"), server(1, kMaxIceServerTextBytes + 1, "b"), server(1, 10, "c")});
    ASSERT_EQ(bounded.servers.size(), 2u);
    EXPECT_EQ(bounded.servers[0].urls.front(), "turn:a0.example");
    EXPECT_EQ(bounded.servers[1].urls.front(), "turn:c0.example");
    // An address over its bound leaves its server out, not the address alone.
    auto long_address = server(2);
    long_address.urls[1] = std::string(kMaxIceServerTextBytes + 1, 'u');
    EXPECT_TRUE(bounded_ice_servers({long_address}).servers.empty());
}

// What the library took and refused was tried by building a configuration with each
// address; what it takes beyond the address standards ("stun:...", "[zz::1]", a stun
// address with a transport) is refused here too.
TEST(IceServerAddresses, EachKnownFormIsTakenInTheLibrarysCaseAndEveryOtherRefused) {
    const struct {
        std::string url;
        std::optional<std::string> read;  // none: refused
    } cases[] = {
        {"stun:stun.example", "stun:stun.example"},
        {"stuns:stun.example:5349", "stuns:stun.example:5349"},
        {"turn:192.0.2.7:3478?transport=udp", "turn:192.0.2.7:3478?transport=udp"},
        {"turns:turn.example:443?transport=tcp", "turns:turn.example:443?transport=tcp"},
        {"turns:turn.example?transport=udp", "turns:turn.example?transport=udp"},
        // Scheme and transport in any case; the library takes only lower case.
        {"STUN:stun.example", "stun:stun.example"},
        {"Turns:turn.example", "turns:turn.example"},
        {"turn:t.example?TRANSPORT=UDP", "turn:t.example?transport=udp"},
        {"TURN:t.example?Transport=Tcp", "turn:t.example?transport=tcp"},
        // Host names: case kept, '_' allowed, one final dot, labels up to 63 bytes.
        {"stun:STUN.Example", "stun:STUN.Example"},
        {"stun:a_b.example", "stun:a_b.example"},
        {"stun:stun.example.", "stun:stun.example."},
        {"stun:localhost:3478", "stun:localhost:3478"},
        {"stun:xn--hllo-bpa.example", "stun:xn--hllo-bpa.example"},
        {"stun:" + std::string(63, 'a') + ".example", "stun:" + std::string(63, 'a') + ".example"},
        {"stun:1host.example:65535", "stun:1host.example:65535"},
        {"stun:host:00001", "stun:host:00001"},
        // IPv6 in brackets, with a port and with a zone (the library takes "%25" and a name).
        {"turn:[2001:db8::1]:3478", "turn:[2001:db8::1]:3478"},
        {"stun:[::1]", "stun:[::1]"},
        {"stun:[::ffff:192.0.2.1]", "stun:[::ffff:192.0.2.1]"},
        {"stun:[FE80::1%25eth0]:3478", "stun:[FE80::1%25eth0]:3478"},
        {"stun:0.0.0.0", "stun:0.0.0.0"},
        // No known form.
        {"", std::nullopt},
        {"stun.example:3478", std::nullopt},
        {"https://stun.example", std::nullopt},
        {"stun://stun.example", std::nullopt},
        {"stun:", std::nullopt},
        {"stun::3478", std::nullopt},
        {"stun:user@stun.example", std::nullopt},
        {"turn:user:pass@t.example", std::nullopt},
        {"stun:stun.example/path", std::nullopt},
        {"stun:stun.example#part", std::nullopt},
        {"stun:...", std::nullopt},
        {"stun:a..b", std::nullopt},
        {"stun:.example", std::nullopt},
        {"stun:stun.example..", std::nullopt},
        {"stun:-bad-.example", std::nullopt},
        {"stun:bad-.example", std::nullopt},
        {"stun:" + std::string(64, 'a') + ".example", std::nullopt},
        {"stun:" + std::string(251, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, ".") + ".bc",
         std::nullopt},
        {"stun:h*st", std::nullopt},
        {"stun:%68ost", std::nullopt},
        {"stun:h\xc3\xa9llo.example", std::nullopt},
        {"stun:999.1.1.1", std::nullopt},
        {"stun:1.2.3", std::nullopt},
        {"stun:01.2.3.4", std::nullopt},
        {"stun:123", std::nullopt},
        {"stun:stun.example:", std::nullopt},
        {"stun:stun.example:0", std::nullopt},
        {"stun:stun.example:65536", std::nullopt},
        {"stun:stun.example:034780", std::nullopt},
        {"stun:stun.example:+1", std::nullopt},
        {"stun:stun.example:3478:1", std::nullopt},
        {"stun:stun example", std::nullopt},
        {"stun: stun.example", std::nullopt},
        {"stun:stun.example\r\nforged", std::nullopt},
        {"stun:st\x01un.example", std::nullopt},
        {std::string("stun:st\0un.example", 18), std::nullopt},
        {"stun:stun.example?transport=udp", std::nullopt},
        {"turn:t.example?transport=sctp", std::nullopt},
        {"turn:t.example?transport=", std::nullopt},
        {"turn:t.example?", std::nullopt},
        {"turn:t.example??transport=udp", std::nullopt},
        {"turn:t.example?transport=udp?", std::nullopt},
        {"turn:t.example:3478?transport=udp&x=1", std::nullopt},
        {"turn:2001:db8::1", std::nullopt},
        {"turn:[2001:db8::1", std::nullopt},
        {"turn:[]", std::nullopt},
        {"turn:[zz::1]", std::nullopt},
        {"turn:[192.0.2.1]", std::nullopt},
        {"turn:[::1]x", std::nullopt},
        {"turn:[::1]:", std::nullopt},
        {"turn:[::1]:0", std::nullopt},
        {"stun:[fe80::1%eth0]", std::nullopt},
        {"stun:[fe80::1%25]", std::nullopt},
        {"stun:[fe80::1%25e/th0]", std::nullopt},
        {"stun:" + std::string(kMaxIceServerTextBytes, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(readable_ice_url(c.url), c.read);
    }
}

// A server costs only itself: each one the library would refuse is left out, the first
// one's place is told, and the rest keep their order with their addresses as the
// library takes them.
TEST(IceServerAddresses, AServerTheLibraryCannotTakeIsLeftOutAndTheOthersKept) {
    const struct {
        const char* name;
        IceServer server;
        bool kept;
    } cases[] = {
        {"stun without credentials", {{"stun:s.example"}, "", ""}, true},
        {"turn with both", {{"turn:t.example"}, "u", "p"}, true},
        {"no address", {{}, "u", "p"}, false},
        {"one address of no known form among good ones", {{"turn:t.example", "turn:t.example:0"}, "u", "p"}, false},
        {"turn without a user name", {{"turn:t.example"}, "", "p"}, false},
        {"turns without a password", {{"turns:t.example"}, "u", ""}, false},
        {"stun and turn without credentials", {{"stun:s.example", "turn:t.example"}, "", ""}, false},
        // Left to the size bounds, which count it: a megabyte is not read.
        {"over its own bounds", {{"stun:" + std::string(kMaxIceServerTextBytes, 'a')}, "", ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read =
            readable_ice_servers({{{"STUN:first.example"}, "", ""}, c.server, {{"turn:last.example"}, "u", "p"}});
        std::vector<std::vector<std::string>> urls;
        for (const auto& server : read.servers) urls.push_back(server.urls);
        if (c.kept) {
            EXPECT_EQ(read.left_out, 0u);
            ASSERT_EQ(urls.size(), 3u);
            EXPECT_EQ(read.servers[1].username, c.server.username);
        } else {
            EXPECT_EQ(read.left_out, 1u);
            EXPECT_EQ(read.first_left_out, 2u);
            EXPECT_EQ(urls, (std::vector<std::vector<std::string>>{{"stun:first.example"}, {"turn:last.example"}}));
        }
    }
    const auto read = readable_ice_servers({{{"stun:a.example"}, "", ""},
                                            {{"turn:b.example"}, "", ""},
                                            {{"stun:c.example"}, "", ""},
                                            {{"stun:-d-"}, "", ""}});
    EXPECT_EQ(read.left_out, 2u);
    EXPECT_EQ(read.first_left_out, 2u);
    ASSERT_EQ(read.servers.size(), 2u);
    EXPECT_EQ(read.servers[1].urls.front(), "stun:c.example");
}

}  // namespace
}  // namespace oru::webrtc_binding

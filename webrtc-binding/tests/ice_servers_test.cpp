// An ICE server list from outside is cut to what one connection is given: servers over
// their own bounds are left out, the rest kept in order up to the list's bounds.

#include "oru/webrtc_binding/ice_servers.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace oru::webrtc_binding

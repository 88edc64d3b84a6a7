#include "oru/room/signal_client/join_url.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace oru::room::signal_client {
namespace {

const ClientPlatform platform{.os = "Linux", .os_version = "6.1.0", .device_model = "Box 1"};

std::string query_value(const std::string& url, std::string_view key) {
    auto parsed = boost::urls::parse_uri(url);
    for (auto p : parsed->params())
        if (p.key == key) return p.value;
    return {};
}

TEST(SignalJoinRequest, V1UrlCarriesOnlyTheJoinRequest) {
    auto url = signal_join_url("https://host/base?x=1", SignalOptions{}, JoinUrlRequest{.use_v1 = true}, platform);
    ASSERT_TRUE(url);
    auto parsed = boost::urls::parse_uri(*url);
    EXPECT_EQ(parsed->scheme(), "wss");
    EXPECT_EQ(parsed->encoded_path(), "/base/rtc/v1");
    ASSERT_EQ(parsed->params().size(), 2u);  // the server URL's own pair, then join_request
    EXPECT_EQ((*parsed->params().begin()).key, "x");
    auto decoded = decode_join_request_param(query_value(*url, "join_request"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->client_info.sdk, 8);
    EXPECT_EQ(decoded->client_info.protocol, 17);
    EXPECT_EQ(decoded->client_info.os, "Linux");
    EXPECT_EQ(decoded->client_info.device_model, "Box 1");
    EXPECT_EQ(decoded->client_info.client_protocol, 2);
    EXPECT_EQ(decoded->client_info.capabilities, (std::vector<std::int32_t>{1, 2}));
    EXPECT_TRUE(decoded->connection_settings.auto_subscribe);
    EXPECT_FALSE(decoded->reconnect);
}

TEST(SignalJoinRequest, EncodingOfTheFixedParts) {
    SignalJoinRequest join;
    // Both flags off: field 2 is still written, with length 0.
    EXPECT_EQ(encode_signal_join_request(join), (proto::Bytes{0x0a, 0x00, 0x12, 0x00}));
    join.connection_settings.auto_subscribe = true;
    join.reconnect = true;
    join.reconnect_reason = 0;  // left out even when reconnecting
    join.participant_sid = "PA";
    EXPECT_EQ(encode_signal_join_request(join),
              (proto::Bytes{0x0a, 0x00, 0x12, 0x02, 0x08, 0x01, 0x38, 0x01, 0x4a, 0x02, 'P', 'A'}));
    join.reconnect_reason = -1;  // int32: sign-extended to ten bytes
    auto bytes = encode_signal_join_request(join);
    EXPECT_EQ(bytes.size(), 12u + 11u);
}

TEST(SignalJoinRequest, SmallRequestsStayPlainAndLargeOnesAreGzipped) {
    SignalOptions options;
    JoinUrlRequest small{.use_v1 = true};
    auto plain = encode_join_request_param(signal_join_request(options, small, platform));
    JoinUrlRequest big = small;
    big.publisher_offer =
        proto::SessionDescription{"offer", std::string(4000, 'a') + "m=audio 9 UDP/TLS/RTP/SAVPF 111", 0, {}};
    auto zipped = encode_join_request_param(signal_join_request(options, big, platform));
    // The wrapper's first byte says which: field 1 (compression) is written only for gzip.
    EXPECT_NE(plain.substr(0, 2), "CA");  // 0x08 0x01 ... encodes as "CA.."
    EXPECT_EQ(zipped.substr(0, 2), "CA");
    EXPECT_LT(zipped.size(), 1000u);
    auto back = decode_join_request_param(zipped);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->publisher_offer);
    EXPECT_EQ(*back->publisher_offer, *big.publisher_offer);
    // The same input gives the same text: nothing time-dependent in the gzip header.
    EXPECT_EQ(zipped, encode_join_request_param(signal_join_request(options, big, platform)));
    // Padding: the length is a multiple of four.
    EXPECT_EQ(plain.size() % 4, 0u);
}

TEST(SignalJoinRequest, SdkCodes) {
    const std::pair<const char*, int> cases[] = {{"js", 1},   {"swift", 2},  {"ios", 2}, {"oru", 8},
                                                 {"cpp", 10}, {"esp32", 14}, {"JS", 0},  {"", 0}};
    for (const auto& [name, code] : cases) EXPECT_EQ(sdk_code(name), code) << name;
}

TEST(SignalJoinRequest, RejoinDetailsOnBothPaths) {
    JoinUrlRequest rejoin{.reconnect = true, .reconnect_reason = 1, .participant_sid = "PA_x"};
    auto v0 = signal_join_url("http://h:7", SignalOptions{}, rejoin, platform);
    ASSERT_TRUE(v0);
    EXPECT_TRUE(v0->ends_with("&reconnect=1&sid=PA_x&reconnect_reason=1")) << *v0;
    rejoin.use_v1 = true;
    auto v1 = signal_join_url("http://h:7", SignalOptions{}, rejoin, platform);
    ASSERT_TRUE(v1);
    auto back = decode_join_request_param(query_value(*v1, "join_request"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->reconnect);
    EXPECT_EQ(back->reconnect_reason, 1);
    EXPECT_EQ(back->participant_sid, "PA_x");
}

TEST(SignalJoinRequest, ValidateUrlsAndBearerChecks) {
    EXPECT_EQ(signal_validate_url("wss://h/rtc/v1?join_request=abc"), "https://h/rtc/v1/validate?join_request=abc");
    EXPECT_EQ(signal_validate_url("ws://h:7880/rtc?sdk=oru"), "http://h:7880/rtc/validate?sdk=oru");
    EXPECT_TRUE(bearer_header_value("abc\tdef\xc3\xa9"));
    for (std::string bad : {std::string("a\nb"), std::string("a\x7f"), std::string("a\rb"), std::string("a\0b", 3)})
        EXPECT_EQ(bearer_header_value(bad).error().text(), "access token has invalid characters");
    EXPECT_EQ(bearer_auth_header("t"), (HeaderList{{"Authorization", "Bearer t"}}));
}

TEST(SignalJoinRequest, ServerRefusesWhatIsNotAJoinRequest) {
    for (std::string bad : {"%%%", "AAAA", "CAES"}) EXPECT_FALSE(decode_join_request_param(bad)) << bad;
}

}  // namespace
}  // namespace oru::room::signal_client

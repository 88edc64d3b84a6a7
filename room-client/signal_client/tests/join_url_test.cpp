#include "oru/room/signal_client/join_url.hpp"

#include <gtest/gtest.h>

namespace oru::room::signal_client {
namespace {

const ClientPlatform url_platform{.os = "Linux", .os_version = "6.1.0", .device_model = "Box 1"};
const std::string description =
    "sdk=oru&os=Linux&os_version=6.1.0&device_model=Box+1&protocol=17&client_protocol=2&auto_subscribe=1"
    "&adaptive_stream=0";
const std::string capabilities = "&capabilities=CAP_PACKET_TRAILER%2CCAP_COMPRESSION_DEFLATE_RAW";

TEST(SignalSdkIdentity, DefaultIsTheLibraryNameAlone) {
    const auto identity = signal_sdk_identity_default();
    EXPECT_EQ(identity.sdk, default_sdk_name);
    EXPECT_FALSE(identity.version);
    EXPECT_FALSE(identity.other_sdks);
}

TEST(SignalJoinUrl, SchemesPathsAndQuery) {
    const struct {
        const char* server;
        const char* expected_prefix;
    } cases[] = {
        {"https://host", "wss://host/rtc?"},
        {"https://host/", "wss://host/rtc?"},
        {"http://host:7900", "ws://host:7900/rtc?"},
        {"wss://host/base", "wss://host/base/rtc?"},
        {"ws://host?token_hint=a", "ws://host/rtc?token_hint=a&"},
        {"HTTPS://host", "wss://host/rtc?"},
    };
    for (const auto& c : cases) {
        const auto url = signal_join_url(c.server, SignalOptions{}, {}, url_platform);
        ASSERT_TRUE(url) << c.server;
        EXPECT_EQ(*url, c.expected_prefix + description + capabilities) << c.server;
    }
}

TEST(SignalJoinUrl, RefusedAddresses) {
    const struct {
        const char* server;
        const char* text;
    } cases[] = {
        {"ftp://host", "unsupported scheme: ftp"},
        {"FTP://host", "unsupported scheme: ftp"},
        {"host:7900", "missing host or scheme"},
    };
    for (const auto& c : cases) {
        const auto url = signal_join_url(c.server, SignalOptions{}, {}, url_platform);
        ASSERT_FALSE(url) << c.server;
        ASSERT_TRUE(std::holds_alternative<signal_error::UrlParse>(url.error().value)) << c.server;
        EXPECT_EQ(std::get<signal_error::UrlParse>(url.error().value).text, c.text);
    }
    const auto garbage = signal_join_url("http://[::1", SignalOptions{}, {}, url_platform);
    ASSERT_FALSE(garbage);
    EXPECT_FALSE(std::get<signal_error::UrlParse>(garbage.error().value).text.empty());
}

TEST(SignalJoinUrl, SdkIdentificationKeys) {
    const struct {
        SignalSdkIdentity identity;
        const char* sdk_pairs;      // replaces "sdk=oru"
        const char* version_pairs;  // before capabilities
    } cases[] = {
        {{"oru", std::nullopt, std::nullopt}, "sdk=oru", ""},
        // A present but empty version is still sent; empty other SDKs are not.
        {{"oru", "", ""}, "sdk=oru", "&version="},
        {{"Oru", "0.9.6", "web 1.0,x&y=z"}, "sdk=Oru", "&version=0.9.6&other_sdks=web+1.0%2Cx%26y%3Dz"},
    };
    for (const auto& c : cases) {
        SignalOptions options;
        options.sdk_identity = c.identity;
        const auto url = signal_join_url("https://host", options, {}, url_platform);
        ASSERT_TRUE(url);
        std::string rest = description.substr(std::string("sdk=oru").size());
        EXPECT_EQ(*url, std::string("wss://host/rtc?") + c.sdk_pairs + rest + c.version_pairs + capabilities);
    }
}

TEST(SignalJoinUrl, FlagsAndReconnect) {
    SignalOptions options;
    options.auto_subscribe = false;
    options.adaptive_stream = true;
    options.legacy_client_protocol = true;
    const auto flags = signal_join_url("https://h", options, {}, url_platform);
    ASSERT_TRUE(flags);
    EXPECT_NE(flags->find("&client_protocol=1&auto_subscribe=0&adaptive_stream=1&"), std::string::npos) << *flags;

    const auto no_reason = signal_join_url(
        "https://h", {}, {.reconnect = true, .reconnect_reason = std::nullopt, .participant_sid = ""}, url_platform);
    ASSERT_TRUE(no_reason);
    EXPECT_TRUE(no_reason->ends_with(capabilities + "&reconnect=1&sid=")) << *no_reason;

    const auto with_reason = signal_join_url(
        "https://h", {}, {.reconnect = true, .reconnect_reason = -2, .participant_sid = "PA_1"}, url_platform);
    ASSERT_TRUE(with_reason);
    EXPECT_TRUE(with_reason->ends_with("&reconnect=1&sid=PA_1&reconnect_reason=-2")) << *with_reason;
}

TEST(SignalJoinUrl, EmptyDeviceModelIsStillSent) {
    const auto url = signal_join_url("https://h", {}, {}, {.os = "Linux", .os_version = "Unknown", .device_model = ""});
    ASSERT_TRUE(url);
    EXPECT_NE(url->find("&os_version=Unknown&device_model=&protocol=17"), std::string::npos) << *url;
}

}  // namespace
}  // namespace oru::room::signal_client

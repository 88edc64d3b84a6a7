#include "oru/room/signal_client/region.hpp"

#include "../../../base/tests/async_support.hpp"

#include <gtest/gtest.h>

namespace oru::room::signal_client {
namespace {

TEST(RegionUrls, SettingsUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"wss://host:7900/rtc", "https://host:7900/settings/regions"},
        {"ws://host/rtc?x=1", "http://host/settings/regions?x=1"},
        {"https://host", "https://host/settings/regions"},
        {"http://u@host/a/b", "http://u@host/settings/regions"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(region_settings_url(in).value(), out) << in;
    EXPECT_TRUE(std::holds_alternative<signal_error::UrlParse>(region_settings_url("ht tp://x").error().value));
}

TEST(RegionUrls, MaxAge) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"public, max-age=300", 300},
        {"MAX-AGE=30", 30},
        {" max-age = 30 ", 30},
        {"max-age=+30", 30},
        {"max-age=-1", std::nullopt},
        {"max-age=", std::nullopt},
        {"max-age=30s", std::nullopt},
        {"max-age=abc, max-age=20", 20},
        {"no-cache", std::nullopt},
        {"no-cache, max-age=60", 60},
        {"max-age=99999999999999999999", std::nullopt},
        {"max-age", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, age] : cases) EXPECT_EQ(parse_max_age(value), age) << value;
}

TEST(RegionUrls, Documents) {
    auto both = parse_region_document(
        R"({"regions":[{"region":"eu","url":"wss://one","distance":3},{"url":"wss://two","extra":{"a":[[{}]]}}]})");
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (std::vector<std::string>{"wss://one", "wss://two"}));
    EXPECT_EQ(parse_region_document(R"({"regions":[]})").value(), std::vector<std::string>{});
    EXPECT_EQ(parse_region_document(R"([[["wss://a"],["wss://b"]]])").value(),
              (std::vector<std::string>{"wss://a", "wss://b"}));
    const std::pair<const char*, const char*> refused[] = {
        {R"({"regions":[{"region":"eu"}]})", "missing field `url`"},
        {R"({"regions":[],"regions":[]})", "duplicate field `regions`"},
        {R"({"regions":[]} {})", ""},
        {R"(["wss://a"])", ""},
        {"", ""},
    };
    for (const auto& [body, text] : refused) {
        auto r = parse_region_document(body);
        ASSERT_FALSE(r) << body;
        EXPECT_TRUE(std::holds_alternative<signal_error::RegionError>(r.error().value));
        EXPECT_NE(r.error().text().find(text), std::string::npos) << r.error().text();
    }
}

TEST(RegionCache, LifetimesAndRemoval) {
    region_cache_put("cache-a", {"wss://1", "wss://2", "wss://1"}, std::nullopt);
    EXPECT_EQ(region_cache_get("cache-a").kind, RegionLookup::Kind::Fresh);
    region_cache_put("cache-b", {"wss://1"}, 0);
    EXPECT_EQ(region_cache_get("cache-b").kind, RegionLookup::Kind::Stale);  // kept as a fallback
    EXPECT_EQ(region_cache_get("cache-b").urls, std::vector<std::string>{"wss://1"});
    region_cache_remove_url("cache-a", "wss://9");
    EXPECT_EQ(region_cache_get("cache-a").urls, (std::vector<std::string>{"wss://1", "wss://2", "wss://1"}));
    region_cache_remove_url("cache-a", "wss://1");  // every copy goes
    EXPECT_EQ(region_cache_get("cache-a").urls, std::vector<std::string>{"wss://2"});
    region_cache_remove_url("cache-a", "wss://2");
    EXPECT_EQ(region_cache_get("cache-a").kind, RegionLookup::Kind::Missing);
    region_cache_put("cache-c", {"x"}, std::numeric_limits<std::uint64_t>::max());  // no overflow
    EXPECT_EQ(region_cache_get("cache-c").kind, RegionLookup::Kind::Fresh);
}

TEST(RegionCache, HostsLocksAndHostedSuffixes) {
    EXPECT_EQ(host_of_url("wss://a.example:7/rtc").value(), "a.example");
    EXPECT_EQ(host_of_url("host:7900").error().text(), "failed to parse the url: invalid hostname");
    region_cache_put("a.example", {"wss://r1"}, std::nullopt);
    region_cache_forget_failed_url("host:7900", "wss://r1");  // no host: nothing happens
    region_cache_forget_failed_url("wss://a.example/rtc", "wss://r1");
    EXPECT_EQ(region_cache_get("a.example").kind, RegionLookup::Kind::Missing);
    EXPECT_EQ(region_fetch_lock_for_host("h1"), region_fetch_lock_for_host("h1"));
    EXPECT_NE(region_fetch_lock_for_host("h1"), region_fetch_lock_for_host("h2"));
    set_hosted_domain_suffixes({".media.test", ".media2.test"});
    EXPECT_TRUE(is_hosted_cloud_host("eu.media.test"));
    EXPECT_FALSE(is_hosted_cloud_host("media.test"));
    EXPECT_FALSE(is_hosted_cloud_host(".media.test"));
    EXPECT_FALSE(is_hosted_cloud_host("eu.media.test.evil"));
    set_hosted_domain_suffixes({});
}

}  // namespace
}  // namespace oru::room::signal_client

#include "oru/room/signal_client/region.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../rtc_engine/tests/log_capture.hpp"
#include "hostile_signal_server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <mutex>
#include <thread>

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
    region_cache_put("cache-d", {}, 60);
    EXPECT_EQ(region_cache_get("cache-d").kind, RegionLookup::Kind::Fresh);
    region_cache_remove_url("cache-d", "wss://9");  // an empty list goes, whatever the URL
    EXPECT_EQ(region_cache_get("cache-d").kind, RegionLookup::Kind::Missing);
    region_cache_put("cache-c", {"x"}, std::numeric_limits<std::uint64_t>::max());  // no overflow
    EXPECT_EQ(region_cache_get("cache-c").kind, RegionLookup::Kind::Fresh);
}

// The regions struck from one host's list are that host's alone: another host's list
// keeps its own, and forgetting one host's leaves the other's in force.
TEST(RegionCache, TwoHostsStrikesAreKeptApartAndForgottenApart) {
    using Urls = std::vector<std::string>;
    region_cache_put("apart-a", {"wss://a0", "wss://a1", "wss://a2"}, 0);
    region_cache_put("apart-b", {"wss://b0", "wss://b1"}, 0);
    region_cache_remove_url("apart-a", "wss://a0");
    region_cache_remove_url("apart-b", "wss://b0");
    region_cache_put("apart-a", {"wss://a0", "wss://a1", "wss://a2"}, 0);
    region_cache_put("apart-b", {"wss://b0", "wss://b1"}, 0);
    EXPECT_EQ(region_cache_get("apart-a").urls, (Urls{"wss://a1", "wss://a2"}));
    EXPECT_EQ(region_cache_get("apart-b").urls, Urls{"wss://b1"});
    region_cache_forget_strikes("apart-a");
    region_cache_put("apart-a", {"wss://a0", "wss://a1", "wss://a2"}, 0);
    region_cache_put("apart-b", {"wss://b0", "wss://b1"}, 0);
    EXPECT_EQ(region_cache_get("apart-a").urls, (Urls{"wss://a0", "wss://a1", "wss://a2"}));
    EXPECT_EQ(region_cache_get("apart-b").urls, Urls{"wss://b1"});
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

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A home server on loopback that refuses every websocket and answers its region list
// with `regions` (stale at once unless given a lifetime, so each connect fetches it
// again), and a region server that takes every connection and never answers: each try
// of a region runs into the connect's timeout and then the validate request's.
class StallingRegions {
public:
    StallingRegions() {
        serve(home_, [this](tcp::socket socket, std::string head) -> asio::awaitable<void> {
            std::string body;
            int max_age;
            {
                std::lock_guard lock(mutex_);
                if (!head.starts_with("GET /settings/regions")) {
                    if (head.find("/validate") == std::string::npos) ++home_upgrades_;
                    co_return;  // closing refuses
                }
                body = body_;
                max_age = max_age_;
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nCache-Control: max-age=" + std::to_string(max_age) +
                                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            boost::system::error_code ec;
            co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        });
        serve(silent_, [this](tcp::socket socket, std::string head) -> asio::awaitable<void> {
            {
                std::lock_guard lock(mutex_);
                if (head.find("/validate") == std::string::npos) {
                    ++upgrades_;
                    const auto path = head.find(" /");
                    upgraded_.push_back(head.substr(path + 1, head.find_first_of("? ", path + 1) - path - 1));
                }
            }
            char byte;
            boost::system::error_code ec;  // held until the client gives up
            co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~StallingRegions() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void list(const std::vector<std::string>& urls, int max_age = 0) {
        std::string body = R"({"regions":[)";
        for (std::size_t i = 0; i < urls.size(); ++i) body += (i ? "," : "") + (R"({"url":")" + urls[i] + R"("})");
        std::lock_guard lock(mutex_);
        body_ = body + "]}";
        max_age_ = max_age;
        upgrades_ = 0;
        home_upgrades_ = 0;
        upgraded_.clear();
    }
    std::string home_url() const { return "ws://127.0.0.1:" + std::to_string(home_.local_endpoint().port()); }
    std::string region_url(std::size_t i) const {
        return "ws://127.0.0.1:" + std::to_string(silent_.local_endpoint().port()) + "/r" + std::to_string(i);
    }
    int upgrades() {
        std::lock_guard lock(mutex_);
        return upgrades_;
    }
    int home_upgrades() {
        std::lock_guard lock(mutex_);
        return home_upgrades_;
    }
    // The paths of the regions tried since the last call, in order.
    std::vector<std::string> take_upgraded() {
        std::lock_guard lock(mutex_);
        return std::exchange(upgraded_, {});
    }

private:
    using Handler = std::function<asio::awaitable<void>(tcp::socket, std::string)>;
    void serve(tcp::acceptor& acceptor, Handler handler) {
        asio::co_spawn(
            io_,
            [&acceptor, handler]() -> asio::awaitable<void> {
                for (;;) {
                    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
                    asio::co_spawn(
                        acceptor.get_executor(),
                        [handler, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                            std::string head;
                            boost::system::error_code ec;
                            co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                            asio::redirect_error(asio::use_awaitable, ec));
                            if (!ec) co_await handler(std::move(socket), std::move(head));
                        },
                        asio::detached);
                }
            },
            asio::detached);
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    tcp::acceptor home_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::acceptor silent_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::mutex mutex_;
    std::string body_;
    int max_age_ = 0;
    int upgrades_ = 0;
    int home_upgrades_ = 0;
    std::vector<std::string> upgraded_;
    std::thread thread_;
};

// A hosted server whose list names a thousand regions that all stall: one connect
// tries no more than the attempt limit, each URL once, and ends with the last tried
// region's error. Trying them all would take a thousand connect timeouts.
TEST(RegionFallback, AListOfManyStallingRegionsIsTriedOnlyUpToTheLimit) {
    StallingRegions servers;
    set_hosted_domain_suffixes({".0.0.1"});
    SignalOptions options = signal_sdk_options_default();
    options.connect_timeout = std::chrono::milliseconds(50);
    options.timings.validate = std::chrono::milliseconds(50);
    std::vector<std::string> distinct, copies;
    for (std::size_t i = 0; i < 1000; ++i) {
        distinct.push_back(servers.region_url(i));
        copies.push_back(servers.region_url(0));
    }
    const struct {
        const char* what;
        const std::vector<std::string>& urls;
        int tries;
        std::size_t left;
    } cases[] = {
        {"a thousand regions", distinct, static_cast<int>(region_attempt_limit), 1000 - region_attempt_limit},
        {"one region listed a thousand times", copies, 1, 0},
    };
    for (const auto& c : cases) {
        servers.list(c.urls);
        asio::io_context io;
        const auto started = std::chrono::steady_clock::now();
        // Wrapped: the runner's result must be default-constructible.
        auto got = test::run(io, [&]() -> asio::awaitable<std::optional<SignalError>> {
            auto connecting = signal_client_connect(servers.home_url(), "token", options);
            auto connected = co_await std::move(connecting);
            if (connected) co_return std::nullopt;
            co_return connected.error();
        }());
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(servers.upgrades(), c.tries) << c.what;
        EXPECT_EQ(got->text(), "signal connection timed out") << c.what;
        // Each try is bounded by 100 ms; the bound leaves a loaded machine room.
        EXPECT_LT(took, std::chrono::seconds(5)) << c.what;
        // The tried regions are struck from the cache, which keeps the untried rest.
        EXPECT_EQ(region_cache_get("127.0.0.1").urls.size(), c.left) << c.what;
    }
    set_hosted_domain_suffixes({});
}

// Regions past one connect's attempts are not lost: the cache keeps the whole list and
// strikes the failed ones, so the next connect goes on with the untried regions, also
// when the list is stale by then and fetched again. Once every region has failed, the
// next connect starts over with the whole list.
TEST(RegionFallback, ASecondConnectGoesOnWithTheRegionsTheFirstHadNoAttemptsLeftFor) {
    for (const int max_age : {0, 60}) {
        SCOPED_TRACE(max_age ? "a fresh list" : "a list fetched again at each connect");
        StallingRegions servers;
        set_hosted_domain_suffixes({".0.0.1"});
        SignalOptions options = signal_sdk_options_default();
        options.connect_timeout = std::chrono::milliseconds(50);
        options.timings.validate = std::chrono::milliseconds(50);
        std::vector<std::string> urls;
        for (std::size_t i = 0; i < 25; ++i) urls.push_back(servers.region_url(i));
        servers.list(urls, max_age);
        auto connect_once = [&] {
            asio::io_context io;
            return test::run(io, [&]() -> asio::awaitable<bool> {
                auto connecting = signal_client_connect(servers.home_url(), "token", options);
                co_return (co_await std::move(connecting)).has_value();
            }());
        };
        const auto paths = [](std::size_t from, std::size_t to) {
            std::vector<std::string> out;
            for (auto i = from; i < to; ++i) out.push_back("/r" + std::to_string(i) + "/rtc");
            return out;
        };
        const auto limit = region_attempt_limit;
        EXPECT_EQ(connect_once(), false);
        EXPECT_EQ(servers.take_upgraded(), paths(0, limit));
        EXPECT_EQ(region_cache_get("127.0.0.1").urls, std::vector<std::string>(urls.begin() + limit, urls.end()));
        EXPECT_EQ(connect_once(), false);
        EXPECT_EQ(servers.take_upgraded(), paths(limit, 2 * limit));
        EXPECT_EQ(connect_once(), false);
        EXPECT_EQ(servers.take_upgraded(), paths(2 * limit, 25));
        EXPECT_EQ(region_cache_get("127.0.0.1").kind, RegionLookup::Kind::Missing);
        if (max_age == 0) {
            // (Not with the fresh list: the cache is the process's, and would keep it.)
            EXPECT_EQ(connect_once(), false);
            EXPECT_EQ(servers.take_upgraded(), paths(0, limit));
        }
        set_hosted_domain_suffixes({});
    }
}

// The server's own URL was the first attempt: a region list naming it (before and
// after a region) gets no second attempt on it, in the same call.
TEST(RegionFallback, AListNamingTheServersOwnUrlDoesNotTryItAgain) {
    StallingRegions servers;
    set_hosted_domain_suffixes({".0.0.1"});
    SignalOptions options = signal_sdk_options_default();
    options.connect_timeout = std::chrono::milliseconds(50);
    options.timings.validate = std::chrono::milliseconds(50);
    servers.list({servers.home_url(), servers.region_url(0), servers.home_url()});
    asio::io_context io;
    const bool connected = test::run(io, [&]() -> asio::awaitable<bool> {
        auto connecting = signal_client_connect(servers.home_url(), "token", options);
        co_return (co_await std::move(connecting)).has_value();
    }());
    EXPECT_FALSE(connected);
    EXPECT_EQ(servers.home_upgrades(), 1);
    EXPECT_EQ(servers.take_upgraded(), std::vector<std::string>{"/r0/rtc"});
    set_hosted_domain_suffixes({});
}

// A region's URL is the server's text: the line naming the region tried next shows a
// long one cut to a prefix with its length, not the megabytes the list may hold.
TEST(RegionFallback, TheLineNamingARegionTriedShowsALongUrlCut) {
    StallingRegions servers;
    set_hosted_domain_suffixes({".0.0.1"});
    SignalOptions options = signal_sdk_options_default();
    options.connect_timeout = std::chrono::milliseconds(50);
    options.timings.validate = std::chrono::milliseconds(50);
    const std::string region = servers.region_url(0) + "/" + std::string(100000, 'r');
    servers.list({region});
    rtc_engine::LogCapture lines("signal_client", spdlog::level::info, rtc_engine::LogCapture::Form::message);
    asio::io_context io;
    const bool connected = test::run(io, [&]() -> asio::awaitable<bool> {
        auto connecting = signal_client_connect(servers.home_url(), "token", options);
        co_return (co_await std::move(connecting)).has_value();
    }());
    EXPECT_FALSE(connected);
    EXPECT_EQ(servers.upgrades(), 1) << "the region was tried";
    const auto text = lines.text();
    const auto at = text.find("fallback connection to: ");
    ASSERT_NE(at, std::string::npos) << text;
    const auto line = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(line, "fallback connection to: " + region.substr(0, kServerBodyShown) + "…(" +
                        std::to_string(region.size()) + " bytes)");
    set_hosted_domain_suffixes({});
}

// With the server's own URL in its list, that URL is never struck: once the one region
// has failed, the list holds nothing else left to try, so the next fetch of the list
// gives the region back instead of keeping it out for good.
TEST(RegionFallback, AListNamingTheServersOwnUrlTriesItsRegionAgainAtEachConnect) {
    StallingRegions servers;
    set_hosted_domain_suffixes({".0.0.1"});
    SignalOptions options = signal_sdk_options_default();
    options.connect_timeout = std::chrono::milliseconds(50);
    options.timings.validate = std::chrono::milliseconds(50);
    servers.list({servers.home_url(), servers.region_url(0)});
    for (int connect = 1; connect <= 3; ++connect) {
        asio::io_context io;
        const bool connected = test::run(io, [&]() -> asio::awaitable<bool> {
            auto connecting = signal_client_connect(servers.home_url(), "token", options);
            co_return (co_await std::move(connecting)).has_value();
        }());
        EXPECT_FALSE(connected);
        EXPECT_EQ(servers.take_upgraded(), std::vector<std::string>{"/r0/rtc"}) << "connect " << connect;
    }
    set_hosted_domain_suffixes({});
}

// A region that failed before a successful connect is tried again by a later connect:
// the success forgets the host's strikes, so the next fetch gives the whole list.
TEST(RegionFallback, ASuccessfulConnectForgetsTheRegionsThatFailedBeforeIt) {
    StallingRegions servers;
    testing::HostileSignalServer good({testing::join_answer(0)});
    set_hosted_domain_suffixes({".0.0.1"});
    SignalOptions options = signal_sdk_options_default();
    options.connect_timeout = std::chrono::milliseconds(50);
    options.timings.validate = std::chrono::milliseconds(50);
    servers.list({servers.region_url(0), good.url()});
    for (int connect = 1; connect <= 2; ++connect) {
        asio::io_context io;
        const bool connected = test::run(io, [&]() -> asio::awaitable<bool> {
            auto connecting = signal_client_connect(servers.home_url(), "token", options);
            auto got = co_await std::move(connecting);
            if (!got) co_return false;
            co_await signal_close(*got->client);
            co_return true;
        }());
        EXPECT_TRUE(connected) << "connect " << connect;
        EXPECT_EQ(servers.take_upgraded(), std::vector<std::string>{"/r0/rtc"}) << "connect " << connect;
    }
    EXPECT_EQ(good.upgrades(), 2);
    set_hosted_domain_suffixes({});
}

// A connect that succeeds on the server's own URL, no region tried, forgets the host's
// strikes too: a region that failed before is in the next fetched list again.
TEST(RegionFallback, ADirectSuccessForgetsTheHostsStrikes) {
    using Urls = std::vector<std::string>;
    testing::HostileSignalServer good({testing::join_answer(0)});
    const std::string host = "127.0.0.1";
    const Urls listed{"wss://direct-r0", "wss://direct-r1"};
    region_cache_put(host, listed, 0);
    region_cache_remove_url(host, "wss://direct-r0");
    region_cache_put(host, listed, 0);
    ASSERT_EQ(region_cache_get(host).urls, Urls{"wss://direct-r1"}) << "the strike is not in force";
    asio::io_context io;
    const bool connected = test::run(io, [&]() -> asio::awaitable<bool> {
        auto connecting = signal_client_connect(good.url(), "token", signal_sdk_options_default());
        auto got = co_await std::move(connecting);
        if (!got) co_return false;
        co_await signal_close(*got->client);
        co_return true;
    }());
    ASSERT_TRUE(connected);
    EXPECT_EQ(good.upgrades(), 1);
    region_cache_put(host, listed, 0);
    EXPECT_EQ(region_cache_get(host).urls, listed);
    // The cache is the process's: the next test starts without this list.
    for (const auto& url : listed) region_cache_remove_url(host, url);
}

}  // namespace
}  // namespace oru::room::signal_client

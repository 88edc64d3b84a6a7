#include "oru/room/signal_client/region.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/utf8.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/json/document.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace oru::room::signal_client {

namespace asio = boost::asio;
namespace e = signal_error;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

[[nodiscard]] std::expected<std::string, SignalError> region_settings_url(std::string_view server_url) {
    auto parsed = boost::urls::parse_uri_reference(server_url);
    if (!parsed) return std::unexpected(SignalError{e::UrlParse{parsed.error().message()}});
    boost::urls::url url = *parsed;
    if (url.scheme() == "ws")
        url.set_scheme("http");
    else if (url.scheme() == "wss")
        url.set_scheme("https");
    url.set_encoded_path("/settings/regions");
    return std::string(url.buffer());
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::uint64_t> parse_max_age(std::string_view value) {
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view directive = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        auto eq = directive.find('=');
        if (eq == std::string_view::npos) continue;
        if (!iequals(trim(directive.substr(0, eq)), "max-age")) continue;
        std::string_view number = trim(directive.substr(eq + 1));
        if (!number.empty() && number.front() == '+') number.remove_prefix(1);
        if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::uint64_t seconds = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
        if (ec != std::errc{} || end != number.data() + number.size()) continue;
        return seconds;
    }
    return std::nullopt;
}

[[nodiscard]] std::expected<std::vector<std::string>, SignalError> parse_region_document(std::string_view body) {
    auto document = json::from_text<model::RegionsResponse>(body);
    // The reader's text quotes what it refused, which the server chose.
    if (!document)
        return std::unexpected(SignalError{e::RegionError{base::peer_text(document.error().text(), kServerBodyShown)}});
    std::vector<std::string> urls;
    urls.reserve(document->regions.size());
    for (auto& region : document->regions) urls.push_back(std::move(region.url));
    return urls;
}

asio::awaitable<std::expected<RegionList, SignalError>> fetch_region_urls(HttpClient& client, std::string url,
                                                                          HeaderList headers) {
    auto reply = co_await http_get(client, std::move(url), std::move(headers));
    if (!reply) co_return std::unexpected(SignalError{e::RegionError{reply.error().text()}});
    std::uint16_t status = reply->status >= 100 && reply->status <= 999 ? reply->status : 502;
    std::string_view body(reinterpret_cast<const char*>(reply->body.data()), reply->body.size());
    if (status < 200 || status > 299)
        co_return std::unexpected(
            SignalError{e::Client{status, base::peer_text(base::utf8_lossy(body), kServerBodyShown)}});
    RegionList list;
    for (const auto& [name, value] : reply->headers) {
        if (iequals(name, "cache-control")) {
            list.max_age = parse_max_age(value);
            break;
        }
    }
    auto urls = parse_region_document(body);
    if (!urls) co_return std::unexpected(urls.error());
    list.urls = std::move(*urls);
    co_return list;
}

// ---- The cache ------------------------------------------------------------------------

namespace {

struct RegionCacheEntry {
    std::vector<std::string> urls;
    std::chrono::steady_clock::time_point stored_at;
    std::chrono::seconds ttl;
};

struct RegionCache {
    std::mutex mutex;
    std::unordered_map<std::string, RegionCacheEntry> entries;
    // The regions struck from each host's list, kept apart from the list itself: a list
    // fetched again (a stale one, as lists of stalling regions mostly are by the next
    // connect) leaves them out as well, so successive connects go on with the regions
    // not yet tried instead of the same first ones. They are forgotten once every region
    // the list names has failed (the next connect starts over with the whole list) and
    // once a connect to the host succeeds.
    std::unordered_map<std::string, std::unordered_set<std::string>> struck;
};

RegionCache& region_cache_instance() {
    static RegionCache cache;
    return cache;
}

}  // namespace

RegionLookup region_cache_get(const std::string& host) {
    auto& cache = region_cache_instance();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(host);
    if (it == cache.entries.end()) return {};
    bool fresh = std::chrono::steady_clock::now() - it->second.stored_at < it->second.ttl;
    return {fresh ? RegionLookup::Kind::Fresh : RegionLookup::Kind::Stale, it->second.urls};
}

void region_cache_put(const std::string& host, std::vector<std::string> urls, std::optional<std::uint64_t> max_age,
                      std::string_view own_url) {
    // Lifetimes beyond a century are a century: the clock arithmetic must not overflow.
    constexpr std::uint64_t century = 100ull * 365 * 24 * 3600;
    std::chrono::seconds ttl = max_age ? std::chrono::seconds(std::min(*max_age, century)) : region_default_ttl;
    auto& cache = region_cache_instance();
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.struck.find(host); found != cache.struck.end()) {
        auto& struck = found->second;
        // Strikes of regions the list no longer names are dropped, so they stay bounded
        // by the list.
        const std::unordered_set<std::string_view> listed(urls.begin(), urls.end());
        std::erase_if(struck, [&](const std::string& url) { return !listed.contains(url); });
        std::vector<std::string> untried;
        bool regions_left = false;
        for (auto& url : urls)
            if (!struck.contains(url)) {
                // The server's own URL is no region left: with only it untried, every
                // region has failed.
                if (url != own_url) regions_left = true;
                untried.push_back(url);
            }
        if (!regions_left)
            struck.clear();
        else
            urls = std::move(untried);
        if (struck.empty()) cache.struck.erase(found);
    }
    cache.entries.insert_or_assign(host, RegionCacheEntry{std::move(urls), std::chrono::steady_clock::now(), ttl});
}

void region_cache_remove_url(const std::string& host, std::string_view url) {
    auto& cache = region_cache_instance();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(host);
    if (it == cache.entries.end()) return;
    // An empty list offers no region to fall back on, whatever the URL: the next connect
    // asks the server again instead of trusting it.
    if (!it->second.urls.empty() && std::erase(it->second.urls, url) == 0) return;
    if (it->second.urls.empty()) {
        cache.entries.erase(it);
        cache.struck.erase(host);
        return;
    }
    cache.struck[host].emplace(url);
}

void region_cache_forget_strikes(const std::string& host) {
    auto& cache = region_cache_instance();
    std::lock_guard lock(cache.mutex);
    cache.struck.erase(host);
}

[[nodiscard]] std::expected<std::string, SignalError> host_of_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return std::unexpected(SignalError{e::UrlParse{parsed.error().message()}});
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return std::unexpected(SignalError{e::UrlParse{"invalid hostname"}});
    return std::string(parsed->encoded_host());
}

namespace {

struct Suffixes {
    std::mutex mutex;
    std::optional<std::vector<std::string>> values;
};

Suffixes& suffixes() {
    static Suffixes s;
    return s;
}

}  // namespace

std::vector<std::string> hosted_domain_suffixes() {
    auto& s = suffixes();
    std::lock_guard lock(s.mutex);
    if (!s.values) {
        s.values.emplace();
        if (const char* setting = std::getenv("ORU_MEDIA_HOSTED_SUFFIXES")) {
            std::string_view rest(setting);
            while (!rest.empty()) {
                auto comma = rest.find(',');
                auto piece = trim(rest.substr(0, comma));
                if (!piece.empty()) s.values->emplace_back(piece);
                rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            }
        }
    }
    return *s.values;
}

void set_hosted_domain_suffixes(std::vector<std::string> values) {
    auto& s = suffixes();
    std::lock_guard lock(s.mutex);
    s.values = std::move(values);
}

bool is_hosted_cloud_host(std::string_view host) {
    for (const auto& suffix : hosted_domain_suffixes())
        if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
    return false;
}

std::shared_ptr<base::AsyncMutex> region_fetch_lock_for_host(const std::string& host) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<base::AsyncMutex>> locks;
    std::lock_guard lock(mutex);
    auto& slot = locks[host];
    if (!slot) slot = std::make_shared<base::AsyncMutex>();
    return slot;
}

void region_cache_forget_failed_url(std::string_view server_url, std::string_view region_url) {
    auto host = host_of_url(server_url);
    if (host) region_cache_remove_url(*host, region_url);
}

// ---- Connect with region fallback --------------------------------------------------------

namespace {

// Keeps each URL once, in list order: a URL listed again is no second region (a failed
// one is struck with all its copies). The whole list stays, so a later connect goes on
// with the regions an earlier one had no attempts left for.
void drop_repeated_regions(std::vector<std::string>& urls) {
    std::vector<std::string> kept;
    std::unordered_set<std::string_view> seen;
    kept.reserve(urls.size());
    for (auto& url : urls)
        if (!seen.contains(url)) {
            kept.push_back(std::move(url));
            seen.insert(kept.back());
        }
    urls = std::move(kept);
}

asio::awaitable<std::expected<std::vector<std::string>, SignalError>> region_list_for(const std::string& url,
                                                                                      const std::string& token,
                                                                                      std::chrono::milliseconds bound) {
    auto host = host_of_url(url);
    if (!host) co_return std::unexpected(host.error());
    if (!is_hosted_cloud_host(*host)) co_return std::vector<std::string>{};
    auto cached = region_cache_get(*host);
    if (cached.kind == RegionLookup::Kind::Fresh) co_return std::move(cached.urls);
    std::optional<std::vector<std::string>> stale;
    if (cached.kind == RegionLookup::Kind::Stale) stale = std::move(cached.urls);
    auto lock = region_fetch_lock_for_host(*host);
    auto guard = co_await lock->lock();
    cached = region_cache_get(*host);
    if (cached.kind == RegionLookup::Kind::Fresh) co_return std::move(cached.urls);
    std::expected<RegionList, SignalError> fetched =
        std::unexpected(SignalError{e::RegionError{"region fetch timed out"}});
    auto settings = region_settings_url(url);
    if (!settings) {
        fetched = std::unexpected(settings.error());
    } else {
        auto client = lookup_http_client();
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, bound);
        HeaderList headers = bearer_auth_header(token);
        auto fetching =
            asio::co_spawn(executor, fetch_region_urls(*client, *settings, std::move(headers)), use_awaitable);
        auto first = co_await (std::move(fetching) || timer.async_wait(use_awaitable));
        if (first.index() == 0) fetched = std::move(std::get<0>(first));
    }
    if (fetched) {
        drop_repeated_regions(fetched->urls);
        region_cache_put(*host, fetched->urls, fetched->max_age, url);
        // As kept: without the regions struck before.
        auto kept = region_cache_get(*host);
        co_return kept.kind == RegionLookup::Kind::Missing ? std::move(fetched->urls) : std::move(kept.urls);
    }
    if (stale) {
        base::logger("signal_client::region_url_provider")
            ->warn("region fetch failed ({}); using stale cached regions for {}", fetched.error().text(), *host);
        co_return std::move(*stale);
    }
    co_return std::unexpected(fetched.error());
}

}  // namespace

asio::awaitable<std::expected<SignalClientConnected, SignalError>> signal_client_connect(
    std::string url, std::string token, SignalOptions options,
    std::optional<proto::SessionDescription> publisher_offer) {
    auto log = base::logger("signal_client");
    auto executor = co_await asio::this_coro::executor;
    auto complete = [&](SignalConnected connected) {
        if (auto host = host_of_url(url)) region_cache_forget_strikes(*host);
        // The client keeps its own copy; the one handed over moves on, as a join answer
        // can be megabytes.
        auto join = std::move(connected.join_response);
        auto [client, events] = start_signal_client(executor, std::move(connected));
        return SignalClientConnected{std::move(client), std::move(join), std::move(events)};
    };
    auto first = co_await signal_connect(url, token, options, publisher_offer);
    if (first) co_return complete(std::move(*first));
    SignalError current = first.error();
    if (const auto* h = std::get_if<e::Handshake>(&current.value); h && h->status != 403)
        log->error("unexpected signal error: {}", current.text());
    auto regions = co_await region_list_for(url, token, options.timings.region_fetch);
    if (!regions) {
        log->warn("failed to fetch region urls: {}; surfacing original connection error", regions.error().text());
        co_return std::unexpected(std::move(current));
    }
    // The first attempt counts as tried: a list naming the server's own URL gets no
    // second attempt on it. The attempts on regions are bounded, whatever their number.
    std::vector<std::string> tried{url};
    std::size_t attempts = 0;
    for (const auto& region : *regions) {
        if (std::find(tried.begin(), tried.end(), region) != tried.end()) continue;
        if (attempts == region_attempt_limit) {
            log->warn("tried {} regions; leaving the rest of the list to a later connect", attempts);
            break;
        }
        ++attempts;
        tried.push_back(region);
        // The list is the server's: a region's URL is shown cut, as its other texts are.
        log->info("fallback connection to: {}", base::peer_text(region, kServerBodyShown));
        auto attempt = co_await signal_connect(region, token, options, publisher_offer);
        if (attempt) co_return complete(std::move(*attempt));
        region_cache_forget_failed_url(url, region);
        current = attempt.error();
    }
    co_return std::unexpected(std::move(current));
}

}  // namespace oru::room::signal_client

#pragma once

// A hosted server's list of region URLs: its address, its fetch, the process-wide
// cache with the list's lifetime, and the connect that falls back to the regions.

#include "oru/room/signal_client/client.hpp"
#include "oru/room/signal_client/net.hpp"
#include "oru/room/signal_client/signal_error.hpp"

#include "oru/base/async_mutex.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oru::room::signal_client {

// ws -> http, wss -> https, the path replaced by "/settings/regions", the query kept.
[[nodiscard]] std::expected<std::string, SignalError> region_settings_url(std::string_view server_url);

// The first usable max-age directive of a cache-control value.
std::optional<std::uint64_t> parse_max_age(std::string_view value);

struct RegionList {
    std::vector<std::string> urls;
    std::optional<std::uint64_t> max_age;
};

// Reads a region list document: {"regions": [{"url": ...}]} (or the one-element list
// forms); RegionError with the reader's text when it is not one.
[[nodiscard]] std::expected<std::vector<std::string>, SignalError> parse_region_document(std::string_view body);

// GETs the region list; Client for a status outside 2xx, RegionError for a transport
// failure or a bad body.
[[nodiscard]] boost::asio::awaitable<std::expected<RegionList, SignalError>> fetch_region_urls(HttpClient& client,
                                                                                               std::string url,
                                                                                               HeaderList headers);

struct RegionLookup {
    enum class Kind { Fresh, Stale, Missing } kind = Kind::Missing;
    std::vector<std::string> urls;
};

inline constexpr std::chrono::seconds region_default_ttl{5};
// The most region URLs one connect tries. Each failed try may take a connect timeout
// and a validate request, so a server listing thousands of regions that all stall
// would otherwise hold the connect for hours; the list is the server's choice.
inline constexpr std::size_t region_attempt_limit = 10;

RegionLookup region_cache_get(const std::string& host);
// `own_url` is the server's own URL when the list names it: the connect skips it, so
// it is never struck and does not count among the regions left to try.
void region_cache_put(const std::string& host, std::vector<std::string> urls, std::optional<std::uint64_t> max_age,
                      std::string_view own_url = {});
void region_cache_remove_url(const std::string& host, std::string_view url);
// Forgets the regions struck for a host, once a connect to it or to one of its regions
// succeeded: a region that failed once is tried again when the list is next fetched.
void region_cache_forget_strikes(const std::string& host);

// The host of a server URL: UrlParse with the parser's text, or "invalid hostname".
[[nodiscard]] std::expected<std::string, SignalError> host_of_url(std::string_view url);

// The domain suffixes of the hosted media service: a setting (ORU_MEDIA_HOSTED_SUFFIXES,
// comma-separated); none by default, so no server is asked for regions.
std::vector<std::string> hosted_domain_suffixes();
void set_hosted_domain_suffixes(std::vector<std::string> suffixes);
bool is_hosted_cloud_host(std::string_view host);

// The one lock per host that keeps concurrent connects from fetching a list twice.
std::shared_ptr<base::AsyncMutex> region_fetch_lock_for_host(const std::string& host);
// Strikes a region URL that failed from the cached list of the server's host.
void region_cache_forget_failed_url(std::string_view server_url, std::string_view region_url);

struct SignalClientConnected {
    std::shared_ptr<SignalClient> client;
    proto::JoinResponse join_response;
    SignalEventReceiver events;
};

// signal_connect, and on failure for a hosted server the regions of its list in turn;
// the first connect's error when the list cannot be had.
[[nodiscard]] boost::asio::awaitable<std::expected<SignalClientConnected, SignalError>> signal_client_connect(
    std::string url, std::string token, SignalOptions options,
    std::optional<proto::SessionDescription> publisher_offer = std::nullopt);

}  // namespace oru::room::signal_client

#pragma once

// The snapshots a ready's guilds did not get over the gateway, fetched over REST a few
// requests at a time, as many as an account can sensibly hold, with the service's
// rate-limit answers honoured.

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/client_core/rest.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/guild/guild.hpp"

namespace oru::client_core::gateway {

struct GuildFetchLimits {
    // Requests at once: enough to hide the round trip, few enough for the connections
    // the HTTP client keeps per server.
    std::size_t in_flight = 5;
    // Guilds fetched after one ready; a server naming more is not believed beyond it.
    std::size_t most = 1000;
    // A rate-limited request is tried again after the wait the service asks for, up to
    // this many times for one guild.
    unsigned rate_limit_retries = 3;
    // A wait asked for beyond this ends the fetches: the ready and every dispatch after
    // it wait for them, so the store would lag the gateway for as long.
    std::chrono::milliseconds longest_rate_limit_wait{5000};
    // All the fetches of one ready take at most this long (the dispatches that come
    // meanwhile are held back until the ready is in); a guild not fetched by then is
    // unavailable.
    std::chrono::milliseconds longest_total{30'000};
    // The snapshots of one ready together take at most this many bytes as they come
    // (a big account's come to about 23 MB): they are all held until the ready is in,
    // and a server answering each with the most a reply may be would have the client
    // hold gigabytes. Past it the fetches end, and what is left is unavailable.
    std::size_t most_bytes = std::size_t{128} << 20;
};

struct GuildFetchResult {
    std::vector<std::pair<model::Snowflake, model::GuildSnapshot>> snapshots;
    // Failed, not fetched in time or after a rate limit too long to wait for, or left
    // out beyond the bound.
    std::vector<model::Snowflake> unavailable;
    // `keep_going` said no or the fetches were cancelled: what was not fetched is in
    // neither list.
    bool stopped = false;
};

// GET "/v1/guilds/{id}" for each id, read as a snapshot. `keep_going` is asked before
// each request and at the end; a cancellation stops the fetches too. The first few failures are logged one by one, the
// unavailable guilds beyond them in one line.
[[nodiscard]] boost::asio::awaitable<GuildFetchResult> fetch_guild_snapshots(RestHandle handle,
                                                                             std::vector<model::Snowflake> ids,
                                                                             GuildFetchLimits limits,
                                                                             std::function<bool()> keep_going);

}  // namespace oru::client_core::gateway

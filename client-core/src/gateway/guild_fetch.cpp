// The snapshots missing after a ready, fetched a few at a time within the service's
// rate limits.

#include "oru/client_core/gateway/guild_fetch.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/document.hpp"
#include "gateway_log.hpp"

namespace oru::client_core::gateway {

namespace m = oru::model;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Failures logged with their own line after one ready; the rest are counted in one.
constexpr std::size_t failures_logged = 3;
// Ids named in the line about the unavailable guilds.
constexpr std::size_t ids_named = 5;

using Clock = std::chrono::steady_clock;

// The fetches of one ready, shared by its workers (all on one strand).
struct FetchRun {
    RestHandle handle;
    std::vector<m::Snowflake> ids;
    GuildFetchLimits limits;
    std::function<bool()> keep_going;

    std::size_t next = 0;
    std::deque<m::Snowflake> again;  // rate limited, to be tried once the wait is over
    std::unordered_map<m::Snowflake, unsigned> rate_limited;
    std::unordered_set<m::Snowflake> settled;  // fetched or failed
    Clock::time_point not_before{};            // no request before this (the service's wait)
    bool given_up = false;
    std::size_t bytes = 0;  // of the snapshots taken in so far
    std::size_t logged = 0;
    GuildFetchResult result;

    [[nodiscard]] bool going() const { return !given_up && (!keep_going || keep_going()); }

    std::optional<m::Snowflake> take() {
        if (!again.empty()) {
            auto id = again.front();
            again.pop_front();
            return id;
        }
        if (next < ids.size()) return ids[next++];
        return std::nullopt;
    }

    void fail(m::Snowflake id, const m::ClientError& error) {
        if (logged < failures_logged) {
            ++logged;
            gateway_log()->warn("gateway: guild {} unavailable: {}", id.value,
                                server_error_for_log(error, handle.token));
        }
        settled.insert(id);
        result.unavailable.push_back(id);
    }

    void fetched(m::Snowflake id, m::GuildSnapshot snapshot) {
        settled.insert(id);
        result.snapshots.emplace_back(id, std::move(snapshot));
    }
};

// The wait a rate-limited answer asks for; nothing for any other failure.
std::optional<std::chrono::milliseconds> rate_limit_wait(const m::ClientError& error) {
    const auto* api = error.api();
    if (!api) return std::nullopt;
    const auto* limited = api->get_if<m::ApiError::RateLimited>();
    if (!limited) return std::nullopt;
    // Past what a duration holds, as long as the durations go.
    constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(limited->retry_after_ms, most)));
}

// Read as `cancelled(co_await asio::this_coro::cancellation_state)`: awaiting a
// coroutine of our own instead would throw once the cancellation has come.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Takes ids until none is left, the fetches are given up or stopped, or it is
// cancelled; what it has not settled by then is settled by its caller.
asio::awaitable<void> worker(FetchRun& run) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (!run.going() || cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        auto id = run.take();
        if (!id) co_return;
        if (Clock::now() < run.not_before) {
            timer.expires_at(run.not_before);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !run.going() || cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        }
        auto reply = co_await rest_request(run.handle, "GET", fmt::format("/v1/guilds/{}", id->value));
        // A request cut short is no failure of the guild's.
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        if (!reply) {
            if (auto wait = rate_limit_wait(reply.error())) {
                if (*wait > run.limits.longest_rate_limit_wait) {
                    run.fail(*id, reply.error());
                    run.given_up = true;
                    co_return;
                }
                if (++run.rate_limited[*id] <= run.limits.rate_limit_retries) {
                    run.not_before = std::max(run.not_before, Clock::now() + *wait);
                    run.again.push_back(*id);
                    continue;
                }
            }
            run.fail(*id, reply.error());
            continue;
        }
        run.bytes += reply->size();
        if (run.bytes > run.limits.most_bytes) {
            run.fail(*id, m::ClientError::protocol(
                              fmt::format("snapshots past {} MiB in all", run.limits.most_bytes >> 20)));
            run.given_up = true;
            co_return;
        }
        auto snapshot = json::from_text<m::GuildSnapshot>(*reply);
        if (!snapshot) {
            run.fail(*id, m::ClientError::protocol(snapshot.error().text()));
            continue;
        }
        run.fetched(*id, std::move(*snapshot));
    }
}

// `count` workers side by side; a cancellation reaches each.
asio::awaitable<void> workers(FetchRun& run, std::size_t count) {
    if (count <= 1) {
        co_await worker(run);
        co_return;
    }
    co_await (worker(run) && workers(run, count - 1));
}

std::string first_ids(const std::vector<m::Snowflake>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size() && i < ids_named; ++i)
        out += fmt::format("{}{}", i == 0 ? "" : ", ", ids[i].value);
    if (ids.size() > ids_named) out += ", …";
    return out;
}

}  // namespace

asio::awaitable<GuildFetchResult> fetch_guild_snapshots(RestHandle handle, std::vector<m::Snowflake> ids,
                                                        GuildFetchLimits limits, std::function<bool()> keep_going) {
    FetchRun run{std::move(handle), std::move(ids), limits, std::move(keep_going)};
    // Beyond the bound nothing is asked: a server naming a hundred thousand guilds gets
    // as many requests as a big account makes.
    std::vector<m::Snowflake> beyond;
    if (run.ids.size() > limits.most) {
        beyond.assign(run.ids.begin() + static_cast<std::ptrdiff_t>(limits.most), run.ids.end());
        run.ids.resize(limits.most);
    }
    const std::size_t count = std::clamp<std::size_t>(limits.in_flight, 1, std::max<std::size_t>(run.ids.size(), 1));
    // The ready and the dispatches after it wait for these: past the time bound, what
    // is still out is cut short.
    asio::steady_timer limit(co_await asio::this_coro::executor, limits.longest_total);
    boost::system::error_code ec;
    (void)co_await (workers(run, count) || limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (cancelled(co_await asio::this_coro::cancellation_state) || (run.keep_going && !run.keep_going())) {
        run.result.stopped = true;
        co_return std::move(run.result);
    }
    // Failures first, in the order they came, then the guilds not fetched in time or
    // after a rate limit too long to wait for, then those beyond the bound.
    auto& unavailable = run.result.unavailable;
    for (auto id : run.ids)
        if (!run.settled.contains(id)) unavailable.push_back(id);
    unavailable.insert(unavailable.end(), beyond.begin(), beyond.end());
    if (unavailable.size() > run.logged)
        gateway_log()->warn("gateway: {} guilds unavailable (first: {})", unavailable.size(), first_ids(unavailable));
    co_return std::move(run.result);
}

}  // namespace oru::client_core::gateway

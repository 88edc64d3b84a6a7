// Read-state acknowledgements: gathered for a short while, one request per channel for
// its newest message, passing failures tried again after the server's wait.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/message/message.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;
using AckBatch = std::vector<std::pair<m::Snowflake, m::Snowflake>>;

// Collects read marks per channel and sends them as acknowledgements. Marks go into a map under a
// mutex and wake the session's loop, which waits a gathering time, takes the whole map and posts
// one request per channel. Marks that fail for a passing reason return to the same map. A separate
// flush sends what is pending once, up to a deadline.
void Client::queue_read_ack(m::Snowflake channel_id, m::Snowflake message_id) {
    {
        std::lock_guard lock(acks_mutex_);
        auto [it, fresh] = read_state_acks_.try_emplace(channel_id, message_id);
        // A position only moves forward: with 10 queued, a mark of 7 changes nothing and 12
        // replaces it.
        if (!fresh && it->second.value < message_id.value) it->second = message_id;
    }
    acks_wake_.notify_one();
}

AckBatch Client::take_pending_read_acks() {
    std::map<m::Snowflake, m::Snowflake> taken;
    {
        std::lock_guard lock(acks_mutex_);
        // The map is emptied in the same locked step, so marks queued during the sending form a
        // new batch.
        taken = std::exchange(read_state_acks_, {});
    }
    return AckBatch(taken.begin(), taken.end());  // ordered by channel id
}

void Client::clear_pending_read_acks() {
    std::lock_guard lock(acks_mutex_);
    read_state_acks_.clear();
}

// Returns nullopt when the batch has been worked through, or the time to wait when the rest was
// put back.
asio::awaitable<std::optional<Duration>> Client::send_read_acks(const RestHandle& handle, const AckBatch& batch) {
    auto log = base::logger("client_core::read_states");
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto [channel, message] = batch[i];
        auto state = co_await rest_get_json<m::ReadState>(
            handle, "POST", fmt::format("/v1/channels/{}/messages/{}/ack", channel.value, message.value));
        if (state) {
            read_state_acknowledged(handle.generation, std::move(*state));
            continue;
        }
        const m::ClientError& error = state.error();
        if (!is_retryable_failure(error)) {
            log->info("read state: ack of {} refused: {}", channel.value, m::client_error_text(error));
            // A lasting refusal drops this one mark and does not hold up the other channels.
            continue;
        }
        log->debug("read state: ack failed, retrying later: {}", m::client_error_text(error));
        // This one and the rest go back; a newer position queued meanwhile wins.
        for (std::size_t j = i; j < batch.size(); ++j) queue_read_ack(batch[j].first, batch[j].second);
        // The server's wait is used if given, otherwise the configured one, but never less than
        // the gathering time: 1 s asked with 3 s gathering gives 3 s.
        co_return std::max(retry_after_of(error).value_or(config_.read_ack_retry), config_.read_ack_gather);
    }
    co_return std::nullopt;
}

asio::awaitable<Client::AckFlush> Client::ack_read_state(std::uint64_t generation,
                                                         std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    // The handle comes before the batch is taken; without a session the marks stay in the map.
    auto handle = session_rest_handle_for(generation);
    if (!handle) co_return AckFlush{};
    const auto batch = take_pending_read_acks();
    if (batch.empty()) co_return AckFlush{};
    asio::steady_timer limit(executor_, deadline);
    auto done = co_await (send_read_acks(*handle, batch) || limit.async_wait(asio::use_awaitable));
    if (done.index() == 1) co_return AckFlush{AckFlush::Kind::TimedOut, {}};
    if (const auto& wait = std::get<0>(done)) co_return AckFlush{AckFlush::Kind::RetryLater, *wait};
    co_return AckFlush{};
}

asio::awaitable<void> Client::ack_read_states(std::uint64_t generation, base::WatchReceiver<bool> stop) {
    using namespace asio::experimental::awaitable_operators;
    // Holds the client until the session stops (teardown sets the stop signal).
    auto self = shared_from_this();
    // True means the full time passed, false that the stop signal changed first.
    auto sleep = [this, &stop](Duration d) -> asio::awaitable<bool> {
        asio::steady_timer timer(executor_, d);
        auto woke = co_await (stop.changed() || timer.async_wait(asio::use_awaitable));
        co_return woke.index() == 1;
    };
    for (;;) {
        if (stop.borrow() || !is_current_session(generation)) co_return;
        auto woke = co_await (stop.changed() || acks_wake_.notified());
        if (woke.index() == 0) co_return;
        if (!co_await sleep(config_.read_ack_gather)) co_return;  // later marks join the batch
        if (auto handle = session_rest_handle_for(generation)) {
            // Putting marks back also wakes acks_wake_, so this sleep is what keeps the loop from
            // retrying at once.
            if (auto wait = co_await send_read_acks(*handle, take_pending_read_acks()))
                if (!co_await sleep(*wait)) co_return;
        }
    }
}

}  // namespace oru::client_core

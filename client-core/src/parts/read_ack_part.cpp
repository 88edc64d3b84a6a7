// Read-state acknowledgements: gathered for a short while, one request per channel for
// its newest message, passing failures tried again after the server's wait.

#include "oru/client_core/parts/read_ack_part.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/message/message.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

// Gathers read positions and posts the newest one of each channel. Marks collect in pending_ and
// wake run, which waits gather_ for more, takes them all and sends them one by one; flush sends
// what is pending at once, under a deadline. On a passing failure send puts the unsent marks back
// and returns how long to wait, and on success the returned read state goes to the store and out
// as events. No lock guards pending_, so calls must not overlap across threads.
ReadAckPart::ReadAckPart(const ClientConfig& config, asio::any_io_executor executor, SessionPart& session,
                         StorePart& store, EventHub& events)
    : gather_(config.read_ack_gather),
      retry_(config.read_ack_retry),
      executor_(std::move(executor)),
      session_(session),
      store_(store),
      events_(events) {}

void ReadAckPart::queue(m::Snowflake channel_id, m::Snowflake message_id) {
    auto [it, fresh] = pending_.try_emplace(channel_id, message_id);
    // A position only moves forward: with 50 pending, a mark for 40 changes nothing and one for 70
    // replaces it.
    if (!fresh && it->second.value < message_id.value) it->second = message_id;
    wake_.notify_one();
}

ReadAckPart::Batch ReadAckPart::take() {
    // Leaves the map empty, so marks that arrive while this batch is being sent form the next one.
    auto taken = std::exchange(pending_, {});
    return Batch(taken.begin(), taken.end());
}

void ReadAckPart::clear() { pending_.clear(); }

void ReadAckPart::acknowledged(std::uint64_t generation, m::ReadState state) {
    // The reply may arrive after the session has ended, and its read state must not enter another
    // user's store.
    if (!session_.is_current(generation)) return;
    store_.with([&](Store& store) { store.upsert_read_state_if_known(std::move(state)); });
    for (auto& changed : store_.take_changed_read_states()) events_.emit(ClientEvent::read_state(std::move(changed)));
}

// Returns nullopt when nothing is left to retry, otherwise the wait before the next attempt.
asio::awaitable<std::optional<Duration>> ReadAckPart::send(const RestHandle& handle, const Batch& batch) {
    auto log = base::logger("client_core::read_states");
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto [channel, message] = batch[i];
        auto request = rest_get_json<m::ReadState>(
            handle, "POST", fmt::format("/v1/channels/{}/messages/{}/ack", channel.value, message.value));
        auto state = co_await std::move(request);
        if (state) {
            acknowledged(handle.generation, std::move(*state));
            continue;
        }
        const m::ClientError& error = state.error();
        if (!is_retryable_failure(error)) {
            log->info("read state: ack of {} refused: {}", channel.value, server_error_for_log(error, handle.token));
            // A lasting refusal drops this channel's mark, as repeating it would not help, and the
            // other channels still get their turn.
            continue;
        }
        log->debug("read state: ack failed, retrying later: {}", server_error_for_log(error, handle.token));
        // This one and the rest go back; a newer position queued meanwhile wins.
        for (std::size_t j = i; j < batch.size(); ++j) queue(batch[j].first, batch[j].second);
        // The server's wait is used if it gave one, else retry_, but never less than gather_. With
        // gather_ at 2 s and retry_ at 5 s, a server wait of 1 s gives 2 s, and no server wait
        // gives 5 s.
        co_return std::max(retry_after_of(error).value_or(retry_), gather_);
    }
    co_return std::nullopt;
}

asio::awaitable<ReadAckFlush> ReadAckPart::flush(std::uint64_t generation,
                                                 std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto handle = session_.rest_handle_for(generation);
    // Checked before take(), so the marks stay pending when the generation is no longer current.
    if (!handle) co_return ReadAckFlush{};
    const auto batch = take();
    if (batch.empty()) co_return ReadAckFlush{};
    asio::steady_timer limit(executor_, deadline);
    // Whichever finishes first cancels the other; index 1 below means the deadline came first.
    auto done = co_await (send(*handle, batch) || limit.async_wait(asio::use_awaitable));
    if (done.index() == 1) co_return ReadAckFlush{ReadAckFlush::Kind::TimedOut, {}};
    if (const auto& wait = std::get<0>(done)) co_return ReadAckFlush{ReadAckFlush::Kind::RetryLater, *wait};
    co_return ReadAckFlush{};
}

asio::awaitable<void> ReadAckPart::run(std::uint64_t generation, base::WatchReceiver<bool> stop) {
    using namespace asio::experimental::awaitable_operators;
    // Yields true when the full time has passed and false when stop changed first, which ends the
    // loop.
    auto sleep = [this, &stop](Duration d) -> asio::awaitable<bool> {
        asio::steady_timer timer(executor_, d);
        auto woke = co_await (stop.changed() || timer.async_wait(asio::use_awaitable));
        co_return woke.index() == 1;
    };
    for (;;) {
        if (stop.borrow() || !session_.is_current(generation)) co_return;
        auto woke = co_await (stop.changed() || wake_.notified());
        if (woke.index() == 0) co_return;
        if (!co_await sleep(gather_)) co_return;  // later marks join the batch
        if (auto handle = session_.rest_handle_for(generation)) {
            auto batch = take();
            auto sending = send(*handle, batch);
            // New marks keep gathering in pending_ during this wait and go out with those put
            // back.
            if (auto wait = co_await std::move(sending))
                if (!co_await sleep(*wait)) co_return;
        }
    }
}

}  // namespace oru::client_core

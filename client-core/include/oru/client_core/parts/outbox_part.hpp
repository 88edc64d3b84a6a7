#pragma once

// The outbox: the messages on their way to the service, their sender task and how a
// send settles (the reply, the gateway's echo, or the channel's history). It alone
// owns the queue; it reads the session's REST handle, puts sent messages into the store
// and reports through the event hub. Its sender runs on the client's executor.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/base/notify.hpp"
#include "oru/base/watch.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/events.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/client_core/parts/session_part.hpp"
#include "oru/client_core/parts/store_part.hpp"

namespace oru::client_core {

class OutboxPart {
public:
    OutboxPart(const ClientConfig& config, boost::asio::any_io_executor executor, SessionPart& session,
               StorePart& store, EventHub& events);

    template <class F>
    auto with(F&& f) {
        return std::forward<F>(f)(outbox_);
    }
    base::Notify& wake() { return wake_; }

    [[nodiscard]] std::expected<std::string, model::ClientError> queue(model::Snowflake channel_id, MessageDraft draft);
    [[nodiscard]] std::expected<void, model::ClientError> retry(const std::string& nonce);
    [[nodiscard]] std::expected<void, model::ClientError> discard(const std::string& nonce);

    // The gateway connected: waiting entries are due now; after a fresh identify the
    // echoes still awaited will not come, and the channels' history settles them.
    void reconnected(bool resumed);
    // The gateway's echo of the user's own message settles its entry.
    void ack_own_message(const model::Message& message);
    // Every queued entry fails as signed out, the failed ones are dropped.
    void fail_all_signed_out();

    // The sender of the session of `generation`, until `stop` turns.
    boost::asio::awaitable<void> run_sender(std::uint64_t generation, base::WatchReceiver<bool> stop);

private:
    boost::asio::awaitable<void> send_entry(std::uint64_t generation, OutboxEntry entry);
    // An accepted message whose echo did not come: acknowledged from the channel's
    // recent messages when it is there by its nonce, else failed.
    boost::asio::awaitable<void> settle_from_history(std::uint64_t generation, OutboxEntry entry);
    // Out of the outbox, into the store, `messageAck`; nothing when settled already.
    // `asked_at`: the store's `tag_sequence()` when the message was asked for.
    void settle_sent(const std::string& nonce, model::Message message, std::uint64_t asked_at);
    void wait_for_echo(const std::string& nonce, std::string reply_error);
    void fail(const std::string& nonce, const model::ClientError& error);

    Duration echo_wait_;
    boost::asio::any_io_executor executor_;
    SessionPart& session_;
    StorePart& store_;
    EventHub& events_;
    Outbox outbox_;
    base::Notify wake_;
};

}  // namespace oru::client_core

// The outbox's entry points and its sender task.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/json/document.hpp"
#include "oru/model/common/time.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

// Messages wait in a queue under a fresh nonce, and one loop for each signed-in session posts the
// due ones one after another. An answer settles an entry by that nonce: it is taken out and
// acknowledged, scheduled for another try, or failed, and a failed one can be queued again or
// discarded by the user. The queue and the failed list share outbox_mutex_, which is released
// before each request and each event. Whoever queues an entry must also notify outbox_wake_, since
// the loop may be sleeping without a timer.
std::expected<std::string, m::ClientError> Client::queue_message(m::Snowflake channel_id, MessageDraft draft) {
    if (auto checked = check_draft(draft); !checked) return std::unexpected(std::move(checked.error()));
    if (auto handle = session_rest_handle(); !handle) return std::unexpected(std::move(handle.error()));
    std::string nonce = m::new_ulid();
    OutboxEntry entry;
    entry.nonce = nonce;
    entry.content = std::move(draft.content);
    entry.attachment_ids = std::move(draft.attachment_ids);
    entry.poll = std::move(draft.poll);
    entry.gif = std::move(draft.gif);
    entry.due_at = std::chrono::steady_clock::now();
    if (draft.reply_to) entry.reply_to = ReplyTo{*draft.reply_to, draft.mention_replied};
    entry.channel_id = channel_id;
    entry.plain = draft.plain;
    {
        std::lock_guard lock(outbox_mutex_);
        outbox_.queue.push_back(std::move(entry));
    }
    outbox_wake_.notify_one();
    return nonce;
}

// Looks only among the failed entries: a nonce still queued or being sent gives NotFound, so a
// retry cannot double a running send.
std::expected<void, m::ClientError> Client::retry_outbox_message(const std::string& nonce) {
    if (auto handle = session_rest_handle(); !handle) return std::unexpected(std::move(handle.error()));
    {
        std::lock_guard lock(outbox_mutex_);
        auto& failed = outbox_.failed;
        auto it = std::find_if(failed.begin(), failed.end(), [&](const OutboxEntry& e) { return e.nonce == nonce; });
        if (it == failed.end()) return std::unexpected(m::ClientError::from_api(m::ApiError(m::ApiError::NotFound{})));
        // Moved out before the erase, which destroys the element and invalidates the iterator.
        OutboxEntry entry = std::move(*it);
        failed.erase(it);
        entry.due_at = std::chrono::steady_clock::now();
        // The entry starts over as if new: were in_flight left set, the sender would not pick it
        // again.
        entry.attempts = 0;
        entry.in_flight = false;
        outbox_.queue.push_back(std::move(entry));
    }
    outbox_wake_.notify_one();
    return {};
}

// Queued or running sends cannot be discarded here; they give NotFound. The sender needs no wake,
// as nothing became due.
std::expected<void, m::ClientError> Client::discard_outbox_message(const std::string& nonce) {
    std::lock_guard lock(outbox_mutex_);
    auto& failed = outbox_.failed;
    auto it = std::find_if(failed.begin(), failed.end(), [&](const OutboxEntry& e) { return e.nonce == nonce; });
    if (it == failed.end()) return std::unexpected(m::ClientError::from_api(m::ApiError(m::ApiError::NotFound{})));
    failed.erase(it);
    return {};
}

// Works on its own entry, held by value across the suspensions, and finds the outbox's record
// again by nonce, because that record may be gone once the answer comes.
asio::awaitable<void> Client::send_outbox_entry(std::uint64_t generation, OutboxEntry entry) {
    auto credentials = session_rest_handle_for(generation);
    if (!credentials) co_return;  // stays in flight; the sign-out that ended the session reports it
    std::expected<m::Message, m::ClientError> result;
    auto reply = co_await task_rest_request(*credentials, "POST",
                                            fmt::format("/v1/channels/{}/messages", entry.channel_id.value),
                                            create_message_body(entry));
    if (reply) {
        auto message = json::from_text<m::Message>(*reply);
        if (!message) {
            // The server took the message: sending it again would post it twice. It stays
            // in flight, so it is not picked again, until the gateway's echo of the same
            // nonce settles it (or a sign-out reports it).
            base::logger("client_core::client")
                ->warn("outbox: message accepted but its reply did not read: {}",
                       m::client_error_text(codec::protocol_error(message.error())));
            co_return;
        }
        result = std::move(*message);
    } else {
        result = std::unexpected(std::move(reply.error()));
    }
    // The session may have ended during the request; its result must not reach the store or the
    // events of a later one.
    if (!is_current_session(generation)) co_return;
    if (result) {
        std::optional<OutboxEntry> taken;
        {
            std::lock_guard lock(outbox_mutex_);
            taken = outbox_.take_entry(entry.nonce);
        }
        if (!taken) co_return;  // the gateway's echo came first
        {
            std::lock_guard lock(store_mutex_);
            // Stored before the acknowledgement, so a listener finds the message there; the emit
            // moves the result away and must come last.
            store_.insert_message(*result);
        }
        emit(ClientEvent::message_ack(entry.nonce, std::move(*result)));
        co_return;
    }
    const m::ClientError& error = result.error();
    if (is_retryable_failure(error)) {
        base::logger("client_core::client")
            ->debug("outbox: send failed (attempt {}), retrying: {}", static_cast<std::uint64_t>(entry.attempts) + 1,
                    m::client_error_text(error));
        std::lock_guard lock(outbox_mutex_);
        outbox_.schedule_retry(entry.nonce, std::chrono::steady_clock::now(), retry_after_of(error), *base::system_random());
        co_return;
    }
    std::optional<OutboxEntry> failed;
    {
        std::lock_guard lock(outbox_mutex_);
        failed = outbox_.fail_entry(entry.nonce);
    }
    // No entry left under the nonce means it was settled meanwhile, so no failure is told.
    if (failed) emit(ClientEvent::message_failed(entry.nonce, error));
}

asio::awaitable<void> Client::run_outbox_sender(std::uint64_t generation, base::WatchReceiver<bool> stop) {
    using namespace asio::experimental::awaitable_operators;
    // Keeps the client alive until the loop returns.
    auto self = shared_from_this();
    for (;;) {
        if (stop.borrow()) co_return;
        if (!is_current_session(generation)) co_return;
        std::vector<OutboxEntry> due;
        {
            std::lock_guard lock(outbox_mutex_);
            due = outbox_.take_due(std::chrono::steady_clock::now());
        }
        // Each send is awaited before the next starts, so a batch goes out in its order and
        // entries queued meanwhile wait for the next round.
        for (auto& entry : due) co_await send_outbox_entry(generation, std::move(entry));
        std::optional<SteadyTime> next;
        {
            std::lock_guard lock(outbox_mutex_);
            // Read after the sends, so that retries they have just scheduled count.
            next = outbox_.next_due();
        }
        if (next) {
            asio::steady_timer timer(executor_, *next);
            // The first to complete cancels the others. Index 0 is the stop flag; 1 (a wake) and 2
            // (the timer) both start a new round. With a retry due in 5 seconds, a message queued
            // after 1 is sent then, and the timer is set anew.
            auto woke = co_await (stop.changed() || outbox_wake_.notified() || timer.async_wait(asio::use_awaitable));
            if (woke.index() == 0) co_return;
        } else {
            auto woke = co_await (stop.changed() || outbox_wake_.notified());
            if (woke.index() == 0) co_return;
        }
    }
}

}  // namespace oru::client_core

// The outbox's entry points and its sender task.

#include "oru/client_core/parts/outbox_part.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "oru/base/log.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"
#include "oru/model/common/time.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

namespace {

// Sends queued messages one at a time and settles each by whichever proof comes first: the POST
// reply, the gateway's echo of its nonce, or the channel's history. Queueing or retrying wakes
// run_sender, which collects the entries that need work and hands them to send_entry or
// settle_from_history. The path that takes an entry out of the outbox emits its ack, so a later
// proof finds nothing and stays silent. The session generation is checked again before a reply or
// history page settles, reschedules or fails an entry. No with() call spans a co_await.
auto outbox_log() { return base::logger("client_core::client"); }

m::ClientError not_found() { return m::ClientError::from_api(m::ApiError(m::ApiError::NotFound{})); }

}  // namespace

OutboxPart::OutboxPart(const ClientConfig& config, asio::any_io_executor executor, SessionPart& session,
                       StorePart& store, EventHub& events)
    : echo_wait_(config.outbox_echo_wait),
      executor_(std::move(executor)),
      session_(session),
      store_(store),
      events_(events),
      outbox_(config.outbox_retry_base, config.outbox_retry_max) {}

// Returns once the message is queued, not sent. The nonce is the caller's key for the later ack or
// failure event, and for retry and discard. An invalid draft or a missing session is refused
// before anything is queued.
std::expected<std::string, m::ClientError> OutboxPart::queue(m::Snowflake channel_id, MessageDraft draft) {
    if (auto checked = check_draft(draft); !checked) return std::unexpected(std::move(checked.error()));
    if (auto handle = session_.rest_handle(); !handle) return std::unexpected(std::move(handle.error()));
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
    with([&](Outbox& outbox) { outbox.queue.push_back(std::move(entry)); });
    // Woken after the push, so the sender's next pass already finds the entry.
    wake_.notify_one();
    return nonce;
}

// Moves a failed entry to the end of the queue under its old nonce, so an echo of the earlier send
// can still settle it. Entries that are queued or in flight are not in the failed list and give
// not_found.
std::expected<void, m::ClientError> OutboxPart::retry(const std::string& nonce) {
    if (auto handle = session_.rest_handle(); !handle) return std::unexpected(std::move(handle.error()));
    const bool found = with([&](Outbox& outbox) {
        auto& failed = outbox.failed;
        auto it = std::find_if(failed.begin(), failed.end(), [&](const OutboxEntry& e) { return e.nonce == nonce; });
        if (it == failed.end()) return false;
        OutboxEntry entry = std::move(*it);
        failed.erase(it);
        // The entry starts over: due at once, with no server wait left from before and a retry
        // count of zero.
        entry.due_at = std::chrono::steady_clock::now();
        entry.server_wait_ends.reset();
        entry.attempts = 0;
        entry.in_flight = false;
        outbox.queue.push_back(std::move(entry));
        return true;
    });
    if (!found) return std::unexpected(not_found());
    wake_.notify_one();
    return {};
}

// Drops failed entries only, so a message still queued or in flight cannot be withdrawn here. No
// session is needed.
std::expected<void, m::ClientError> OutboxPart::discard(const std::string& nonce) {
    const bool found = with([&](Outbox& outbox) {
        auto& failed = outbox.failed;
        auto it = std::find_if(failed.begin(), failed.end(), [&](const OutboxEntry& e) { return e.nonce == nonce; });
        if (it == failed.end()) return false;
        failed.erase(it);
        return true;
    });
    if (!found) return std::unexpected(not_found());
    return {};
}

void OutboxPart::reconnected(bool resumed) {
    with([&](Outbox& outbox) {
        const auto now = std::chrono::steady_clock::now();
        outbox_reconnected(outbox, now);
        // Without a resume the missed echoes will not be replayed, so waiting longer for them is
        // pointless.
        if (!resumed) expire_outbox_echo_waits(outbox, now);
    });
    // The sender may be asleep on a timer set from the old times, so it has to look again.
    wake_.notify_one();
}

void OutboxPart::ack_own_message(const m::Message& message) {
    if (!message.nonce) return;
    // While the own user id is unknown this comparison fails too, and the message is left alone.
    if (store_.my_user_id() != message.author_id) return;
    auto entry = with([&](Outbox& outbox) { return take_outbox_entry(outbox, *message.nonce); });
    // Empty when the POST reply or the history settled the message first; that path has already
    // emitted the ack.
    if (entry) events_.emit(ClientEvent::message_ack(*message.nonce, message));
}

void OutboxPart::fail_all_signed_out() {
    // The entries are moved out first and the events emitted afterwards, so no listener runs
    // inside with().
    auto drained = with([](Outbox& outbox) { return drain_outbox(outbox); });
    for (auto& entry : drained)
        events_.emit(ClientEvent::message_failed(std::move(entry.nonce), m::ClientError::signed_out()));
}

// Gives the echo echo_wait_ from now to arrive. The reply_error travels with the entry, to become
// the failure's text if the history does not hold the message either.
void OutboxPart::wait_for_echo(const std::string& nonce, std::string reply_error) {
    with([&](Outbox& outbox) {
        (void)await_outbox_echo(outbox, nonce, std::chrono::steady_clock::now() + echo_wait_, std::move(reply_error));
    });
}

void OutboxPart::fail(const std::string& nonce, const m::ClientError& error) {
    auto failed = with([&](Outbox& outbox) { return fail_outbox_entry(outbox, nonce); });
    // Silent when the outbox no longer had the entry to fail, for instance because an echo settled
    // it while the request was running.
    if (failed) events_.emit(ClientEvent::message_failed(nonce, error));
}

// Makes one attempt at one entry. It ends in an ack, a wait for the echo, a scheduled retry or a
// failure; when the session has changed, the entry is left as it is.
asio::awaitable<void> OutboxPart::send_entry(std::uint64_t generation, OutboxEntry entry) {
    auto credentials = session_.rest_handle_for(generation);
    if (!credentials) co_return;  // stays in flight; the sign-out that ended the session reports it
    std::expected<m::Message, m::ClientError> result;
    // Read before the request goes out, so the store is told when the message was asked for and
    // not when the answer arrived.
    const std::uint64_t asked_at = store_.tag_sequence();
    auto request = rest_request(*credentials, "POST", fmt::format("/v1/channels/{}/messages", entry.channel_id.value),
                                create_message_body(entry));
    auto reply = co_await std::move(request);
    if (reply) {
        auto message = json::from_text<m::Message>(*reply);
        if (!message) {
            // The server took the message: sending it again would post it twice. It stays
            // in flight, so it is not picked again, until the gateway's echo of the same
            // nonce settles it, or, when the echo does not come in time (it is lost with
            // a fresh identify), the channel's history.
            // Kept is the reader's own text: the failure reported later wraps it once.
            auto reason = message.error().text();
            outbox_log()->warn("outbox: message accepted but its reply did not read: {}",
                               server_error_for_log(m::ClientError::protocol(reason), credentials->token));
            wait_for_echo(entry.nonce, std::move(reason));
            co_return;
        }
        result = std::move(*message);
    } else {
        result = std::unexpected(std::move(reply.error()));
    }
    // The user may have signed out or in again during the request, and this outcome must not reach
    // another session's store.
    if (!session_.is_current(generation)) co_return;
    if (result) {
        settle_sent(entry.nonce, std::move(*result), asked_at);
        co_return;
    }
    const m::ClientError& error = result.error();
    if (is_retryable_failure(error)) {
        outbox_log()->debug("outbox: send failed (attempt {}), retrying: {}",
                            static_cast<std::uint64_t>(entry.attempts) + 1,
                            server_error_for_log(error, credentials->token));
        // Found by nonce, because the entry here is this coroutine's own object and changing it
        // would not reach the outbox. A wait named by the server is passed along.
        with([&](Outbox& outbox) {
            (void)schedule_outbox_retry(outbox, entry.nonce, std::chrono::steady_clock::now(), retry_after_of(error),
                                        *base::system_random());
        });
        co_return;
    }
    fail(entry.nonce, error);
}

void OutboxPart::settle_sent(const std::string& nonce, m::Message message, std::uint64_t asked_at) {
    // Taking the entry decides the race with the echo: of the two, only the one that gets it goes
    // on.
    auto taken = with([&](Outbox& outbox) { return take_outbox_entry(outbox, nonce); });
    if (!taken) return;  // settled already (the gateway's echo came first)
    // Stored before the ack is emitted, so a listener that looks the message up finds it.
    store_.with([&](Store& store) { store.insert_message(message, asked_at); });
    events_.emit(ClientEvent::message_ack(nonce, std::move(message)));
}

// Looks for a message the server accepted but whose reply could not be read, by searching the
// channel's recent messages for its nonce.
asio::awaitable<void> OutboxPart::settle_from_history(std::uint64_t generation, OutboxEntry entry) {
    auto handle = session_.rest_handle_for(generation);
    if (!handle) co_return;
    const std::uint64_t asked_at = store_.tag_sequence();
    // Copied now because the handle is moved into the fetch, and the log line below still needs
    // the token.
    const auto token = handle->token;
    auto fetch = fetch_messages_page(std::move(*handle), entry.channel_id, std::nullopt, std::nullopt, 100);
    auto page = co_await std::move(fetch);
    if (!session_.is_current(generation)) co_return;
    if (!page) {
        outbox_log()->info("outbox: looking for an accepted message failed: {}",
                           server_error_for_log(page.error(), token));
        const auto failed = with([&](Outbox& outbox) { return note_failed_outbox_lookup(outbox, entry.nonce); });
        // A failed lookup proves nothing about the message, so it waits for an echo again until
        // the limit is reached. Were the limit 3, the first two failures would wait again and the
        // third would report the message failed.
        if (failed >= outbox_history_lookups) {
            // Reported failed as when the history does not hold it; an echo that still
            // comes settles it from the failed list.
            fail(entry.nonce, m::ClientError::protocol(entry.reply_error));
            co_return;
        }
        wait_for_echo(entry.nonce, entry.reply_error);
        co_return;
    }
    const auto me = store_.my_user_id();
    for (auto& message : *page) {
        // The nonce alone is not enough: the author must be the signed-in user as well. With the
        // own id unknown nothing matches, and the entry is reported failed.
        if (me && message.author_id == *me && message.nonce == entry.nonce) {
            settle_sent(entry.nonce, std::move(message), asked_at);
            co_return;
        }
    }
    // Not among the channel's recent messages: the channel goes on, and the message is
    // reported failed with the reason its reply did not read. Sending it again keeps
    // its nonce, by which the service recognises a message it already holds.
    fail(entry.nonce, m::ClientError::protocol(entry.reply_error));
}

// Runs for one session until stop changes or the generation is replaced. Each pass collects,
// settles, sends and then sleeps until the next due time or a wake.
asio::awaitable<void> OutboxPart::run_sender(std::uint64_t generation, base::WatchReceiver<bool> stop) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (stop.borrow()) co_return;
        if (!session_.is_current(generation)) co_return;
        // Both lists are collected in one with() call and against one time, so the outbox cannot
        // change between them.
        auto [due, unsettled] = with([](Outbox& outbox) {
            const auto now = std::chrono::steady_clock::now();
            auto due = collect_due_outbox_entries(outbox, now);
            return std::make_pair(std::move(due), collect_unsettled_outbox_entries(outbox, now));
        });
        for (auto& entry : unsettled) {
            auto settle = settle_from_history(generation, std::move(entry));
            co_await std::move(settle);
        }
        // Each send is awaited before the next one starts, so a slow request holds back the
        // entries behind it.
        for (auto& entry : due) {
            auto send = send_entry(generation, std::move(entry));
            co_await std::move(send);
        }
        // Asked after the sends, since they may have set new retry times and echo deadlines. With
        // no time to wait for, only stop or a wake ends the sleep.
        const auto next = with([](const Outbox& outbox) { return next_outbox_wake(outbox); });
        if (next) {
            asio::steady_timer timer(executor_, *next);
            auto woke = co_await (stop.changed() || wake_.notified() || timer.async_wait(asio::use_awaitable));
            // Index 0 is the stop signal; a wake or the timer just starts another pass.
            if (woke.index() == 0) co_return;
        } else {
            auto woke = co_await (stop.changed() || wake_.notified());
            if (woke.index() == 0) co_return;
        }
    }
}

}  // namespace oru::client_core

#pragma once

// The outbox: messages on their way to the service, per channel strictly in queueing
// order, retried after a growing delay when the failure is of a passing kind; and the
// checks a draft passes before it is queued.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "oru/base/random.hpp"
#include "oru/client_core/config.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/guild/requests.hpp"
#include "oru/model/message/requests.hpp"

namespace oru::client_core {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ReplyTo {
    model::Snowflake message_id;
    bool mention = false;
    friend bool operator==(const ReplyTo&, const ReplyTo&) = default;
};

struct OutboxEntry {
    std::string nonce;
    std::string content;
    std::vector<model::Snowflake> attachment_ids;
    std::optional<model::CreatePoll> poll;
    std::optional<model::SendGif> gif;
    SteadyTime due_at{};
    // The end of the wait the server asked for after the last failed send: coming back
    // online does not bring the entry forward past it.
    std::optional<SteadyTime> server_wait_ends;
    std::optional<ReplyTo> reply_to;
    model::Snowflake channel_id;
    std::uint32_t attempts = 0;
    bool plain = false;
    bool in_flight = false;
    // Accepted by the server, but its reply did not read: it stays in flight until its
    // gateway echo settles it, and by this instant the channel's history is asked.
    std::optional<SteadyTime> settle_by;
    std::string reply_error;  // why the reply did not read
    // Looks at the channel's history for it that failed: a server whose history keeps
    // failing must not keep the message "sending" for ever.
    std::uint32_t failed_lookups = 0;
};

// After this many failed looks at the channel's history, an accepted message whose
// reply did not read is reported failed (it can be sent again: its nonce lets the
// service recognise a message it already holds).
inline constexpr std::uint32_t outbox_history_lookups = 3;

class Outbox {
public:
    static constexpr std::size_t failed_limit = 100;

    Outbox(Duration retry_base, Duration retry_max) : retry_base(retry_base), retry_max(retry_max) {}

    std::deque<OutboxEntry> queue;
    std::deque<OutboxEntry> failed;
    Duration retry_base;
    Duration retry_max;
};

// Every operation below expects the caller to hold the outbox's lock.

// The oldest entry of each channel when it is due and not in flight, marked in flight.
std::vector<OutboxEntry> collect_due_outbox_entries(Outbox& outbox, SteadyTime now);
// The earliest due time among the same candidates, and among the accepted entries
// waiting for their echo.
[[nodiscard]] std::optional<SteadyTime> next_outbox_wake(const Outbox& outbox);
// Marks an in-flight entry as accepted by the server with a reply that did not read,
// to be settled by `settle_by` at the latest; false when it is gone.
bool await_outbox_echo(Outbox& outbox, const std::string& nonce, SteadyTime settle_by, std::string reply_error);
// The accepted entries whose echo is overdue at `now`, taken out of the wait (their
// `settle_by` is cleared) for a look at the channel's history.
std::vector<OutboxEntry> collect_unsettled_outbox_entries(Outbox& outbox, SteadyTime now);
// A look at the history for an accepted entry failed: the number of failed looks so
// far, 0 when the entry is gone.
std::uint32_t note_failed_outbox_lookup(Outbox& outbox, const std::string& nonce);
// Every accepted entry is overdue now (a fresh identify: its echo will never come).
void expire_outbox_echo_waits(Outbox& outbox, SteadyTime now);
// Back into the queue after a growing wait (at least `retry_after`); false when gone.
bool schedule_outbox_retry(Outbox& outbox, const std::string& nonce, SteadyTime now,
                           std::optional<Duration> retry_after, base::Random& random);
// The session came up again: an entry waiting out the client's own back-off is due at
// once, one waiting out a wait the server asked for is due when that wait ends.
void outbox_reconnected(Outbox& outbox, SteadyTime now);
// Out of the queue or the failed list (acknowledged).
std::optional<OutboxEntry> take_outbox_entry(Outbox& outbox, const std::string& nonce);
// From the queue into the failed list, for good.
std::optional<OutboxEntry> fail_outbox_entry(Outbox& outbox, const std::string& nonce);
// Drops the failed entries and hands back the queued ones (sign-out reports them).
std::deque<OutboxEntry> drain_outbox(Outbox& outbox);

// min(base × 2^min(attempts, 20), max): half of it, plus `unit` (in [0, 1]) of the other half.
[[nodiscard]] Duration backoff_delay(Duration base, Duration max, std::uint32_t attempts, double unit);

// Whether a failed send is worth another try.
[[nodiscard]] bool is_retryable_failure(const model::ClientError& error);

// How long the server asked the client to wait (its `retryAfterMs`), when it did.
[[nodiscard]] std::optional<Duration> retry_after_of(const model::ClientError& error);

// The JSON body of a send (CreateMessageRequest).
[[nodiscard]] std::string create_message_body(const OutboxEntry& entry);

using model::MessageDraft;

// The `Api` `Validation` error with one field error.
[[nodiscard]] model::ClientError field_error(std::string field, std::string message);

// The draft's checks in order; the first failing one decides. Sorts and de-duplicates
// the attachment ids in the draft.
[[nodiscard]] std::expected<void, model::ClientError> check_draft(MessageDraft& draft);
[[nodiscard]] std::expected<void, model::ClientError> validate_poll_draft(const model::CreatePoll& poll);

}  // namespace oru::client_core

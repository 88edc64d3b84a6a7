// The outbox's operations, the retry rule, the send body and the draft checks.

#include "oru/client_core/outbox.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <set>

#include "oru/base/utf8.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/codec/message/requests.hpp"
#include "oru/json/document.hpp"
#include "oru/model/message/input_rules.hpp"

namespace oru::client_core {

namespace m = oru::model;

// Hands out at most one entry per channel, the first in the queue, which keeps the messages of a
// channel in order. The results are copies; the queued entries stay until they are taken, failed
// or drained.
std::vector<OutboxEntry> collect_due_outbox_entries(Outbox& outbox, SteadyTime now) {
    std::vector<OutboxEntry> out;
    std::set<m::Snowflake> seen;
    for (auto& entry : outbox.queue) {
        // The channel is marked as seen before the entry is tested, so a first entry that is in
        // flight or still waiting holds back the later ones. If it is due in 5 seconds and the
        // second is due now, neither goes out.
        if (!seen.insert(entry.channel_id).second) continue;
        if (entry.in_flight || entry.due_at > now) continue;
        // Set before the copy, so the copy carries the flag too and the next call doesn't hand out
        // the same entry again.
        entry.in_flight = true;
        out.push_back(entry);
    }
    return out;
}

// Looks at the same first entry per channel as collect_due_outbox_entries, since a later one can't
// be sent earlier anyway. Empty when the queue is empty or every first entry is in flight with no
// settle time.
std::optional<SteadyTime> next_outbox_wake(const Outbox& outbox) {
    std::optional<SteadyTime> best;
    std::set<m::Snowflake> seen;
    for (const auto& entry : outbox.queue) {
        if (!seen.insert(entry.channel_id).second) continue;
        const auto at = entry.in_flight ? entry.settle_by : std::optional<SteadyTime>(entry.due_at);
        if (at && (!best || *at < *best)) best = at;
    }
    return best;
}

// The entry stays in flight while it waits, so its channel remains blocked. False means the nonce
// is not queued or not in flight, and nothing was changed.
bool await_outbox_echo(Outbox& outbox, const std::string& nonce, SteadyTime settle_by, std::string reply_error) {
    auto it =
        std::find_if(outbox.queue.begin(), outbox.queue.end(), [&](const OutboxEntry& e) { return e.nonce == nonce; });
    if (it == outbox.queue.end() || !it->in_flight) return false;
    it->settle_by = settle_by;
    it->reply_error = std::move(reply_error);
    return true;
}

std::vector<OutboxEntry> collect_unsettled_outbox_entries(Outbox& outbox, SteadyTime now) {
    std::vector<OutboxEntry> out;
    for (auto& entry : outbox.queue) {
        if (!entry.in_flight || !entry.settle_by || *entry.settle_by > now) continue;
        // Clearing the time reports each wait once. The entry is still in flight, so it isn't sent
        // again until schedule_outbox_retry releases it.
        entry.settle_by.reset();
        out.push_back(entry);
    }
    return out;
}

// Moves the waits forward to now and leaves those that ended earlier, so the next
// collect_unsettled_outbox_entries returns the ones in flight without further delay.
void expire_outbox_echo_waits(Outbox& outbox, SteadyTime now) {
    for (auto& entry : outbox.queue)
        if (entry.settle_by) entry.settle_by = std::min(*entry.settle_by, now);
}

// Half of the delay is fixed and the other half is scaled by unit. A base of 1 s, a maximum of 60
// s and 3 attempts give 8 s, so the result lies between 4 s and 8 s, and is 6 s for a unit of 0.5.
Duration backoff_delay(Duration base, Duration max, std::uint32_t attempts, double unit) {
    // Doubled exactly, stopping once past the maximum so nothing overflows.
    Duration delay = base;
    // The cap of 20 also ends the loop early for a base of zero, which doubling never brings
    // nearer to the maximum.
    for (std::uint32_t i = 0, n = std::min<std::uint32_t>(attempts, 20); i < n && delay < max; ++i) delay *= 2;
    delay = std::min(delay, max);
    const Duration half = delay / 2;
    const double r = std::clamp(unit, 0.0, 1.0);
    // Subtracting half instead of using it twice keeps the odd tick: a delay of 7 splits into 3
    // and 4, so a unit of 1 gives the full 7.
    return half + Duration(static_cast<Duration::rep>(std::llround(static_cast<double>((delay - half).count()) * r)));
}

bool schedule_outbox_retry(Outbox& outbox, const std::string& nonce, SteadyTime now,
                           std::optional<Duration> retry_after, base::Random& random) {
    auto it =
        std::find_if(outbox.queue.begin(), outbox.queue.end(), [&](const OutboxEntry& e) { return e.nonce == nonce; });
    if (it == outbox.queue.end()) return false;
    // Uses the count from before the increment, so the first retry starts from the base delay.
    Duration wait = backoff_delay(outbox.retry_base, outbox.retry_max, it->attempts, random.unit());
    // Stops at the largest value, as wrapping to 0 would bring the delay back to the base.
    if (it->attempts != std::numeric_limits<std::uint32_t>::max()) ++it->attempts;
    // The server's wait is a lower bound: with a backoff of 6 s, a request for 10 s gives 10 s and
    // one for 2 s leaves 6 s.
    if (retry_after && *retry_after > wait) wait = *retry_after;
    // The server's wait is kept however long; only a wait past the clock's range is
    // bounded, at the clock's end.
    const auto room = SteadyTime::max() - now;
    const auto step = std::chrono::duration_cast<SteadyTime::duration>(wait);
    // Compared with the room left before adding, because now + step could overflow.
    it->due_at = step >= room ? SteadyTime::max() : now + step;
    // Kept apart from due_at so that outbox_reconnected can cut the backoff short but not the
    // server's wait. The reset drops a wait left from an earlier attempt.
    it->server_wait_ends.reset();
    if (retry_after) {
        const auto asked = std::chrono::duration_cast<SteadyTime::duration>(*retry_after);
        it->server_wait_ends = asked >= room ? SteadyTime::max() : now + asked;
    }
    it->in_flight = false;
    return true;
}

// Drops the rest of the backoff once the connection is back. An entry due in 30 s whose server
// wait ends in 10 s becomes due in 10 s, and one without a server wait is due now.
void outbox_reconnected(Outbox& outbox, SteadyTime now) {
    for (auto& entry : outbox.queue) {
        if (entry.in_flight) continue;
        const SteadyTime earliest = std::max(now, entry.server_wait_ends.value_or(now));
        // The minimum means an entry is never put off by reconnecting.
        entry.due_at = std::min(entry.due_at, earliest);
    }
}

// Searches the waiting entries first, then the failed ones, and hands over ownership. Taking the
// first entry of a channel lets the next one move up.
std::optional<OutboxEntry> take_outbox_entry(Outbox& outbox, const std::string& nonce) {
    for (auto* list : {&outbox.queue, &outbox.failed}) {
        auto it = std::find_if(list->begin(), list->end(), [&](const OutboxEntry& e) { return e.nonce == nonce; });
        if (it == list->end()) continue;
        OutboxEntry entry = std::move(*it);
        list->erase(it);
        return entry;
    }
    return std::nullopt;
}

// Returns the new count, which is at least 1 for a queued entry, so 0 means the nonce was not
// found. The count stops at its maximum instead of wrapping to 0.
std::uint32_t note_failed_outbox_lookup(Outbox& outbox, const std::string& nonce) {
    auto it =
        std::find_if(outbox.queue.begin(), outbox.queue.end(), [&](const OutboxEntry& e) { return e.nonce == nonce; });
    if (it == outbox.queue.end()) return 0;
    if (it->failed_lookups != std::numeric_limits<std::uint32_t>::max()) ++it->failed_lookups;
    return it->failed_lookups;
}

// Moves the entry from the queue to the failed list and returns a copy. Only the queue is
// searched, so a second call for the same nonce returns nothing.
std::optional<OutboxEntry> fail_outbox_entry(Outbox& outbox, const std::string& nonce) {
    auto it =
        std::find_if(outbox.queue.begin(), outbox.queue.end(), [&](const OutboxEntry& e) { return e.nonce == nonce; });
    if (it == outbox.queue.end()) return std::nullopt;
    OutboxEntry entry = std::move(*it);
    outbox.queue.erase(it);
    entry.in_flight = false;
    entry.failed_lookups = 0;  // a send again starts over
    // Room is made before the push, at the cost of the oldest failed entry.
    if (outbox.failed.size() >= Outbox::failed_limit) outbox.failed.pop_front();
    outbox.failed.push_back(entry);
    return entry;
}

// Empties both lists but returns only the queued entries; the failed ones are discarded.
std::deque<OutboxEntry> drain_outbox(Outbox& outbox) {
    outbox.failed.clear();
    return std::exchange(outbox.queue, {});
}

std::optional<Duration> retry_after_of(const m::ClientError& error) {
    const auto* api = error.api();
    if (!api) return std::nullopt;
    std::uint64_t ms = 0;
    if (const auto* r = api->get_if<m::ApiError::RateLimited>())
        ms = r->retry_after_ms;
    else if (const auto* r = api->get_if<m::ApiError::UploadBudget>())
        ms = r->retry_after_ms;
    else if (const auto* r = api->get_if<m::ApiError::UploadsBusy>())
        ms = r->retry_after_ms;
    else
        return std::nullopt;
    // Beyond what the clock's durations hold, the wait is as long as they go.
    constexpr auto limit = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
    // Checked before the cast and the conversion to Duration, either of which could overflow. The
    // division above takes one tick of Duration as a nanosecond.
    if (ms > limit) return Duration::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Network errors and timeouts are worth another try, API errors depend on their type, and
// everything else is final.
bool is_retryable_failure(const m::ClientError& error) {
    switch (error.kind()) {
        case m::ClientErrorKind::Network:
        case m::ClientErrorKind::Timeout: return true;
        case m::ClientErrorKind::Api: break;
        default: return false;
    }
    // Only the Api kind leaves the switch, and the dereference relies on such an error carrying an
    // API error.
    const m::ApiError& api = *error.api();
    if (api.is<m::ApiError::RateLimited>() || api.is<m::ApiError::UploadsBusy>() || api.is<m::ApiError::Internal>())
        return true;
    // Unknown errors are judged by code: 40850 and 50000 are retried, while 40900 and 50304 are
    // not.
    if (const auto* unknown = api.get_if<m::ApiError::Unknown>()) {
        if (unknown->code >= 40800 && unknown->code <= 40899) return true;
        if (unknown->code >= 50000 && unknown->code != 50304) return true;
    }
    return false;
}

// The nonce is the entry's own, so every attempt sends the same one. Without a reply, both reply
// fields keep their defaults.
std::string create_message_body(const OutboxEntry& e) {
    m::CreateMessageRequest body;
    body.content = e.content;
    body.nonce = e.nonce;
    body.attachment_ids = e.attachment_ids;
    if (e.reply_to) {
        body.reply_to = e.reply_to->message_id;
        body.mention_replied = e.reply_to->mention;
    }
    body.plain = e.plain;
    body.poll = e.poll;
    body.gif = e.gif;
    return json::to_text(body);
}

// Gives local checks the form of an API validation error with a single field, so callers handle
// both in the same way.
m::ClientError field_error(std::string field, std::string message) {
    return m::ClientError::from_api(
        m::ApiError(m::ApiError::Validation{{m::FieldError{std::move(field), std::move(message)}}}));
}

namespace {

bool has_control(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto unit = base::decode_utf8_at(text, i);
        // Undecodable bytes are treated as the replacement character, which is not a control
        // character, so they pass this check.
        const char32_t c = unit.valid ? unit.scalar : 0xFFFD;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
        // A step of at least one byte guarantees that the loop ends.
        i += unit.length == 0 ? 1 : unit.length;
    }
    return false;
}

// Length and control characters are checked on the trimmed text, counted in scalars with max
// included. The caller's text is not changed, so outer whitespace remains in it.
[[nodiscard]] std::expected<void, m::ClientError> trimmed_text(std::string_view field, std::string_view text,
                                                               std::size_t max) {
    const auto t = base::trim_whitespace(text);
    const auto n = base::count_scalars(t);
    if (n < 1 || n > max)
        return std::unexpected(field_error(std::string(field), fmt::format("must be {} to {} characters", 1, max)));
    if (has_control(t)) return std::unexpected(field_error(std::string(field), "control characters"));
    return {};
}

}  // namespace

// Stops at the first failure, so only one field is reported at a time.
[[nodiscard]] std::expected<void, m::ClientError> validate_poll_draft(const m::CreatePoll& poll) {
    if (auto q = trimmed_text("poll.question", poll.question, 300); !q) return q;
    if (poll.answers.size() < 2 || poll.answers.size() > 10)
        return std::unexpected(field_error("poll.answers", fmt::format("must have {} to {} answers", 2, 10)));
    if (poll.duration_hours < 1 || poll.duration_hours > 168)
        return std::unexpected(field_error("poll.durationHours", fmt::format("must be {} to {} hours", 1, 168)));
    for (std::size_t i = 0; i < poll.answers.size(); ++i) {
        const auto& a = poll.answers[i];
        // The index in the field name starts at 0: "poll.answers[2].text" is the third answer.
        if (auto t = trimmed_text(fmt::format("poll.answers[{}].text", i), a.text, 55); !t) return t;
        if (a.emoji) {
            const auto e = base::trim_whitespace(*a.emoji);
            // A blank emoji passes like a missing one. One visible emoji can consist of several
            // scalars, so the limit is above 1.
            if (!e.empty() && base::count_scalars(e) > 16)
                return std::unexpected(
                    field_error(fmt::format("poll.answers[{}].emoji", i), "not a single Unicode emoji"));
        }
    }
    return {};
}

// Changes the draft: attachment ids end up sorted and without duplicates, even when a later check
// fails.
[[nodiscard]] std::expected<void, m::ClientError> check_draft(MessageDraft& draft) {
    auto& ids = draft.attachment_ids;
    if (ids.size() >= 2) {
        // std::unique removes only neighbouring duplicates, so the sort has to come first: 7, 3, 7
        // becomes 3, 7.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    // Counted after duplicates are gone, so 11 ids with one repeated still pass.
    if (ids.size() > 10) return std::unexpected(field_error("attachmentIds", "too many attachments"));
    if (draft.poll) {
        if (!ids.empty()) return std::unexpected(field_error("attachmentIds", "a poll message has no attachments"));
        if (auto p = validate_poll_draft(*draft.poll); !p) return p;
    }
    if (draft.gif) {
        // Together with the poll check above, this leaves at most one of attachments, poll and GIF
        // in a draft.
        if (!ids.empty() || draft.poll)
            return std::unexpected(field_error("gif", "a GIF message has no attachments or poll"));
        if (!m::server_core::is_gif_id(draft.gif->id)) return std::unexpected(field_error("gif", "not a GIF"));
    }
    // The number of parts besides the text: 3 attachments give 3, a poll or a GIF gives 1.
    const std::size_t others = ids.size() + (draft.poll ? 1 : 0) + (draft.gif ? 1 : 0);
    if (auto c = m::server_core::validate_message_content(draft.content, others); !c)
        return std::unexpected(m::ClientError::from_api(std::move(c.error())));
    return {};
}

}  // namespace oru::client_core

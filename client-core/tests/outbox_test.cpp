// The outbox's rules and the draft checks.

#include <gtest/gtest.h>

#include "oru/base/random.hpp"
#include "oru/client_core/gateway/connection.hpp"
#include "oru/client_core/outbox.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using m::Snowflake;
using namespace std::chrono_literals;

namespace {

// Only nonce, channel and due time are set. The default due time is the clock's zero point, so at
// a test time such as 100 s an entry made without one is long due.
cc::OutboxEntry entry(std::string nonce, std::uint64_t channel, cc::SteadyTime due = {}) {
    cc::OutboxEntry e;
    e.nonce = std::move(nonce);
    e.channel_id = Snowflake{channel};
    e.due_at = due;
    return e;
}

// Works only on a validation error with at least one entry: the kind is not checked, and at(0)
// throws on an empty list. Callers first make sure that the check failed.
std::string field_of(const m::ClientError& e) { return e.api()->get_if<m::ApiError::Validation>()->errors.at(0).field; }
std::string message_of(const m::ClientError& e) {
    return e.api()->get_if<m::ApiError::Validation>()->errors.at(0).message;
}

// An error known only by its number, for the rules that judge a failure by its code. The text "x"
// is filler.
m::ClientError unknown(std::uint32_t code) {
    return m::ClientError::from_api(m::ApiError(m::ApiError::Unknown{code, "x"}));
}

}  // namespace

TEST(Outbox, OneMessagePerChannelInQueueOrder) {
    cc::Outbox box(1s, 30s);
    const cc::SteadyTime now{std::chrono::seconds(100)};
    box.queue = {entry("a1", 1), entry("b1", 2), entry("a2", 1), entry("c1", 3, now + 5s)};
    // Collecting also marks what it returns as in flight, so the second call at the same time
    // finds nothing. a2 is due as well, but a1 stands before it in channel 1.
    auto due = collect_due_outbox_entries(box, now);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].nonce, "a1");
    EXPECT_EQ(due[1].nonce, "b1");
    EXPECT_TRUE(collect_due_outbox_entries(box, now).empty());  // heads in flight, c1 not due
    // Entries in flight, and a2 behind one of them, do not count although their due times are long
    // past. That leaves c1 to set the wake-up.
    EXPECT_EQ(next_outbox_wake(box), now + 5s);

    oru::base::SeededRandom random(7);
    ASSERT_TRUE(schedule_outbox_retry(box, "a1", now, std::nullopt, random));
    // With no earlier attempts the delay lies between half the 1 s base and all of it. The random
    // share makes the exact value open, so only the range is checked.
    EXPECT_GE(box.queue[0].due_at, now + 500ms);
    EXPECT_LE(box.queue[0].due_at, now + 1s);
    EXPECT_EQ(box.queue[0].attempts, 1u);
    // At 200 ms a1 still has at least 300 ms to wait, b1 is in flight and c1 is not due. A retry
    // keeps its place in the queue, so later messages cannot overtake it.
    EXPECT_TRUE(collect_due_outbox_entries(box, now + 200ms).empty());  // a2 waits behind a1
    ASSERT_TRUE(schedule_outbox_retry(box, "b1", now, std::chrono::milliseconds(5000), random));
    // The first back-off is at most 1 s, so the server's 5 s is the longer wait and decides.
    EXPECT_GE(box.queue[1].due_at, now + 5s);

    ASSERT_TRUE(fail_outbox_entry(box, "a1"));
    // Failing a1 takes it out of the queue, which makes a2 the head of channel 1. At 2 s b1 and c1
    // still wait until at least 5 s, so a2 comes first.
    EXPECT_EQ(collect_due_outbox_entries(box, now + 2s).front().nonce, "a2");
    EXPECT_TRUE(take_outbox_entry(box, "a1"));  // an echo finds a failed entry too
    EXPECT_FALSE(take_outbox_entry(box, "a1"));
}

TEST(Outbox, FailedListKeepsTheNewestHundred) {
    cc::Outbox box(1s, 30s);
    for (int i = 0; i < 101; ++i) box.queue.push_back(entry(std::to_string(i), 1));
    // The failures run from "0" to "100", one more than the list holds, so the oldest, "0", is
    // dropped and "1" becomes the front.
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(fail_outbox_entry(box, std::to_string(i)));
    EXPECT_EQ(box.failed.size(), 100u);
    EXPECT_EQ(box.failed.front().nonce, "1");
}

TEST(Outbox, BackoffGrowsToItsMaximum) {
    // The last argument picks the point in the range: 0.0 gives half the ceiling, 1.0 all of it.
    // The ceiling is the base doubled per attempt and capped, so 3 attempts give 1 s × 8 = 8 s,
    // and 1000 attempts must reach the cap without overflowing.
    EXPECT_EQ(cc::backoff_delay(1s, 30s, 0, 0.0), 500ms);
    EXPECT_EQ(cc::backoff_delay(1s, 30s, 0, 1.0), 1s);
    EXPECT_EQ(cc::backoff_delay(1s, 30s, 3, 1.0), 8s);
    EXPECT_EQ(cc::backoff_delay(1s, 30s, 1000, 1.0), 30s);
}

TEST(Outbox, BackoffRangesPerAttempt) {
    // {attempts, low, high} for base 1 s / max 30 s and for base 0.5 s / max 30 s.
    struct Case {
        std::uint32_t attempts;
        // Suffix 1 is for the 1 s base, 05 for the 0.5 s base. At 5 attempts the first doubles to
        // 32 s and is capped at 30 s, giving 15 to 30 s, while the second reaches 16 s, giving 8
        // to 16 s.
        cc::Duration low1, high1, low05, high05;
    } cases[] = {
        {0, 500ms, 1s, 250ms, 500ms}, {1, 1s, 2s, 500ms, 1s},   {2, 2s, 4s, 1s, 2s},
        {3, 4s, 8s, 2s, 4s},          {4, 8s, 16s, 4s, 8s},     {5, 15s, 30s, 8s, 16s},
        {6, 15s, 30s, 15s, 30s},      {20, 15s, 30s, 15s, 30s}, {UINT32_MAX, 15s, 30s, 15s, 30s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cc::backoff_delay(1s, 30s, c.attempts, 0.0), c.low1) << c.attempts;
        EXPECT_EQ(cc::backoff_delay(1s, 30s, c.attempts, 1.0), c.high1) << c.attempts;
        EXPECT_EQ(cc::backoff_delay(500ms, 30s, c.attempts, 0.0), c.low05) << c.attempts;
        EXPECT_EQ(cc::backoff_delay(500ms, 30s, c.attempts, 1.0), c.high05) << c.attempts;
        // A middle fraction must fall strictly inside the range, so the delay really spreads and
        // does not jump between its two ends.
        const auto mid = cc::backoff_delay(1s, 30s, c.attempts, 0.5);
        EXPECT_GT(mid, c.low1);
        EXPECT_LT(mid, c.high1);
    }
    // The gateway's reconnect delays are the same computation, and count their attempts.
    cc::gateway::Backoff b{500ms, 30s, UINT32_MAX - 1};
    // The lambdas stand in for the random source and pin the fraction, which makes the two ends of
    // the range exact.
    EXPECT_EQ(b.next([] { return 1.0; }), 30s);
    EXPECT_EQ(b.next([] { return 0.0; }), 15s);
    // Two calls from one below the maximum leave the count at the maximum. Wrapping to 0 would
    // bring the delays back down to the shortest ones.
    EXPECT_EQ(b.attempts, UINT32_MAX);
}

TEST(Outbox, ServerWaitIsNeverShortened) {
    auto api = [](m::ApiError e) { return m::ClientError::from_api(std::move(e)); };
    struct Case {
        m::ClientError error;
        // No value means that the error names no wait, which differs from a wait of 0 ms. A
        // millisecond count too large for the duration type becomes its maximum.
        std::optional<cc::Duration> want;
    } cases[] = {
        {api(m::ApiError(m::ApiError::RateLimited{45000})), 45s},
        {api(m::ApiError(m::ApiError::UploadBudget{1500})), 1500ms},
        {api(m::ApiError(m::ApiError::UploadsBusy{0})), 0ms},
        {api(m::ApiError(m::ApiError::RateLimited{UINT64_MAX})), cc::Duration::max()},
        {api(m::ApiError(m::ApiError::Internal{})), std::nullopt},
        {unknown(42900), std::nullopt},
        {m::ClientError::timeout(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cc::retry_after_of(c.error), c.want) << m::debug_string(c.error);

    const cc::SteadyTime now{std::chrono::seconds(100)};
    oru::base::SeededRandom random(3);
    cc::Outbox box(1s, 30s);
    box.queue = {entry("a", 1), entry("b", 2), entry("c", 3)};
    // Above the 30 s maximum, and far above it: the server's wait holds as given.
    ASSERT_TRUE(schedule_outbox_retry(box, "a", now, cc::retry_after_of(cases[0].error), random));
    // The back-off here is at most 1 s, so the server's wait wins. It is taken exactly, with
    // neither the 30 s cap nor a random share applied.
    EXPECT_EQ(box.queue[0].due_at, now + 45s);
    ASSERT_TRUE(schedule_outbox_retry(box, "b", now, std::chrono::hours(48), random));
    EXPECT_EQ(box.queue[1].due_at, now + std::chrono::hours(48));
    // A wait past the clock's range ends at the clock's end, not in the past.
    ASSERT_TRUE(schedule_outbox_retry(box, "c", now, cc::Duration::max(), random));
    EXPECT_EQ(box.queue[2].due_at, cc::SteadyTime::max());
    // A nonce that is not in the queue is reported as false.
    EXPECT_FALSE(schedule_outbox_retry(box, "gone", now, 1s, random));
}

// Coming back online ends the client's own back-off at once, but a wait the server
// asked for holds: a session that keeps coming up must not post a rate-limited message
// again before the server said it may.
TEST(Outbox, AReconnectKeepsTheServersWait) {
    const cc::SteadyTime now{std::chrono::seconds(100)};
    oru::base::SeededRandom random(5);
    cc::Outbox box(1s, 30s);
    box.queue = {entry("limited", 1), entry("backing-off", 2), entry("short-server-wait", 3),
                 entry("in-flight", 4, now + 7s), entry("fresh", 5, now)};
    box.queue[1].attempts = 6;  // 15 to 30 s
    // The same 15 to 30 s back-off, but this entry also gets a server wait of 2 s, so its due time
    // comes from the back-off and not from the server.
    box.queue[2].attempts = 6;
    box.queue[3].in_flight = true;
    ASSERT_TRUE(schedule_outbox_retry(box, "limited", now, 45s, random));
    ASSERT_TRUE(schedule_outbox_retry(box, "backing-off", now, std::nullopt, random));
    ASSERT_TRUE(schedule_outbox_retry(box, "short-server-wait", now, 2s, random));
    ASSERT_GE(box.queue[2].due_at, now + 15s);  // the back-off outlasts the server's wait

    const auto up = now + 5s;
    // At 5 s the 45 s server wait still runs and holds. The 2 s one is over, so what remains of
    // that entry's back-off is dropped and it becomes due now.
    cc::outbox_reconnected(box, up);
    EXPECT_EQ(box.queue[0].due_at, now + 45s);
    EXPECT_EQ(box.queue[1].due_at, up);
    EXPECT_EQ(box.queue[2].due_at, up);
    // An entry in flight is left alone, and the one below, already due, is not pushed back to the
    // reconnect time.
    EXPECT_EQ(box.queue[3].due_at, now + 7s);
    EXPECT_EQ(box.queue[4].due_at, now);
    // Once a later failure asked for no wait, the next reconnect makes it due at once.
    box.queue[0].in_flight = true;
    // This failure replaces the old 45 s wait with a back-off of 1 to 2 s, the range after one
    // attempt. No server wait is left to hold the entry at the reconnect.
    ASSERT_TRUE(schedule_outbox_retry(box, "limited", up, std::nullopt, random));
    cc::outbox_reconnected(box, up + 1s);
    EXPECT_EQ(box.queue[0].due_at, up + 1s);
}

TEST(Outbox, RetryRule) {
    struct Case {
        m::ClientError error;
        bool retry;
    } cases[] = {
        {m::ClientError::network("reset"), true},
        {m::ClientError::timeout(), true},
        {m::ClientError::from_api(m::ApiError(m::ApiError::RateLimited{5000})), true},
        {m::ClientError::from_api(m::ApiError(m::ApiError::UploadsBusy{1})), true},
        {m::ClientError::from_api(m::ApiError(m::ApiError::Internal{})), true},
        {m::ClientError::from_api(m::ApiError(m::ApiError::UploadBudget{5000})), false},
        {m::ClientError::from_api(m::ApiError(m::ApiError::StorageFull{})), false},
        {m::ClientError::from_api(m::ApiError(m::ApiError::Forbidden{})), false},
        {unknown(40800), true},
        {unknown(40899), true},
        {unknown(40900), false},
        {unknown(50000), true},
        {unknown(59999), true},
        {unknown(50304), false},
        {m::ClientError::protocol("bad"), false},
        {m::ClientError::signed_out(), false},
    };
    // Codes without a type of their own are judged by number: 40800 and 40899 are retried, 40900
    // is not, and 50000 and 59999 are, with 50304 excepted. Carrying a wait is not enough:
    // UploadBudget has one and is still not retried.
    for (const auto& c : cases) EXPECT_EQ(cc::is_retryable_failure(c.error), c.retry) << m::debug_string(c.error);
}

TEST(Outbox, SendBody) {
    auto e = entry("01N", 5);
    e.content = "hi";
    // The whole text is compared, so key order counts too. Optional parts that are unset or false
    // leave no key behind.
    EXPECT_EQ(cc::create_message_body(e), R"({"content":"hi","nonce":"01N"})");
    e.attachment_ids = {Snowflake{3}};
    e.reply_to = cc::ReplyTo{Snowflake{9}, true};
    e.plain = true;
    e.gif = m::SendGif{"p", "abc", std::nullopt};
    EXPECT_EQ(
        cc::create_message_body(e),
        R"({"content":"hi","nonce":"01N","attachmentIds":["3"],"replyTo":"9","mentionReplied":true,"plain":true,"gif":{"provider":"p","id":"abc"}})");
    auto p = entry("01P", 5);
    // A poll without text still sends an empty content. The false flag and the first answer's
    // missing emoji are left out of the body.
    p.poll = m::CreatePoll{"Q?", {{"a", std::nullopt}, {"b", std::string("🍕")}}, false, 24};
    EXPECT_EQ(
        cc::create_message_body(p),
        R"({"content":"","nonce":"01P","poll":{"question":"Q?","answers":[{"text":"a"},{"text":"b","emoji":"🍕"}],"durationHours":24}})");
}

TEST(Drafts, ChecksInOrder) {
    // Question and answer texts are valid here, so only the number of answers or the hours can be
    // at fault.
    auto poll = [](std::size_t answers, std::uint32_t hours) {
        m::CreatePoll p{"Lunch?", {}, false, hours};
        for (std::size_t i = 0; i < answers; ++i) p.answers.push_back({"x", std::nullopt});
        return p;
    };
    auto ids = [](std::initializer_list<std::uint64_t> list) {
        std::vector<Snowflake> out;
        for (auto v : list) out.push_back(Snowflake{v});
        return out;
    };
    struct Case {
        // Filled by position: content, attachment ids, three fields left empty or false, then the
        // poll and the GIF.
        cc::MessageDraft draft;
        const char* field;  // nullptr: passes
        // Null beside a named field means that the message is not compared.
        const char* message;
    } cases[] = {
        {{"hello", {}, {}, false, false, {}, {}}, nullptr, nullptr},
        {{"", ids({1}), {}, false, false, {}, {}}, nullptr, nullptr},
        {{"", {}, {}, false, false, {}, {}}, "content", nullptr},
        {{"", ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), {}, false, false, {}, {}},
         "attachmentIds",
         "too many attachments"},
        {{"x", ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}), {}, false, false, {}, {}}, nullptr, nullptr},
        {{"", ids({1}), {}, false, false, poll(1, 24), {}}, "attachmentIds", "a poll message has no attachments"},
        {{"", {}, {}, false, false, poll(2, 24), m::SendGif{"p", "a", {}}},
         "gif",
         "a GIF message has no attachments or poll"},
        {{"", {}, {}, false, false, {}, m::SendGif{"p", std::string(129, 'a'), {}}}, "gif", "not a GIF"},
        {{"", {}, {}, false, false, {}, m::SendGif{"p", "a.b", {}}}, "gif", "not a GIF"},
        {{"", {}, {}, false, false, {}, m::SendGif{"p", std::string(128, 'a'), {}}}, nullptr, nullptr},
        {{"", {}, {}, false, false, poll(1, 24), {}}, "poll.answers", "must have 2 to 10 answers"},
        {{"", {}, {}, false, false, poll(11, 24), {}}, "poll.answers", "must have 2 to 10 answers"},
        {{"", {}, {}, false, false, poll(2, 0), {}}, "poll.durationHours", "must be 1 to 168 hours"},
        {{"", {}, {}, false, false, poll(2, 169), {}}, "poll.durationHours", "must be 1 to 168 hours"},
    };
    for (auto& c : cases) {
        // The order shows where a draft breaks two rules: a one-answer poll with an attachment is
        // refused for the attachment. Duplicates go before counting, so eleven ids with 10 named
        // twice count as ten and pass.
        auto result = cc::check_draft(c.draft);
        if (!c.field) {
            EXPECT_TRUE(result) << c.draft.content;
            continue;
        }
        // Must stop the test here, since the lines below read the error, which a passing draft
        // does not have.
        ASSERT_FALSE(result) << c.field;
        EXPECT_EQ(field_of(result.error()), c.field);
        if (c.message) {
            EXPECT_EQ(message_of(result.error()), c.message);
        }
    }
    cc::MessageDraft sorted{"x", ids({5, 3, 5}), {}, false, false, {}, {}};
    ASSERT_TRUE(cc::check_draft(sorted));
    // The check changes the draft it is given: the ids come back sorted and without duplicates, so
    // callers must pass one that may be modified.
    EXPECT_EQ(sorted.attachment_ids, ids({3, 5}));
}

TEST(Drafts, PollTexts) {
    m::CreatePoll p{"   ", {{"a", {}}, {"b", {}}}, false, 24};
    // A question of spaces alone counts as empty.
    EXPECT_EQ(message_of(cc::validate_poll_draft(p).error()), "must be 1 to 300 characters");
    p.question = "Q";
    p.answers[1].text = std::string(56, 'x');
    // The field path carries the answer's index, counted from zero. Each fault is put right before
    // the next is set, so one rule at a time is tested.
    EXPECT_EQ(field_of(cc::validate_poll_draft(p).error()), "poll.answers[1].text");
    p.answers[1].text = "b";
    p.answers[0].emoji = "   ";
    // An emoji of spaces alone counts as none and does not fail the poll.
    EXPECT_TRUE(cc::validate_poll_draft(p));
    p.answers[0].emoji = std::string(17, 'x');
    EXPECT_EQ(message_of(cc::validate_poll_draft(p).error()), "not a single Unicode emoji");
    p.answers[0].emoji.reset();
    // The tab stands between letters, so trimming the ends cannot remove it.
    p.question = "a\tb";
    EXPECT_EQ(message_of(cc::validate_poll_draft(p).error()), "control characters");
}

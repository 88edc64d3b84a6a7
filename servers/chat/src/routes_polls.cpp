// Polls of messages (votes, ending a poll, the voters of an answer) and clicks on
// message components.

#include "gateway.hpp"
#include "store.hpp"

#include "oru/codec/account/user.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/message/requests.hpp"

#include "oru/base/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace oru::chat {

using model::Permission;
using model::Snowflake;

namespace {

struct VoteBody {
    std::vector<std::uint8_t> answer_ids;
};

// Collects the ids in a set, so duplicates collapse and the result comes out ascending: [3,1,3]
// gives {1,3}. An empty list is valid and gives an empty vector, which the vote route turns into a
// withdrawn vote. Bad input leaves as a thrown ReplyError, so the caller needs no check of its
// own.
std::vector<std::uint8_t> read_vote(const Request& req) {
    auto v = json::Value::parse(req.body);
    const json::Value* ids = v && v->is_object() ? v->find("answerIds") : nullptr;
    if (!ids || !ids->is_array()) throw ReplyError{bad_request("answerIds", "a list of answer ids")};
    std::set<std::uint8_t> out;
    for (const auto& e : ids->as_array()) {
        // The upper bound has to be tested before the cast below: 256 narrowed to eight bits would
        // become 0 and could pass for a real answer.
        if (e.kind() != json::Value::Kind::u64 || e.as_u64() > 255)
            throw ReplyError{bad_request("answerIds", "a list of answer ids")};
        out.insert(static_cast<std::uint8_t>(e.as_u64()));
    }
    return {out.begin(), out.end()};
}

// A message that has no poll gets the same "not found" as a missing message, so callers may
// dereference poll without testing it.
model::Message require_poll_message(App& app, Snowflake channel, Snowflake id) {
    auto m = load_message(app, channel, id);
    if (!m || !m->poll) throw ReplyError{not_found()};
    return std::move(*m);
}

// Both conditions count, and the end is exclusive: at now == expires_at the poll no longer takes
// votes. Running out of time writes nothing to the row, so the stored closed flag can still be
// false on a poll that is over.
bool poll_open(App& app, const model::Poll& poll) { return !poll.closed && app.now_ms() < poll.expires_at; }

}  // namespace

// Rebuilds results and total_voters from the poll_votes rows, with one result per answer in the
// poll's own order, zero counts included. Each result also says whether the viewer picked that
// answer, so a message filled for one user must not be sent to another. Clearing first lets it run
// again on the same message without doubling the results.
void fill_poll(App& app, model::Message& message, Snowflake viewer) {
    if (!message.poll) return;
    auto& poll = *message.poll;
    poll.results.clear();
    for (const auto& a : poll.answers) {
        // An aggregate without GROUP BY gives exactly one row even when nobody voted, so step()
        // needs no test. max(user_id = ?3) is 1 when one of the rows is the viewer's; over no rows
        // it is NULL, which coalesce turns into 0.
        auto st = app.db->prepare(
            "SELECT count(*), coalesce(max(user_id = ?3), 0) FROM poll_votes WHERE message_id = ?1 AND answer_id = ?2");
        st.bind(1, message.id.value).bind(2, static_cast<std::int64_t>(a.id)).bind(3, viewer.value);
        st.step();
        poll.results.push_back(model::PollResult{a.id, static_cast<std::uint32_t>(st.i64(0)), st.i64(1) != 0});
    }
    // Voters need their own query because a multiselect vote has one row per answer: a user who
    // picks two answers adds 2 to the result counts but 1 here.
    auto voters = app.db->prepare("SELECT count(DISTINCT user_id) FROM poll_votes WHERE message_id = ?1");
    voters.bind(1, message.id.value);
    voters.step();
    poll.total_voters = static_cast<std::uint32_t>(voters.i64(0));
    // Marks an expired poll closed in this copy alone; the stored row is not touched.
    if (!poll.closed && app.now_ms() >= poll.expires_at) poll.closed = true;
}

// The first two routes meet in app.interactions: a click leaves an entry there under a new
// interaction id and its request stays open, and the bot's callback looks that id up and settles
// it. The poll routes share the poll_votes table and fill_poll, which counts from it on each call.
void add_poll_routes(Router& r) {
    // A click goes to the bot that wrote the message, as "interactionCreate", and
    // waits a moment for the bot's answer: the message updated, a message for the
    // clicking user alone, or "deferred" (the bot will edit its message later). A bot
    // that does not answer in time fails the click.
    r.add("POST", "/v1/channels/{}/messages/{}/interactions", [](RouteCtx& c) {
        auto access = channel_access(c.app, c.id(0), c.user_id);
        require(access, Permission::READ_MESSAGE_HISTORY);
        auto message = load_message(c.app, access.channel_id, c.id(1));
        if (!message) return not_found();
        auto body = parse_body<model::ComponentInteractionRequest>(c.req);
        // Only an enabled button matches; a disabled one, or a component of another type, counts
        // as unknown. The rows come from the stored message, so a button taken away by an edit can
        // no longer be clicked.
        bool known = false;
        for (const auto& row : message->components)
            for (const auto& component : row.components)
                if (const auto* b = std::get_if<model::Button>(&component);
                    b && b->custom_id == body.custom_id && !b->disabled)
                    known = true;
        if (!known) return bad_request("customId", "not a component of this message");
        // The event below is addressed to the message's author, so a click is refused when that
        // account is gone or is not a bot.
        auto author = load_user(c.app, message->author_id);
        if (!author || !author->bot) return bad_request("customId", "the message has no bot behind it");
        model::Interaction interaction;
        interaction.id = c.app.next_id();
        // Outside a guild the id is sent as 0.
        interaction.guild_id = access.guild_id.value_or(Snowflake{0});
        interaction.channel_id = access.channel_id;
        interaction.custom_id = body.custom_id;
        interaction.user = require_user(c.app, c.user_id);
        interaction.message = *message;

        // An entry does not keep its PendingReply alive. A click that ended without a callback
        // leaves a dead entry behind, and each new click sweeps those out so the map does not keep
        // growing.
        std::erase_if(c.app.interactions, [](const auto& e) { return e.second.reply.expired(); });
        auto later = std::make_shared<PendingReply>(c.app.io);
        later->timer.expires_after(std::chrono::milliseconds(c.app.config.interaction_wait_ms));
        later->on_timeout = unknown_error(504, 50400, "the bot did not answer in time");
        // The entry must be in the map before the event goes out, or a quick bot could call back
        // with an id that is not known yet. It records the bot, channel and message, so the
        // callback takes them from here and not from the bot's request.
        c.app.interactions[interaction.id.value] =
            WaitingInteraction{author->id, access.channel_id, message->id, c.user_id, later};
        c.app.hub->dispatch({author->id}, "interactionCreate", json::to_text(interaction));
        Response waiting;
        // The owning reference moves into the response; while that is held, the callback can still
        // lock the entry and settle it.
        waiting.later = std::move(later);
        return waiting;
    });

    // The bot's answer to a click it was sent; only that bot may give it, once, while
    // the click still waits.
    r.add("POST", "/v1/interactions/{}/callback", [](RouteCtx& c) {
        auto found = c.app.interactions.find(c.id(0).value);
        // An id that is not waiting and a click that belongs to another bot give the same reply.
        if (found == c.app.interactions.end() || found->second.bot != c.user_id) return not_found();
        auto later = found->second.reply.lock();
        // lock() fails once the click's request is gone, and answer is set once it has been
        // settled. Either way it is too late, so the stale entry is dropped.
        if (!later || later->answer) {
            c.app.interactions.erase(found);
            return not_found();
        }
        // Copied out of the map, so the steps below do not depend on the entry staying where it
        // is.
        const WaitingInteraction waiting = found->second;
        auto parsed = json::Value::parse(c.req.body);
        const json::Value* kind = parsed && parsed->is_object() ? parsed->find("kind") : nullptr;
        // The bad_request returns from here on leave the entry in place, so the bot can send a
        // corrected answer while the click still waits.
        if (!kind || !kind->is_string()) return bad_request("kind", "updated, ephemeral or deferred");
        model::InteractionResponse response;
        response.id = c.id(0);
        const std::string_view name = kind->as_string();
        if (name == "deferred") {
            response.kind = model::InteractionResponseKind::deferred;
        } else if (name == "updated" || name == "ephemeral") {
            const json::Value* wanted = parsed->find("message");
            if (!wanted || !wanted->is_object()) return bad_request("message", "the message to show");
            // The nested object is written back to text and parsed as an ordinary edit request, so
            // its shape is checked by the same codec.
            auto edit = json::from_text<model::EditMessageRequest>(wanted->to_text());
            if (!edit) return bad_request("message", edit.error().text());
            // size() counts bytes, not characters: 2000 two-byte characters make exactly 4000 and
            // still pass.
            if (edit->content.size() > 4000 || !base::is_valid_utf8(edit->content))
                return bad_request("message", "content: too long or not UTF-8");
            model::Message shown;
            if (name == "updated") {
                // Loaded afresh, because the message may have been edited or deleted since the
                // click.
                auto stored = load_message(c.app, waiting.channel, waiting.message);
                if (!stored) return not_found();
                shown = std::move(*stored);
                shown.content = edit->content;
                // Leaving components out keeps the present ones; sending a list, even an empty
                // one, replaces them.
                if (edit->components) shown.components = *edit->components;
                shown.edited_at = c.app.now_ms();
                // Stored before with_author runs, so what that call changes reaches the event and
                // the answer but not this write.
                store_message(c.app, shown);
                with_author(c.app, shown);
                c.app.hub->dispatch(channel_audience(c.app, waiting.channel), "messageUpdate", json::to_text(shown));
                response.kind = model::InteractionResponseKind::updated;
            } else {
                // Seen by the clicking user alone, in the click's answer; never stored.
                if (edit->content.empty()) return bad_request("message", "content: empty message");
                shown.id = c.app.next_id();
                shown.channel_id = waiting.channel;
                shown.author_id = c.user_id;
                shown.content = edit->content;
                if (edit->components) shown.components = *edit->components;
                shown.ephemeral = true;
                with_author(c.app, shown);
                response.kind = model::InteractionResponseKind::ephemeral;
            }
            response.message = std::move(shown);
        } else {
            return bad_request("kind", "updated, ephemeral or deferred");
        }
        // This answers the clicking user's open request; the bot itself gets an empty reply. A
        // "deferred" answer carries no message. With the entry erased, a second callback finds
        // nothing.
        later->settle(json_reply(json::to_text(response)));
        c.app.interactions.erase(c.id(0).value);
        return no_content();
    });

    r.add("PUT", "/v1/channels/{}/messages/{}/poll/votes", [](RouteCtx& c) {
        auto access = channel_access(c.app, c.id(0), c.user_id);
        require(access, Permission::READ_MESSAGE_HISTORY);
        auto message = require_poll_message(c.app, access.channel_id, c.id(1));
        const auto& poll = *message.poll;
        if (!poll_open(c.app, poll)) return forbidden();
        auto ids = read_vote(c.req);
        // Duplicates are already gone here, so [2,2] counts as one answer and passes in a
        // single-choice poll.
        if (!poll.allow_multiselect && ids.size() > 1) return bad_request("answerIds", "this poll allows one answer");
        // All ids are checked before anything is deleted, so one unknown answer leaves the earlier
        // vote as it was.
        for (auto id : ids)
            if (std::none_of(poll.answers.begin(), poll.answers.end(), [&](const auto& a) { return a.id == id; }))
                return bad_request("answerIds", "unknown answer");
        // A vote replaces the user's whole earlier choice: with rows {1,2} and a request for
        // {2,3}, the rows end as {2,3}. An empty list stops after the delete and so withdraws the
        // vote. The transaction keeps a failed insert from losing the old vote.
        Database::Transaction tx(*c.app.db);
        c.app.db->prepare("DELETE FROM poll_votes WHERE message_id = ?1 AND user_id = ?2")
            .bind(1, message.id.value)
            .bind(2, c.user_id.value)
            .run();
        for (auto id : ids)
            c.app.db->prepare("INSERT INTO poll_votes(message_id, user_id, answer_id) VALUES(?1, ?2, ?3)")
                .bind(1, message.id.value)
                .bind(2, c.user_id.value)
                .bind(3, static_cast<std::int64_t>(id))
                .run();
        tx.commit();
        // Counted after the commit so the new vote is included. One event goes to the whole
        // audience, so viewer 0 is used in place of a particular receiver; the event names the
        // voter and the chosen ids separately.
        fill_poll(c.app, message, Snowflake{0});
        model::MessagePollVote vote{access.channel_id,     access.guild_id,           message.id, c.user_id, ids,
                                    message.poll->results, message.poll->total_voters};
        c.app.hub->dispatch(channel_audience(c.app, access.channel_id), "messagePollVote", json::to_text(vote));
        return no_content();
    });

    r.add(
        "POST", "/v1/channels/{}/messages/{}/poll/end",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            auto message = require_poll_message(c.app, access.channel_id, c.id(1));
            // The author may end their own poll; anyone else needs MANAGE_MESSAGES.
            if (message.author_id != c.user_id && !access.permissions.has(Permission::MANAGE_MESSAGES))
                return forbidden();
            // Looks at the stored flag alone, so a poll that merely ran out of time can still be
            // ended here, which writes the flag.
            if (message.poll->closed) return bad_request("poll", "the poll has ended");
            message.poll->closed = true;
            // Reactions, results and author are filled in again when a message is shown. They are
            // stripped from the stored copy so that counts or one viewer's own choices are not
            // frozen into the row.
            auto stored = message;
            stored.reactions.clear();
            stored.poll->results.clear();
            stored.author.reset();
            c.app.db->prepare("UPDATE messages SET data = ?2 WHERE id = ?1")
                .bind(1, message.id.value)
                .bind(2, json::to_text(stored))
                .run();
            if (auto u = load_user(c.app, message.author_id)) message.author = std::move(*u);
            fill_reactions(c.app, message, c.user_id);
            // Each viewer gets a separate copy, because the results mark which answers that viewer
            // chose.
            for (auto viewer : channel_audience(c.app, access.channel_id)) {
                auto seen = message;
                fill_poll(c.app, seen, viewer);
                c.app.hub->dispatch({viewer}, "messageUpdate", json::to_text(seen));
            }
            fill_poll(c.app, message, c.user_id);
            return json_reply(json::to_text(message));
        },
        true, BodyKind::none);

    r.add(
        "GET", "/v1/channels/{}/messages/{}/poll/votes/{}",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            require(access, Permission::READ_MESSAGE_HISTORY);
            auto message = require_poll_message(c.app, access.channel_id, c.id(1));
            const auto& answer = c.params.at(2);
            // At most three digits keeps stoi below from overflowing or throwing. "1000" and "-1"
            // are not found, while "999" is looked up and simply has no voters if no such answer
            // exists.
            if (answer.empty() || answer.size() > 3 || !std::all_of(answer.begin(), answer.end(), ::isdigit))
                return not_found();
            std::uint64_t limit = 25;
            if (auto l = c.req.query_param("limit"))
                limit = std::clamp<std::uint64_t>(std::strtoull(l->c_str(), nullptr, 10), 1, 100);
            std::uint64_t after = 0;
            if (auto a = c.req.query_param("after")) after = std::strtoull(a->c_str(), nullptr, 10);
            // Pages by user id: the caller passes the last id it received as after. With voters 5,
            // 8 and 12 and a limit of 2, the first page is 5 and 8, and after=8 gives 12. Votes
            // that come or go in between do not shift the pages.
            auto st = c.app.db->prepare(
                "SELECT user_id FROM poll_votes WHERE message_id = ?1 AND answer_id = ?2 AND user_id > ?3 ORDER BY "
                "user_id LIMIT ?4");
            st.bind(1, message.id.value)
                .bind(2, static_cast<std::int64_t>(std::stoi(answer)))
                .bind(3, after)
                .bind(4, limit);
            std::vector<Snowflake> ids;
            while (st.step()) ids.push_back(Snowflake{st.u64(0)});
            std::string out;
            json::Writer w(out);
            w.begin_array();
            // A voter whose account no longer loads is left out, so a page may be shorter than the
            // limit without being the last.
            for (auto id : ids)
                if (auto u = load_user(c.app, id)) json::Codec<model::User>::write(w, *u);
            w.end_array();
            return json_reply(out);
        },
        true, BodyKind::none);
}

}  // namespace oru::chat

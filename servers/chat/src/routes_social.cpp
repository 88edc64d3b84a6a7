// Direct conversations, friends and blocks.

#include "gateway.hpp"
#include "store.hpp"

#include "oru/codec/common/requests.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/model/common/requests.hpp"

#include <algorithm>

namespace oru::chat {

using model::RelationshipKind;
using model::Snowflake;

namespace {

// Counts the other people, not the caller, so the largest group has 11 members.
constexpr std::size_t max_group = 10;

// Writes one direction only: the row (user, other) is how user sees other, and a friendship needs
// a second row the other way round. A pair has at most one row per direction, so a new kind
// replaces the old one and restarts since.
void set_relationship(App& app, Snowflake user, Snowflake other, std::string_view kind) {
    app.db
        ->prepare(
            "INSERT INTO relationships(user_id, other_id, kind, since) VALUES(?1, ?2, ?3, ?4) "
            "ON CONFLICT(user_id, other_id) DO UPDATE SET kind = excluded.kind, since = excluded.since")
        .bind(1, user.value)
        .bind(2, other.value)
        .bind(3, kind)
        .bind(4, app.now_ms())
        .run();
}

// Removes one direction and leaves the other person's row alone. Deleting a row that is not there
// does nothing.
void drop_relationship(App& app, Snowflake user, Snowflake other) {
    app.db->prepare("DELETE FROM relationships WHERE user_id = ?1 AND other_id = ?2")
        .bind(1, user.value)
        .bind(2, other.value)
        .run();
}

// Reads the row back, so the event carries what is stored; call it after the write. With no row,
// nothing is sent.
void tell_add(App& app, Snowflake user, Snowflake other) {
    if (auto r = relationship(app, user, other)) app.hub->dispatch({user}, "relationshipAdd", json::to_text(*r));
}

// Tells user that their entry for other is gone. The body can be built by hand because an id is
// digits only and needs no escaping.
void tell_remove(App& app, Snowflake user, Snowflake other) {
    std::string out = "{\"userId\":\"" + std::to_string(other.value) + "\"}";
    app.hub->dispatch({user}, "relationshipRemove", out);
}

// One direction only: true when user has blocked other. Callers that care about a block either way
// ask twice, with the ids swapped.
bool blocks(App& app, Snowflake user, Snowflake other) {
    auto r = relationship(app, user, other);
    return r && r->kind == RelationshipKind::blocked;
}

// A friend request, or the acceptance of the other's request. Self and a block either way
// are the one refusal (40000), a name nobody has is not found (40400), so the page names
// each; a block the user cannot see reads as "cannot send", not as a forbidden act.
Response befriend(App& app, Snowflake me, Snowflake other) {
    if (other == me) return bad_request("username", "that is you");
    if (!load_user(app, other)) return not_found();
    if (blocks(app, other, me) || blocks(app, me, other)) return bad_request("username", "blocked");
    auto mine = relationship(app, me, other);
    // Already friends: the existing row is returned with no write and no event, so repeating the
    // request is harmless.
    if (mine && mine->kind == RelationshipKind::friend_) return json_reply(json::to_text(*mine));
    // The two rows must change together, or one side would see a friend or request that the other
    // side does not have.
    Database::Transaction tx(*app.db);
    // An incoming row means the other asked first. When A asks B, the rows are (A,B) outgoing and
    // (B,A) incoming; when B then asks A, mine is incoming and both become friend. Asking again
    // while a request is outgoing takes the else branch and only renews it.
    if (mine && mine->kind == RelationshipKind::incoming) {
        set_relationship(app, me, other, "friend");
        set_relationship(app, other, me, "friend");
    } else {
        set_relationship(app, me, other, "outgoing");
        set_relationship(app, other, me, "incoming");
    }
    tx.commit();
    // Sent after the commit, so nobody is told of a change that could still be rolled back.
    tell_add(app, me, other);
    tell_add(app, other, me);
    // Each now sees the other's presence changes; what it is now comes with the news,
    // as a guild's members learn it of someone who joins.
    app.hub->introduce_presence(me, {other});
    app.hub->introduce_presence(other, {me});
    // The dereference relies on both branches above having written this row.
    return json_reply(json::to_text(*relationship(app, me, other)));
}

}  // namespace

// Friends, requests and blocks share one table with one kind per row. A block therefore overwrites
// a friendship, and lifting the block does not bring the friendship back. The POST and the PUT
// both finish in befriend.
void add_social_routes(Router& r) {
    r.add("POST", "/v1/users/@me/relationships", [](RouteCtx& c) {
        auto body = parse_body<model::UsernameBody>(c.req);
        auto other = user_by_name(c.app, body.username);
        if (!other) return not_found();
        return befriend(c.app, c.user_id, *other);
    });

    r.add(
        "PUT", "/v1/users/@me/relationships/{}",
        [](RouteCtx& c) {
            // Accepts a waiting request and nothing else: an Accept pressed after the other
            // withdrew must fail as "no request", not send one of our own (sending goes by
            // name, through the POST). A block either way is a refusal the page can name.
            auto other = c.id(0);
            // befriend makes these checks too, but its errors name the username field; made here
            // first, they name userId, which is what this route takes.
            if (other == c.user_id) return bad_request("userId", "that is you");
            if (blocks(c.app, other, c.user_id) || blocks(c.app, c.user_id, other))
                return bad_request("userId", "blocked");
            auto mine = relationship(c.app, c.user_id, other);
            if (!mine || mine->kind != RelationshipKind::incoming) return not_found();
            return befriend(c.app, c.user_id, other);
        },
        true, BodyKind::none);

    r.add(
        "DELETE", "/v1/users/@me/relationships/{}",
        [](RouteCtx& c) {
            auto other = c.id(0);
            auto mine = relationship(c.app, c.user_id, other);
            // Serves to unfriend, to decline and to withdraw a request, since all three remove the
            // pair. A block is not removed here; it has its own route.
            if (!mine || mine->kind == RelationshipKind::blocked) return not_found();
            Database::Transaction tx(*c.app.db);
            drop_relationship(c.app, c.user_id, other);
            auto theirs = relationship(c.app, other, c.user_id);
            // If the other person has blocked the caller, that row is theirs and stays. The flag
            // is kept for after the commit, when the row can no longer show whether there was one
            // to announce.
            bool their_side = theirs && theirs->kind != RelationshipKind::blocked;
            if (their_side) drop_relationship(c.app, other, c.user_id);
            tx.commit();
            tell_remove(c.app, c.user_id, other);
            if (their_side) tell_remove(c.app, other, c.user_id);
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "PUT", "/v1/users/@me/blocks/{}",
        [](RouteCtx& c) {
            auto other = c.id(0);
            if (other == c.user_id) return bad_request("userId", "that is you");
            if (!load_user(c.app, other)) return not_found();
            Database::Transaction tx(*c.app.db);
            // Overwrites whatever the caller had with this person, whether friendship or request.
            set_relationship(c.app, c.user_id, other, "blocked");
            // The other's row goes too, unless it is itself a block, so two people can block each
            // other independently. The other is sent only a removal, the same event as when a
            // friend is dropped, and not the block.
            auto theirs = relationship(c.app, other, c.user_id);
            bool their_side = theirs && theirs->kind != RelationshipKind::blocked;
            if (their_side) drop_relationship(c.app, other, c.user_id);
            tx.commit();
            tell_add(c.app, c.user_id, other);
            if (their_side) tell_remove(c.app, other, c.user_id);
            return json_reply(json::to_text(*relationship(c.app, c.user_id, other)));
        },
        true, BodyKind::none);

    r.add(
        "DELETE", "/v1/users/@me/blocks/{}",
        [](RouteCtx& c) {
            auto other = c.id(0);
            // Requires the caller's own block, so this route cannot delete a friendship or a
            // request. A block set by the other person is not affected.
            if (!blocks(c.app, c.user_id, other)) return not_found();
            drop_relationship(c.app, c.user_id, other);
            tell_remove(c.app, c.user_id, other);
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "GET", "/v1/users/@me/dms",
        [](RouteCtx& c) {
            std::string out;
            json::Writer w(out);
            w.begin_array();
            for (const auto& dm : dms_of(c.app, c.user_id)) json::Codec<model::DmChannel>::write(w, dm);
            w.end_array();
            return json_reply(out);
        },
        true, BodyKind::none);

    r.add("POST", "/v1/users/@me/dms", [](RouteCtx& c) {
        auto body = parse_body<model::OpenDmBody>(c.req);
        std::vector<Snowflake> people = body.recipient_ids;
        // The list is cleaned before it is counted: if user 7 sends [9,7,9], what remains is [9],
        // a one-to-one conversation. The sort is needed because unique removes only neighbouring
        // duplicates.
        std::erase(people, c.user_id);
        std::sort(people.begin(), people.end());
        people.erase(std::unique(people.begin(), people.end()), people.end());
        if (people.empty() || people.size() > max_group) return bad_request("recipientIds", "1 to 10 other people");
        // Everyone is checked before anything is written, so one unknown or blocked person refuses
        // the whole request.
        for (auto p : people) {
            if (!load_user(c.app, p)) return bad_request("recipientIds", "no such user");
            if (blocks(c.app, p, c.user_id) || blocks(c.app, c.user_id, p)) return forbidden();
        }
        // A one-to-one conversation is opened once and found again afterwards.
        if (people.size() == 1 && !body.name) {
            // A NULL owner marks a one-to-one conversation. Exactly two recipients are required,
            // so once one of them has left, the old conversation no longer matches and a new one
            // is created.
            auto st = c.app.db->prepare(
                "SELECT d.id FROM dm_channels d WHERE d.owner_id IS NULL "
                "AND (SELECT count(*) FROM dm_recipients r WHERE r.channel_id = d.id) = 2 "
                "AND EXISTS (SELECT 1 FROM dm_recipients r WHERE r.channel_id = d.id AND r.user_id = ?1) "
                "AND EXISTS (SELECT 1 FROM dm_recipients r WHERE r.channel_id = d.id AND r.user_id = ?2)");
            st.bind(1, c.user_id.value).bind(2, people[0].value);
            // An existing conversation is returned as it is, with no dmCreate event.
            if (st.step()) return json_reply(json::to_text(*load_dm(c.app, Snowflake{st.u64(0)})));
        }
        auto id = c.app.next_id();
        // A name makes it a group even with one other person. Groups have the caller as owner,
        // which keeps them out of the lookup above.
        bool group = people.size() > 1 || body.name;
        Database::Transaction tx(*c.app.db);
        c.app.db->prepare("INSERT INTO dm_channels(id, owner_id, name) VALUES(?1, ?2, ?3)")
            .bind(1, id.value)
            .bind(2, group ? std::optional<std::uint64_t>(c.user_id.value) : std::nullopt)
            .bind(3, body.name)
            .run();
        // The caller was taken out for the count and the group test, and returns now that both are
        // done. From here the list serves as the recipients to insert and as the audience of the
        // event.
        people.push_back(c.user_id);
        for (auto p : people)
            c.app.db->prepare("INSERT INTO dm_recipients(channel_id, user_id) VALUES(?1, ?2)")
                .bind(1, id.value)
                .bind(2, p.value)
                .run();
        tx.commit();
        auto text = json::to_text(*load_dm(c.app, id));
        c.app.hub->dispatch(people, "dmCreate", text);
        return json_reply(text);
    });

    r.add(
        "DELETE", "/v1/users/@me/dms/{}",
        [](RouteCtx& c) {
            auto id = c.id(0);
            // Read before the delete, because it serves both to check membership and, later, to
            // know who else to tell.
            auto recipients = dm_recipient_ids(c.app, id);
            if (std::find(recipients.begin(), recipients.end(), c.user_id) == recipients.end()) return not_found();
            // Leaving removes only the caller's recipient row; the channel and the other
            // recipients stay.
            c.app.db->prepare("DELETE FROM dm_recipients WHERE channel_id = ?1 AND user_id = ?2")
                .bind(1, id.value)
                .bind(2, c.user_id.value)
                .run();
            c.app.hub->dispatch({c.user_id}, "dmDelete", json::to_text(model::DmDelete{id}));
            std::erase(recipients, c.user_id);
            // Loaded after the delete, so the remaining people get the conversation without the
            // one who left. When nobody remains, nothing is sent.
            if (auto dm = load_dm(c.app, id); dm && !recipients.empty())
                c.app.hub->dispatch(recipients, "dmUpdate", json::to_text(*dm));
            return no_content();
        },
        true, BodyKind::none);
}

}  // namespace oru::chat

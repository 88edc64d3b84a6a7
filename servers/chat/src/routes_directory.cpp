// The public guild directory (search, card, joining a public guild), join requests to
// guilds that admit by request, and a guild's linked ids.

#include "audit.hpp"
#include "extras.hpp"
#include "gateway.hpp"
#include "store.hpp"

#include "oru/base/utf8.hpp"
#include "oru/codec/account/linked_ids.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/guild/discovery.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/shell/snapshot.hpp"

#include <algorithm>
#include <charconv>

namespace oru::chat {

using model::GuildAccess;
using model::Permission;
using model::Snowflake;

namespace {

constexpr std::uint32_t directory_page = 20;
constexpr std::uint32_t max_directory_page = 50;
constexpr std::uint64_t rejection_wait_ms = 24ull * 3600 * 1000;

// Guilds with other access values stay out of the search, and their card is shown to their members
// only.
bool listed(const model::Guild& g) { return g.access == GuildAccess::public_ || g.access == GuildAccess::request; }

// Absent gives no value; anything that is not wholly a number is a 400. "20" gives 20, while "20x"
// stops early at the x, "-5" is no unsigned number, an empty text has no digits and a number
// beyond 64 bits is out of range, so all four are refused.
std::optional<std::uint64_t> number_param(const Request& req, std::string_view name) {
    auto text = req.query_param(name);
    if (!text) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc{} || end != text->data() + text->size())
        throw ReplyError{bad_request(std::string(name), "a number")};
    return n;
}

std::string lower_ascii(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which the bytes of
    // non-ASCII text give where char is signed.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// A row in join_requests is itself the pending state. Withdrawing, approving and rejecting all
// delete the row, so whatever is found here is pending and no status column is read.
std::optional<model::JoinRequest> pending_request(App& app, Snowflake guild, Snowflake user) {
    auto st = app.db->prepare("SELECT message, created_at FROM join_requests WHERE guild_id = ?1 AND user_id = ?2");
    st.bind(1, guild.value).bind(2, user.value);
    if (!st.step()) return std::nullopt;
    model::JoinRequest r;
    r.guild_id = guild;
    r.status = model::JoinRequestStatus::pending;
    if (!st.is_null(0)) r.message = st.text(0);
    r.created_at = st.u64(1);
    return r;
}

// The card depends on the viewer, through the member and requested flags, so it can't be shared
// between users. It also reads the guild's whole member list, which makes it costly for large
// guilds.
model::DiscoveryGuild card(App& app, const model::Guild& g, Snowflake viewer) {
    model::DiscoveryGuild d;
    d.id = g.id;
    d.name = g.name;
    d.icon = g.icon;
    d.banner = g.banner;
    d.description = g.description;
    d.category = g.category;
    d.locale = g.locale;
    d.access = g.access;
    auto members = guild_member_ids(app, g.id);
    d.member_count = members.size();
    // Anyone whose shown status is not "offline" counts as online, whatever the status is.
    d.online_count = static_cast<std::uint64_t>(std::count_if(
        members.begin(), members.end(), [&](Snowflake m) { return app.hub->shown_status(m) != "offline"; }));
    d.created_at = g.id.created_at_ms();
    d.member = load_member(app, g.id, viewer).has_value();
    d.requested = pending_request(app, g.id, viewer).has_value();
    return d;
}

// Reads and parses each stored guild on every call. The order by id is what the search falls back
// on when two guilds compare equal.
std::vector<model::Guild> all_guilds(App& app) {
    auto st = app.db->prepare("SELECT data FROM guilds ORDER BY id");
    std::vector<model::Guild> out;
    while (st.step()) out.push_back(parse_stored<model::Guild>(st.text(0)));
    return out;
}

// Those who decide a guild's join requests.
std::vector<Snowflake> request_deciders(App& app, Snowflake guild) {
    // Works out the permissions of each member in turn, so the cost grows with the size of the
    // guild. The permission is the same one that the list and the decisions require.
    std::vector<Snowflake> out;
    for (auto id : guild_member_ids(app, guild))
        if (guild_view(app, guild, id).base.has(Permission::KICK_MEMBERS)) out.push_back(id);
    return out;
}

std::uint32_t pending_count(App& app, Snowflake guild) {
    auto st = app.db->prepare("SELECT count(*) FROM join_requests WHERE guild_id = ?1");
    st.bind(1, guild.value);
    // A count without grouping gives exactly one row, 0 for no requests, so the result of the step
    // needs no check.
    st.step();
    return static_cast<std::uint32_t>(st.u64(0));
}

// The count is read at the moment of the call, so this must come after the row was added or
// deleted. The same event also goes out when the count falls, so receivers should take the number
// as it is and not add one.
void tell_deciders(App& app, Snowflake guild) {
    app.hub->dispatch(request_deciders(app, guild), "joinRequestCreate",
                      json::to_text(model::JoinRequestCount{guild, pending_count(app, guild)}));
}

void tell_requester(App& app, const model::Guild& g, Snowflake user, model::JoinRequestStatus status) {
    app.hub->dispatch({user}, "joinRequestUpdate", json::to_text(model::JoinRequestUpdate{g.id, g.name, status}));
}

// Joins the members table with itself on the guild, so each guild both are in gives one row. If
// one is in guilds 1, 2 and 3 and the other in 2, 3 and 4, the result is 2.
std::uint32_t mutual_guilds(App& app, Snowflake a, Snowflake b) {
    auto st = app.db->prepare(
        "SELECT count(*) FROM members x JOIN members y ON x.guild_id = y.guild_id WHERE x.user_id = ?1 AND y.user_id = "
        "?2");
    st.bind(1, a.value).bind(2, b.value);
    st.step();
    return static_cast<std::uint32_t>(st.u64(0));
}

// ---- Linked ids

bool valid_external_id(std::string_view id) {
    // Compares with '0' to '9' directly, so signs, spaces and digits of other scripts fail.
    // Fourteen digits are too few and twenty-one too many.
    return id.size() >= 15 && id.size() <= 20 &&
           std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Without a user, parameter 2 is left unbound and so is NULL, which turns the user condition off
// and gives the links of the whole guild.
std::vector<model::LinkedId> links(App& app, Snowflake guild, std::optional<Snowflake> user) {
    auto st = app.db->prepare(
        "SELECT data FROM linked_ids WHERE guild_id = ?1 AND (?2 IS NULL OR user_id = ?2) ORDER BY provider, "
        "external_id");
    st.bind(1, guild.value);
    if (user) st.bind(2, user->value);
    std::vector<model::LinkedId> out;
    while (st.step()) out.push_back(parse_stored<model::LinkedId>(st.text(0)));
    return out;
}

void audit_link(App& app, Snowflake guild, Snowflake actor, std::string action, Snowflake user,
                const std::string& external) {
    write_audit(app, guild, actor,
                AuditRecord{std::move(action),
                            model::AuditGroup::members,
                            {audit_target(model::AuditTargetKind::user, user)},
                            {audit_change("externalId", std::nullopt, json::to_text(external))},
                            {}});
}

}  // namespace

void add_directory_routes(Router& r) {
    // Search: listed guilds, by text, category and language; the cursor is the
    // position of the next page in the order asked for.
    r.add(
        "GET", "/v1/discovery/guilds",
        [](RouteCtx& c) {
            const auto q = c.req.query_param("q");
            const auto category = c.req.query_param("category");
            const auto locale = c.req.query_param("locale");
            const auto sort = c.req.query_param("sort").value_or("members");
            // Out of range values are pulled in, not refused: 0 becomes 1 and 500 becomes 50. Only
            // a text that is no number is an error.
            const auto limit =
                std::clamp<std::uint64_t>(number_param(c.req, "limit").value_or(directory_page), 1, max_directory_page);
            std::uint64_t offset = 0;
            // An empty cursor means the first page, the same as none at all.
            if (auto cursor = c.req.query_param("cursor"); cursor && !cursor->empty()) {
                auto [end, ec] = std::from_chars(cursor->data(), cursor->data() + cursor->size(), offset);
                if (ec != std::errc{} || end != cursor->data() + cursor->size())
                    return bad_request("cursor", "unknown cursor");
            }
            std::vector<model::DiscoveryGuild> found;
            // Lowered once, before the loop. An empty needle turns the text filter off, so a
            // search without q goes through all listed guilds.
            const auto needle = q ? lower_ascii(*q) : std::string();
            for (const auto& g : all_guilds(c.app)) {
                if (!listed(g)) continue;
                // A guild that has set no category drops out as soon as one is asked for; the
                // language filter below works the same way.
                if (category && (!g.category || wire::wire_name(*g.category) != *category)) continue;
                if (locale && (!g.locale || wire::wire_name(*g.locale) != *locale)) continue;
                if (!needle.empty() && lower_ascii(g.name).find(needle) == std::string::npos &&
                    lower_ascii(g.description.value_or("")).find(needle) == std::string::npos)
                    continue;
                // Cards are built for all matches and not just for the page, because the sort
                // needs the member and online counts of each.
                found.push_back(card(c.app, g, c.user_id));
            }
            // Any sort value other than "new" and "online" means by members. The sort is stable,
            // so equal guilds keep their order by id and consecutive pages agree as long as the
            // counts don't change.
            std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
                if (sort == "new") return a.created_at > b.created_at;
                if (sort == "online") return a.online_count > b.online_count;
                return a.member_count > b.member_count;
            });
            model::DiscoveryPage page;
            for (std::uint64_t i = offset; i < found.size() && page.guilds.size() < limit; ++i)
                page.guilds.push_back(found[i]);
            // A cursor is given only if something follows. With 45 matches and a limit of 20 the
            // cursors are "20" and then "40"; the third page holds five guilds and has none, as 60
            // is not below 45.
            if (offset + limit < found.size()) page.next_cursor = std::to_string(offset + limit);
            return json_reply(json::to_text(page));
        },
        true, BodyKind::none);

    // A listed guild's card, or any guild's card for its members.
    r.add(
        "GET", "/v1/guilds/{}/preview",
        [](RouteCtx& c) {
            auto g = load_guild(c.app, c.id(0));
            // A guild the caller may not see gives the same answer as one that does not exist.
            if (!g || (!listed(*g) && !load_member(c.app, g->id, c.user_id))) return not_found();
            return json_reply(json::to_text(card(c.app, *g, c.user_id)));
        },
        true, BodyKind::none);

    r.add(
        "POST", "/v1/guilds/{}/join",
        [](RouteCtx& c) {
            auto g = load_guild(c.app, c.id(0));
            if (!g) return not_found();
            // A member skips the ban and access checks and just gets the snapshot, so repeating a
            // join that already succeeded is no error.
            if (!load_member(c.app, g->id, c.user_id)) {
                if (is_banned(c.app, g->id, c.user_id)) return forbidden();
                // Has an error of its own, apart from a closed guild, so that the client can offer
                // to send a join request instead.
                if (g->access == GuildAccess::request) return error_reply(403, model::ApiError::JoinRequestRequired{});
                if (g->access != GuildAccess::public_) return error_reply(403, model::ApiError::GuildClosed{});
                Database::Transaction tx(*c.app.db);
                admit_member(c.app, g->id, c.user_id);
                tx.commit();
            }
            // Built after the commit, so the snapshot already includes the new member.
            return json_reply(json::to_text(guild_snapshot(c.app, g->id, c.user_id)));
        },
        true, BodyKind::none);

    // ---- Join requests
    r.add("POST", "/v1/guilds/{}/join-requests", [](RouteCtx& c) {
        auto g = load_guild(c.app, c.id(0));
        if (!g) return not_found();
        if (load_member(c.app, g->id, c.user_id)) return bad_request("guildId", "already a member");
        if (is_banned(c.app, g->id, c.user_id)) return forbidden();
        if (g->access != GuildAccess::request) return error_reply(403, model::ApiError::GuildClosed{});
        model::RequestJoinRequest body;
        // The body is optional: an empty one is a request without a message.
        if (!c.req.body.empty()) body = parse_body<model::RequestJoinRequest>(c.req);
        if (body.message && (body.message->size() > 500 || !base::is_valid_utf8(*body.message)))
            return bad_request("message", "at most 500 characters");
        // Keeps it to one pending request per user and guild; the other functions look requests up
        // by these two ids and expect a single row.
        if (pending_request(c.app, g->id, c.user_id)) return bad_request("guildId", "a request is already pending");
        c.app.db
            ->prepare(
                "INSERT INTO join_requests(id, guild_id, user_id, message, created_at) VALUES(?1, ?2, ?3, ?4, ?5)")
            .bind(1, c.app.next_id().value)
            .bind(2, g->id.value)
            .bind(3, c.user_id.value)
            .bind(4, body.message)
            .bind(5, c.app.now_ms())
            .run();
        tell_deciders(c.app, g->id);
        // Can be dereferenced without a check, since the row was inserted just above. Reading it
        // back gives the reply the stored values.
        return json_reply(json::to_text(*pending_request(c.app, g->id, c.user_id)));
    });

    r.add(
        "DELETE", "/v1/guilds/{}/join-requests/@me",
        [](RouteCtx& c) {
            auto g = load_guild(c.app, c.id(0));
            // The guild itself is needed beyond the check, because the event to the requester
            // carries its name.
            if (!g || !pending_request(c.app, g->id, c.user_id)) return not_found();
            c.app.db->prepare("DELETE FROM join_requests WHERE guild_id = ?1 AND user_id = ?2")
                .bind(1, g->id.value)
                .bind(2, c.user_id.value)
                .run();
            tell_deciders(c.app, g->id);
            tell_requester(c.app, *g, c.user_id, model::JoinRequestStatus::withdrawn);
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "GET", "/v1/guilds/{}/join-requests",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, Permission::KICK_MEMBERS);
            const auto cursor = number_param(c.req, "cursor");
            const auto limit = std::clamp<std::uint64_t>(number_param(c.req, "limit").value_or(50), 1, 100);
            // The cursor is the id of the last request seen, not a position as in the search.
            // Requests decided in the meantime therefore don't shift the next page. Without a
            // cursor parameter 2 stays NULL and the list starts at the beginning.
            auto st = c.app.db->prepare(
                "SELECT id, user_id, message, created_at FROM join_requests WHERE guild_id = ?1 AND (?2 IS NULL OR id "
                "> ?2) "
                "ORDER BY id LIMIT ?3");
            st.bind(1, view.guild.id.value);
            if (cursor) st.bind(2, *cursor);
            st.bind(3, limit);
            std::vector<model::GuildJoinRequest> out;
            while (st.step()) {
                auto user = load_user(c.app, Snowflake{st.u64(1)});
                // Requests whose user can't be loaded are passed over after the limit was applied,
                // so a page can be shorter than the limit although more follow.
                if (!user) continue;
                model::GuildJoinRequest j;
                j.id = Snowflake{st.u64(0)};
                j.user_id = user->id;
                if (!st.is_null(2)) j.message = st.text(2);
                j.created_at = st.u64(3);
                j.user_created_at = user->id.created_at_ms();
                j.mutual_guilds = mutual_guilds(c.app, c.user_id, user->id);
                // Moved last, because the lines above still read the user's id.
                j.user = std::move(*user);
                out.push_back(std::move(j));
            }
            return json_reply(list_json(out));
        },
        true, BodyKind::none);

    // Shared by the approve and reject routes. The request's row, the audit entry and the
    // admission are committed together, and the events go out only afterwards, so nobody is told
    // of a decision that was not stored.
    auto decide = [](RouteCtx& c, bool approve) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::KICK_MEMBERS);
        const Snowflake user = c.id(1);
        // Once one moderator has decided, the row is gone, and a second decision on the same
        // request gets a 404.
        if (!pending_request(c.app, view.guild.id, user)) return not_found();
        std::optional<std::string> reason;
        // A reason is read only for a rejection; the approve route takes no body.
        if (!approve && !c.req.body.empty()) reason = parse_body<model::ReasonRequest>(c.req).reason;
        Database::Transaction tx(*c.app.db);
        c.app.db->prepare("DELETE FROM join_requests WHERE guild_id = ?1 AND user_id = ?2")
            .bind(1, view.guild.id.value)
            .bind(2, user.value)
            .run();
        write_audit(c.app, view.guild.id, c.user_id,
                    AuditRecord{approve ? "join_request.approve" : "join_request.reject",
                                model::AuditGroup::members,
                                {audit_target(model::AuditTargetKind::user, user)},
                                {},
                                reason});
        if (approve && !is_banned(c.app, view.guild.id, user)) admit_member(c.app, view.guild.id, user);
        tx.commit();
        tell_deciders(c.app, view.guild.id);
        tell_requester(c.app, view.guild, user,
                       approve ? model::JoinRequestStatus::approved : model::JoinRequestStatus::rejected);
        return no_content();
    };
    // Captured by value, because the handler is called long after add_directory_routes has
    // returned and its local variables are gone.
    r.add(
        "POST", "/v1/guilds/{}/join-requests/{}/approve", [decide](RouteCtx& c) { return decide(c, true); }, true,
        BodyKind::none);
    r.add("POST", "/v1/guilds/{}/join-requests/{}/reject", [decide](RouteCtx& c) { return decide(c, false); });

    // ---- Linked ids
    r.add(
        "GET", "/v1/guilds/{}/linked-ids/@me",
        [](RouteCtx& c) {
            // Needs no permission beyond what guild_view asks for, since the query is limited to
            // the caller's own links.
            auto view = guild_view(c.app, c.id(0), c.user_id);
            return json_reply(json::to_text(model::LinkedIds{links(c.app, view.guild.id, c.user_id)}));
        },
        true, BodyKind::none);
    r.add(
        "DELETE", "/v1/guilds/{}/linked-ids/@me/{}",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            // The condition on the user keeps members from removing the links of others. If the
            // caller has several ids with this provider, all of them go.
            c.app.db->prepare("DELETE FROM linked_ids WHERE guild_id = ?1 AND provider = ?2 AND user_id = ?3")
                .bind(1, view.guild.id.value)
                .bind(2, c.params.at(1))
                .bind(3, c.user_id.value)
                .run();
            // Tells how many rows the delete above removed, so no other write may come between the
            // two.
            if (c.app.db->changes() == 0) return not_found();
            return no_content();
        },
        true, BodyKind::none);
    r.add(
        "GET", "/v1/guilds/{}/linked-ids",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, Permission::MANAGE_GUILD);
            return json_reply(json::to_text(model::LinkedIds{links(c.app, view.guild.id, std::nullopt)}));
        },
        true, BodyKind::none);
    r.add("PUT", "/v1/guilds/{}/linked-ids/{}/{}", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_GUILD);
        const auto provider = wire::enum_from_wire<model::LinkedIdProvider>(c.params.at(1));
        // The two checks differ: one catches a text that gives no value, the other one that gives
        // the catch-all value "unknown". Either would otherwise be stored under a provider that
        // can't be named.
        if (!provider || *provider == model::LinkedIdProvider::unknown)
            return bad_request("provider", "unknown provider");
        const auto& external = c.params.at(2);
        if (!valid_external_id(external)) return bad_request("externalId", "15 to 20 digits");
        auto body = parse_body<model::SetLinkedIdRequest>(c.req);
        if (!load_member(c.app, view.guild.id, body.user_id)) return bad_request("userId", "not a member");
        model::LinkedId link{*provider, external, body.user_id, c.user_id, c.app.now_ms()};
        // The key is guild, provider and external id, so setting an id that is already linked
        // moves it to the new user instead of failing. The user is not part of the key, so one
        // member can hold several ids.
        c.app.db
            ->prepare(
                "INSERT INTO linked_ids(guild_id, provider, external_id, user_id, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(guild_id, provider, external_id) DO UPDATE SET user_id = excluded.user_id, data = "
                "excluded.data")
            .bind(1, view.guild.id.value)
            .bind(2, c.params.at(1))
            .bind(3, external)
            .bind(4, body.user_id.value)
            .bind(5, json::to_text(link))
            .run();
        audit_link(c.app, view.guild.id, c.user_id, "linkedId.set", body.user_id, external);
        return json_reply(json::to_text(link));
    });
    r.add(
        "DELETE", "/v1/guilds/{}/linked-ids/{}/{}",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, Permission::MANAGE_GUILD);
            // The holder is read before the delete, because the audit entry names the user and the
            // row is gone by then.
            auto st = c.app.db->prepare(
                "SELECT user_id FROM linked_ids WHERE guild_id = ?1 AND provider = ?2 AND external_id = ?3");
            st.bind(1, view.guild.id.value).bind(2, c.params.at(1)).bind(3, c.params.at(2));
            if (!st.step()) return not_found();
            const Snowflake user{st.u64(0)};
            c.app.db->prepare("DELETE FROM linked_ids WHERE guild_id = ?1 AND provider = ?2 AND external_id = ?3")
                .bind(1, view.guild.id.value)
                .bind(2, c.params.at(1))
                .bind(3, c.params.at(2))
                .run();
            audit_link(c.app, view.guild.id, c.user_id, "linkedId.remove", user, c.params.at(2));
            return no_content();
        },
        true, BodyKind::none);
}

}  // namespace oru::chat

// The service administrator's views: counts, accounts, guilds and their plans. Only
// accounts with the administrator flag reach them.

#include "gateway.hpp"
#include "store.hpp"

#include "oru/codec/common/requests.hpp"
#include "oru/codec/moderation/admin.hpp"

#include <filesystem>

namespace oru::chat {

using model::Snowflake;

namespace {

// Throws a 403 reply unless the flag is set; a user without a row counts as no administrator. Each
// handler below calls it before it reads anything else.
void require_admin(App& app, Snowflake user) {
    auto st = app.db->prepare("SELECT admin FROM users WHERE id = ?1");
    st.bind(1, user.value);
    if (!st.step() || st.i64(0) == 0) throw ReplyError{forbidden()};
}

// For queries without parameters that yield exactly one row. A plain count(*) does so even on an
// empty table, so the result of step is not tested.
std::uint64_t count(App& app, const char* sql) {
    auto st = app.db->prepare(sql);
    st.step();
    return st.u64(0);
}

model::PresenceStatus presence_of(App& app, Snowflake user) {
    auto shown = app.hub->shown_status(user);
    if (shown == "online") return model::PresenceStatus::online;
    if (shown == "idle") return model::PresenceStatus::idle;
    if (shown == "doNotDisturb") return model::PresenceStatus::doNotDisturb;
    // Whatever the hub reports beyond the three texts above counts as offline.
    return model::PresenceStatus::offline;
}

model::AdminGuild admin_guild(App& app, const model::Guild& g) {
    model::AdminGuild out;
    out.guild = g;
    // The name keeps its default when the owner's account cannot be loaded; the guild is still
    // listed.
    if (auto owner = load_user(app, g.owner_id)) out.owner_username = owner->username;
    out.members = static_cast<std::uint32_t>(guild_member_ids(app, g.id).size());
    // Messages are tied to a guild only through their channel, hence the inner SELECT.
    auto st = app.db->prepare(
        "SELECT count(*) FROM messages WHERE channel_id IN (SELECT id FROM channels WHERE guild_id = ?1)");
    st.bind(1, g.id.value);
    st.step();
    out.messages = st.u64(0);
    // Ids carry their creation time in milliseconds in their upper bits.
    out.created_at = g.id.value >> 22;
    return out;
}

}  // namespace

void add_admin_routes(Router& r) {
    r.add(
        "GET", "/v1/admin/overview",
        [](RouteCtx& c) {
            require_admin(c.app, c.user_id);
            model::AdminOverview o;
            o.users = count(c.app, "SELECT count(*) FROM users");
            // Presence is known to the hub and not to the database, so each user is asked for in
            // turn.
            auto st = c.app.db->prepare("SELECT id FROM users");
            while (st.step())
                if (presence_of(c.app, Snowflake{st.u64(0)}) != model::PresenceStatus::offline) ++o.online_users;
            o.guilds = count(c.app, "SELECT count(*) FROM guilds");
            o.messages = count(c.app, "SELECT count(*) FROM messages");
            o.files = count(c.app, "SELECT count(*) FROM attachments");
            std::error_code ec;
            // Counts the regular files directly in the directory, without descending. If it cannot
            // be opened, ec is set, the loop has no rounds and the total stays as it was.
            for (const auto& e : std::filesystem::directory_iterator(c.app.attachments_dir(), ec))
                if (e.is_regular_file(ec)) o.file_bytes += e.file_size(ec);
            auto db_size =
                std::filesystem::file_size(std::filesystem::path(c.app.config.data_dir) / "chat.sqlite3", ec);
            // file_size resets ec when it succeeds, so an error from the walk above does not hide
            // the database size.
            if (!ec) o.database_bytes = db_size;
            return json_reply(json::to_text(o));
        },
        true, BodyKind::none);

    r.add(
        "GET", "/v1/admin/users",
        [](RouteCtx& c) {
            require_admin(c.app, c.user_id);
            // One row per user with two counts: column 3 holds the guilds owned, column 4 all
            // memberships.
            auto st = c.app.db->prepare(
                "SELECT id, email, created_at, (SELECT count(*) FROM guilds g WHERE g.owner_id = users.id), "
                "(SELECT count(*) FROM members m WHERE m.user_id = users.id) FROM users ORDER BY id");
            std::vector<model::AdminUser> out;
            while (st.step()) {
                auto user = load_user(c.app, Snowflake{st.u64(0)});
                // A row whose user cannot be loaded is left out of the list instead of failing the
                // whole request.
                if (!user) continue;
                model::AdminUser a;
                a.user = std::move(*user);
                a.email = st.text(1);
                a.created_at = st.u64(2);
                a.status = presence_of(c.app, a.user.id);
                a.guilds_owned = static_cast<std::uint32_t>(st.u64(3));
                // Owned guilds are taken out of the memberships: 5 memberships with 2 guilds owned
                // give 3 joined. This relies on an owner being a member of the guild too.
                a.guilds_joined = static_cast<std::uint32_t>(st.u64(4) - st.u64(3));
                // Prepared anew for each user while the outer statement is still being stepped, so
                // the two must stay separate statements.
                auto sessions =
                    c.app.db->prepare("SELECT created_at FROM sessions WHERE user_id = ?1 ORDER BY created_at");
                sessions.bind(1, a.user.id.value);
                while (sessions.step())
                    a.sessions.push_back(model::AdminSession{sessions.u64(0), sessions.u64(0), {}, {}, {}});
                out.push_back(std::move(a));
            }
            return json_reply(list_json(out));
        },
        true, BodyKind::none);

    // No guild is under review on the stand-in, so the flag changes nothing.
    r.add(
        "GET", "/v1/admin/guilds",
        [](RouteCtx& c) {
            require_admin(c.app, c.user_id);
            auto st = c.app.db->prepare("SELECT id FROM guilds ORDER BY id");
            // All ids are read before any guild is loaded, so the id query is finished when
            // admin_guild runs its own queries.
            std::vector<Snowflake> ids;
            while (st.step()) ids.push_back(Snowflake{st.u64(0)});
            std::vector<model::AdminGuild> out;
            for (auto id : ids)
                if (auto g = load_guild(c.app, id)) out.push_back(admin_guild(c.app, *g));
            return json_reply(list_json(out));
        },
        true, BodyKind::none);

    r.add("PATCH", "/v1/admin/guilds/{}", [](RouteCtx& c) {
        require_admin(c.app, c.user_id);
        auto g = load_guild(c.app, c.id(0));
        // Answered before the body is parsed, so an unknown guild gives 404 even with a malformed
        // body.
        if (!g) return not_found();
        auto body = parse_body<model::SetPlanRequest>(c.req);
        g->plan = body.plan;
        save_guild(c.app, *g);
        // Members receive the plain guild; the owner's name and the counts that admin_guild adds
        // go only into the administrator's reply.
        c.app.hub->dispatch(guild_member_ids(c.app, g->id), "guildUpdate", json::to_text(*g));
        return json_reply(json::to_text(admin_guild(c.app, *g)));
    });
}

}  // namespace oru::chat

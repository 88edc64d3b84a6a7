// Reports: anyone reports a message, a user or a guild; a copy of what was reported
// is kept as it stood; the moderators of the guild concerned list the reports and set
// their status.

#include "audit.hpp"
#include "extras.hpp"
#include "store.hpp"

#include "oru/codec/moderation/reports.hpp"

#include <charconv>

namespace oru::chat {

using model::Permission;
using model::Snowflake;

namespace {

// What snapshot_of hands to the create route. guild decides who can see the report: without one
// the guild_id column is NULL, and the guild routes, which select by guild_id, do not find the
// row.
struct Filed {
    std::optional<Snowflake> guild;
    model::ReportSnapshot snapshot;
};

// What the report points at, as its reporter may see it now.
Filed snapshot_of(App& app, const model::ReportTarget& target, Snowflake reporter) {
    // Message reports copy names as well as ids, so a moderator can still read the report after
    // the message, channel or guild has been renamed or deleted.
    if (const auto* m = std::get_if<model::ReportTargetMessage>(&target)) {
        auto access = channel_access(app, m->channel_id, reporter);
        auto msg = load_message(app, m->channel_id, m->message_id);
        if (!msg) throw ReplyError{not_found()};
        model::ReportSnapshotMessage s;
        s.message_id = msg->id;
        s.content = msg->content;
        s.author_id = msg->author_id;
        // The live account is preferred. When it is gone, the author carried by the message
        // supplies the username, and the display name is left unset.
        if (auto author = load_user(app, msg->author_id)) {
            s.author_username = author->username;
            s.author_display_name = author->display_name;
        } else if (msg->author) {
            s.author_username = msg->author->username;
        }
        // An attachment without a content type is recorded as plain binary data.
        for (const auto& a : msg->attachments)
            s.attachments.push_back(
                {a.id, a.filename, a.content_type.value_or("application/octet-stream"), a.size_bytes});
        s.created_at = msg->created_at_ms();
        s.edited_at = msg->edited_at;
        s.channel_id = access.channel_id;
        if (access.channel) s.channel_name = access.channel->name;
        s.guild_id = access.guild_id;
        // In a direct conversation there is no guild, so the guild fields stay empty and the
        // report is filed under none.
        if (access.guild_id)
            if (auto g = load_guild(app, *access.guild_id)) s.guild_name = g->name;
        return {access.guild_id, s};
    }
    if (const auto* u = std::get_if<model::ReportTargetUser>(&target)) {
        auto user = load_user(app, u->user_id);
        if (!user) throw ReplyError{not_found()};
        // A user belongs to no single guild, so this report is filed without one even if it was
        // made from inside a guild.
        return {std::nullopt,
                model::ReportSnapshotUser{user->id, user->username, user->display_name, user->bio, user->avatar}};
    }
    if (const auto* g = std::get_if<model::ReportTargetGuild>(&target)) {
        auto guild = load_guild(app, g->guild_id);
        if (!guild) throw ReplyError{not_found()};
        // The member count is taken at this moment and does not follow later joins and leaves.
        return {guild->id,
                model::ReportSnapshotGuild{guild->id, guild->name, guild->icon, guild->owner_id,
                                           static_cast<std::uint32_t>(guild_member_ids(app, guild->id).size())}};
    }
    // Reached when the target holds none of the three kinds above.
    throw ReplyError{bad_request("target", "unknown target")};
}

// The common gate of the list and update routes: KICK_MEMBERS is the permission that makes a
// moderator here. Both use the returned view's guild id in their queries, so a moderator reaches
// only reports of the guild that was checked.
GuildView moderator(RouteCtx& c) {
    auto view = guild_view(c.app, c.id(0), c.user_id);
    require(view, Permission::KICK_MEMBERS);
    return view;
}

}  // namespace

// A report's status is kept twice: in the status column, which the list filters on, and inside the
// data JSON, which is what clients receive. Code that changes one must change the other.
void add_report_routes(Router& r) {
    r.add("POST", "/v1/reports", [](RouteCtx& c) {
        auto body = parse_body<model::CreateReportRequest>(c.req);
        if (body.reason == model::ReportReason::unknown) return bad_request("reason", "unknown reason");
        if (body.details && body.details->size() > 1000) return bad_request("details", "at most 1000 characters");
        // Runs before the insert and throws when the target does not exist, so no row is written
        // for it.
        auto filed = snapshot_of(c.app, body.target, c.user_id);
        model::GuildReport report;
        report.id = c.app.next_id();
        report.target = body.target;
        report.reason = body.reason;
        report.details = body.details;
        report.snapshot = std::move(filed.snapshot);
        report.created_at = c.app.now_ms();
        // The reporter goes into a column of its own. Nothing here puts it into report, whose JSON
        // is what the moderators' list returns.
        c.app.db->prepare("INSERT INTO reports(id, guild_id, reporter_id, status, data) VALUES(?1, ?2, ?3, 'open', ?4)")
            .bind(1, report.id.value)
            .bind(2, filed.guild ? std::optional<std::uint64_t>(filed.guild->value) : std::nullopt)
            .bind(3, c.user_id.value)
            .bind(4, json::to_text(report))
            .run();
        return json_reply(json::to_text(model::ReportCreated{report.id}));
    });

    r.add(
        "GET", "/v1/guilds/{}/reports",
        [](RouteCtx& c) {
            auto view = moderator(c);
            const auto status = c.req.query_param("status");
            const auto before = query_number(c.req, "before");
            // Absent means 50; 0 becomes 1 and 500 becomes 100.
            const auto limit = std::clamp<std::uint64_t>(query_number(c.req, "limit").value_or(50), 1, 100);
            // Newest first, paged by id: the caller passes the smallest id it has as before to get
            // older reports.
            auto st = c.app.db->prepare(
                "SELECT data FROM reports WHERE guild_id = ?1 AND (?2 IS NULL OR status = ?2) AND (?3 IS NULL OR id < "
                "?3) "
                "ORDER BY id DESC LIMIT ?4");
            st.bind(1, view.guild.id.value);
            // A parameter left unbound is NULL, and the query's IS NULL test then switches that
            // filter off. A status that no row has gives an empty list, not an error.
            if (status) st.bind(2, *status);
            if (before) st.bind(3, *before);
            st.bind(4, limit);
            std::vector<model::GuildReport> out;
            while (st.step()) out.push_back(parse_stored<model::GuildReport>(st.text(0)));
            return json_reply(list_json(out));
        },
        true, BodyKind::none);

    r.add("PATCH", "/v1/guilds/{}/reports/{}", [](RouteCtx& c) {
        auto view = moderator(c);
        auto body = parse_body<model::UpdateReportRequest>(c.req);
        if (body.status == model::ReportStatus::unknown) return bad_request("status", "open, resolved or dismissed");
        // Matching on both ids makes a report of another guild "not found", even for someone who
        // moderates this one.
        auto st = c.app.db->prepare("SELECT data FROM reports WHERE id = ?1 AND guild_id = ?2");
        st.bind(1, c.id(1).value).bind(2, view.guild.id.value);
        if (!st.step()) return not_found();
        auto report = parse_stored<model::GuildReport>(st.text(0));
        // Taken before the status is overwritten, since the audit entry needs the old value.
        const auto before = json::to_text(report.status);
        report.status = body.status;
        // Reopening clears the time. Dismissing stamps it just as resolving does, and sending the
        // same status again moves it to now.
        if (body.status == model::ReportStatus::open)
            report.resolved_at.reset();
        else
            report.resolved_at = c.app.now_ms();
        // The status change and its audit entry are committed together, so neither can exist
        // without the other.
        Database::Transaction tx(*c.app.db);
        // The id alone is enough here, because the select above has already tied the report to
        // this guild.
        c.app.db->prepare("UPDATE reports SET status = ?2, data = ?3 WHERE id = ?1")
            .bind(1, report.id.value)
            .bind(2, std::string(wire::wire_name(report.status)))
            .bind(3, json::to_text(report))
            .run();
        write_audit(c.app, view.guild.id, c.user_id,
                    AuditRecord{"report.update",
                                model::AuditGroup::members,
                                {},
                                {audit_change("status", before, json::to_text(report.status))},
                                {}});
        tx.commit();
        return json_reply(json::to_text(report));
    });
}

}  // namespace oru::chat

// The guild audit log: entries written by the routes that change a guild, read back
// by those who may view it, newest first, by group and by user, a page at a time.

#include "audit.hpp"
#include "store.hpp"

#include "oru/codec/account/user.hpp"
#include "oru/codec/moderation/audit_log.hpp"

#include <charconv>
#include <set>

namespace oru::chat {

using model::Snowflake;

namespace {

constexpr std::uint32_t default_page = 50;
constexpr std::uint32_t max_page = 100;

// Without the parameter the page has 50 entries. The number must fill the whole text, so "12a", an
// empty value and one too large for 32 bits are refused; a number outside the range is clamped
// instead: 0 gives 1 and 500 gives 100.
std::uint32_t page_limit(const Request& req) {
    auto text = req.query_param("limit");
    if (!text) return default_page;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc{} || end != text->data() + text->size()) throw ReplyError{bad_request("limit", "a number")};
    return std::clamp<std::uint32_t>(n, 1, max_page);
}

}  // namespace

model::AuditTarget audit_target(model::AuditTargetKind kind, Snowflake id, std::optional<std::string> name) {
    return model::AuditTarget{kind, id, std::move(name)};
}

// Both values must already be JSON text, since they are wrapped as they stand. A missing side
// leaves its field unset, which keeps "no value" distinct from a JSON null.
model::AuditChange audit_change(std::string key, std::optional<std::string> old_json,
                                std::optional<std::string> new_json) {
    model::AuditChange c;
    c.key = std::move(key);
    if (old_json) c.old_value = model::JsonText{std::move(*old_json)};
    if (new_json) c.new_value = model::JsonText{std::move(*new_json)};
    return c;
}

// The whole entry is stored as JSON in `data`; the other columns repeat what the log route filters
// and sorts by, so they must be filled from the same entry.
void write_audit(App& app, Snowflake guild, std::optional<Snowflake> actor, AuditRecord record) {
    model::AuditLogEntry e;
    const Snowflake id = app.next_id();
    e.id = std::to_string(id.value);
    e.at = app.now_ms();
    e.action = std::move(record.action);
    e.group = record.group;
    e.actor_id = actor;
    e.targets = std::move(record.targets);
    e.changes = std::move(record.changes);
    e.reason = std::move(record.reason);
    e.options = std::move(record.options);
    std::optional<Snowflake> target_user;
    // The column holds one user, so with several user targets the last one that has an id is kept.
    for (const auto& t : e.targets)
        if (t.kind == model::AuditTargetKind::user && t.id) target_user = t.id;
    auto st = app.db->prepare(
        "INSERT INTO audit_log(id, guild_id, actor_id, target_user_id, grp, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    st.bind(1, id.value).bind(2, guild.value);
    // A parameter left unbound is stored as NULL, as for an entry with no actor or no user target.
    if (actor) st.bind(3, actor->value);
    if (target_user) st.bind(4, target_user->value);
    // The group is stored under its wire name, the same text the route compares with its `group`
    // parameter.
    st.bind(5, std::string(wire::wire_name(e.group))).bind(6, json::to_text(e)).run();
}

void audit_action(App& app, Snowflake guild, Snowflake actor, std::string action, model::AuditGroup group,
                  model::AuditTarget target, std::optional<std::string> reason) {
    write_audit(app, guild, actor, AuditRecord{std::move(action), group, {std::move(target)}, {}, std::move(reason)});
}

void add_audit_routes(Router& r) {
    r.add(
        "GET", "/v1/guilds/{}/audit-log",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, model::Permission::VIEW_AUDIT_LOG);
            const auto limit = page_limit(c.req);
            const auto before = query_number(c.req, "before");
            const auto user = query_number(c.req, "user");
            // Compared as plain text with the stored group, so an unknown name gives an empty
            // page, not an error.
            const auto group = c.req.query_param("group");
            // One more than the page tells whether an older page exists.
            auto st = c.app.db->prepare(
                "SELECT data FROM audit_log WHERE guild_id = ?1 AND (?2 IS NULL OR id < ?2)"
                " AND (?3 IS NULL OR actor_id = ?3 OR target_user_id = ?3) AND (?4 IS NULL OR grp = ?4)"
                " ORDER BY id DESC LIMIT ?5");
            st.bind(1, view.guild.id.value);
            // Each filter left unbound is NULL, which makes its "IS NULL OR" branch true and
            // switches that filter off. `before` is exclusive: a client passes the id of the last
            // entry it has to get the next older ones.
            if (before) st.bind(2, *before);
            if (user) st.bind(3, *user);
            if (group) st.bind(4, *group);
            st.bind(5, static_cast<std::uint64_t>(limit) + 1);
            model::AuditLogPage page;
            // A set, so that a user who appears in many entries is loaded once.
            std::set<std::uint64_t> people;
            while (st.step()) {
                // Tested before the row is parsed: with a limit of 2 and three rows, the third
                // sets `has_more` and is not sent.
                if (page.entries.size() == limit) {
                    page.has_more = true;
                    break;
                }
                auto e = parse_stored<model::AuditLogEntry>(st.text(0));
                if (e.actor_id) people.insert(e.actor_id->value);
                for (const auto& t : e.targets)
                    if (t.kind == model::AuditTargetKind::user && t.id) people.insert(t.id->value);
                page.entries.push_back(std::move(e));
            }
            // Users that can no longer be loaded are left out, so an entry may name an id that
            // `users` does not have.
            for (auto id : people)
                if (auto u = load_user(c.app, Snowflake{id})) page.users.push_back(std::move(*u));
            return json_reply(json::to_text(page));
        },
        true, BodyKind::none);
}

}  // namespace oru::chat

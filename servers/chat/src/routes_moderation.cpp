// A guild's bans, nudges, bots, member profiles and tags.

#include "accounts.hpp"
#include "audit.hpp"
#include "gateway.hpp"
#include "hierarchy.hpp"
#include "store.hpp"
#include "voice_states.hpp"

#include "oru/codec/account/user.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/guild/bots.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/moderation/bans.hpp"

#include <algorithm>
#include <map>

namespace oru::chat {

using model::Permission;
using model::Snowflake;

// Registers the HTTP handlers through which a guild's staff and members change who is in it and
// how they appear, and defines the ban lookup. Handlers resolve the guild as the caller sees it,
// check the caller's rights where the action needs them, write to the database, and then tell
// connected clients over the hub. Bans and bot changes write several tables inside one
// transaction, and their member events go out after the commit. The helpers in the unnamed
// namespace report a refusal by throwing ReplyError, so handlers use their results unchecked. The
// times of recent nudges are kept in process memory, not in the database.
std::vector<Snowflake> people_who_see(App& app, Snowflake user);

namespace {

// A guild's tag changed or went: the members who wear it wear the new one (or none),
// and the guild's members and everyone who sees a wearer learn it.
void retag_wearers(App& app, const model::Guild& guild) {
    // The worn copy carries the guild's id, name and icon along with the tag's text and style.
    // Without a guild tag it stays empty, which in the loop below means that the wearer's tag is
    // taken off.
    std::optional<model::WornTag> worn;
    if (guild.tag) worn = model::WornTag{guild.id, guild.name, guild.icon, guild.tag->text, guild.tag->style};
    auto audience = guild_member_ids(app, guild.id);
    // A separate copy to iterate over: the loop appends to audience, which can reallocate it and
    // would invalidate iterators into it.
    const auto members = audience;
    for (const auto member : members) {
        auto user = load_user(app, member);
        // Wearing a tag is optional and the worn tag may belong to another guild, so only users
        // whose tag carries this guild's id are rewritten.
        if (!user || !user->tag || user->tag->guild_id != guild.id) continue;
        if (worn)
            user->tag = *worn;
        else
            user->tag = std::nullopt;
        save_user(app, *user);
        for (const auto who : people_who_see(app, member)) audience.push_back(who);
    }
    // std::unique drops only adjacent duplicates, so the sort has to come first. Ids 5, 9, 5
    // become 5, 5, 9 and then 5, 9, and a person who shares several wearers is listed once.
    std::sort(audience.begin(), audience.end());
    audience.erase(std::unique(audience.begin(), audience.end()), audience.end());
    // The id is written as a quoted string, and a removed tag as a literal null, so the tag key is
    // present in both cases.
    app.hub->dispatch(audience, "guildTagUpdate",
                      "{\"guildId\":\"" + std::to_string(guild.id.value) +
                          "\",\"tag\":" + (worn ? json::to_text(*worn) : std::string("null")) + "}");
}

// How long a member waits between two nudges of the same person.
constexpr std::uint64_t nudge_interval_ms = 5000;
// A bot's token is its one session; it lasts until it is reset or the bot deleted.
constexpr std::uint64_t bot_token_lifetime_ms = 100ull * 365 * 24 * 3600 * 1000;
// Bots per guild. Creation compares the current count with >=, so a guild with nine may add a
// tenth and one with ten is refused; the bot list also reports this number to the client.
constexpr std::uint64_t max_bots = 10;

// Sends the whole member record, not just the changed fields. Callers save first, so that what
// clients receive matches what is stored.
void dispatch_member(App& app, const model::Member& m) {
    app.hub->dispatch(guild_member_ids(app, m.guild_id), "guildMemberUpdate", json::to_text(m));
}

// Turns a missing member into a thrown not-found reply, so a call whose result is ignored still
// works as a membership check.
model::Member require_member(App& app, Snowflake guild, Snowflake user) {
    auto m = load_member(app, guild, user);
    if (!m) throw ReplyError{not_found()};
    return std::move(*m);
}

// ---- Bans

std::vector<model::GuildBan> guild_bans(App& app, Snowflake guild) {
    // The user id breaks ties between bans made in the same millisecond, which keeps the list's
    // order stable from one request to the next.
    auto st = app.db->prepare(
        "SELECT user_id, banned_by, reason, created_at FROM bans WHERE guild_id = ?1 ORDER BY created_at, user_id");
    st.bind(1, guild.value);
    std::vector<model::GuildBan> out;
    while (st.step()) {
        auto user = load_user(app, Snowflake{st.u64(0)});
        // A ban whose account cannot be loaded is left out of the list; its row stays and
        // is_banned still finds it.
        if (!user) continue;
        model::GuildBan b;
        b.user = std::move(*user);
        // Both columns may be null. The fields then stay empty instead of turning into user 0 or
        // an empty reason.
        if (!st.is_null(1)) b.banned_by = Snowflake{st.u64(1)};
        if (!st.is_null(2)) b.reason = st.text(2);
        b.created_at = st.u64(3);
        out.push_back(std::move(b));
    }
    return out;
}

// ---- Bots

std::optional<model::Bot> load_bot(App& app, Snowflake guild, Snowflake bot) {
    // Both ids must match, so a bot that belongs to another guild is not found even when its user
    // id is right. The routes on a single bot rely on this.
    auto st = app.db->prepare("SELECT creator_id, created_at FROM bots WHERE user_id = ?1 AND guild_id = ?2");
    st.bind(1, bot.value).bind(2, guild.value);
    if (!st.step()) return std::nullopt;
    auto user = load_user(app, bot);
    if (!user) return std::nullopt;
    model::Bot b;
    b.user = std::move(*user);
    b.guild_id = guild;
    if (!st.is_null(0)) b.creator_id = Snowflake{st.u64(0)};
    b.created_at = st.u64(1);
    return b;
}

// Ends the bot's sessions: its tokens stop working and its connections close.
void revoke_bot_tokens(App& app, Snowflake bot) {
    // The hashes are read before the rows are deleted: the hub is told by token hash, and after
    // the delete nothing here could say which ones to revoke.
    auto st = app.db->prepare("SELECT token_hash FROM sessions WHERE user_id = ?1");
    st.bind(1, bot.value);
    std::vector<std::string> hashes;
    while (st.step()) hashes.push_back(st.text(0));
    app.db->prepare("DELETE FROM sessions WHERE user_id = ?1").bind(1, bot.value).run();
    for (const auto& h : hashes) app.hub->revoke_token(h);
}

// A new token for the bot; the old ones stop working. Only the hash is kept.
std::string issue_bot_token(App& app, Snowflake bot) {
    // This must run before the insert. The delete goes by user id, so afterwards it would remove
    // the new session as well.
    revoke_bot_tokens(app, bot);
    auto token = random_token(32);
    app.db->prepare("INSERT INTO sessions(token_hash, user_id, created_at, expires_at) VALUES(?1, ?2, ?3, ?4)")
        .bind(1, secret_hash(token))
        .bind(2, bot.value)
        .bind(3, app.now_ms())
        .bind(4, app.now_ms() + bot_token_lifetime_ms)
        .run();
    // The plain token leaves only through this return value, so the caller has to put it in its
    // reply; it cannot be read back from the stored hash.
    return token;
}

// The guild of the path and its bot of the path, for someone who manages its bots.
std::pair<GuildView, model::Bot> managed_bot(RouteCtx& c) {
    // The permission is checked before the bot is looked up, so a caller without it gets the same
    // refusal whether or not the bot exists.
    auto view = guild_view(c.app, c.id(0), c.user_id);
    require(view, Permission::MANAGE_WEBHOOKS_AND_BOTS);
    auto bot = load_bot(c.app, view.guild.id, c.id(1));
    if (!bot) throw ReplyError{not_found()};
    return {std::move(view), std::move(*bot)};
}

// The name the log shows for a bot: the one it was given, else its account's.
std::string bot_name(const model::Bot& bot) { return bot.user.display_name.value_or(bot.user.username); }

std::string check_bot_name(const std::string& name) {
    if (name.empty() || name.size() > 32) throw ReplyError{bad_request("name", "1 to 32 characters")};
    // The bytes are read as unsigned. As signed chars, those from 0x80 up would be negative, count
    // as below 0x20, and cause names with non-ASCII letters to be refused.
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f) throw ReplyError{bad_request("name", "control characters")};
    return name;
}

// ---- Tags

void check_tag(const model::GuildTag& tag) {
    if (tag.text.empty() || tag.text.size() > 16) throw ReplyError{bad_request("text", "1 to 16 characters")};
}

}  // namespace

// The presence of a row is the ban: no expiry is consulted, and lifting the ban deletes the row.
bool is_banned(App& app, Snowflake guild, Snowflake user) {
    auto st = app.db->prepare("SELECT 1 FROM bans WHERE guild_id = ?1 AND user_id = ?2");
    st.bind(1, guild.value).bind(2, user.value);
    return st.step();
}

// Within the handlers, c.id(0) and c.id(1) are the first and second {} of the path, such as the
// guild and then the user in /v1/guilds/{}/bans/{}.
void add_moderation_routes(Router& r) {
    // ---- Bans
    r.add(
        "GET", "/v1/guilds/{}/bans",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, Permission::BAN_MEMBERS);
            return json_reply(list_json(guild_bans(c.app, view.guild.id)));
        },
        true, BodyKind::none);

    r.add("PUT", "/v1/guilds/{}/bans/{}", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::BAN_MEMBERS);
        const Snowflake target = c.id(1);
        if (target == c.user_id || target == view.guild.owner_id) return forbidden();
        // The account must exist but need not be in the guild, so someone who has left, or never
        // joined, can be banned too.
        if (!load_user(c.app, target)) return not_found();
        model::ReasonRequest body;
        // The body is optional; without one the ban is stored with no reason.
        if (!c.req.body.empty()) body = parse_body<model::ReasonRequest>(c.req);
        if (body.reason && body.reason->size() > 512) return bad_request("reason", "at most 512 characters");
        auto member = load_member(c.app, view.guild.id, target);
        // Rank is compared only for a current member, since anyone else has no member record to
        // compare.
        if (member) require_outranks(view, *member);
        Database::Transaction tx(*c.app.db);
        // Banning someone again replaces who did it and why but keeps created_at. Banned by A at
        // 1000 and by B at 5000, the row names B and still says 1000, so its place in the list
        // does not move.
        auto st = c.app.db->prepare(
            "INSERT INTO bans(guild_id, user_id, banned_by, reason, created_at) VALUES(?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(guild_id, user_id) DO UPDATE SET banned_by = excluded.banned_by, reason = excluded.reason");
        st.bind(1, view.guild.id.value).bind(2, target.value).bind(3, c.user_id.value);
        st.bind(4, body.reason).bind(5, c.app.now_ms()).run();
        if (member)
            c.app.db->prepare("DELETE FROM members WHERE guild_id = ?1 AND user_id = ?2")
                .bind(1, view.guild.id.value)
                .bind(2, target.value)
                .run();
        audit_action(c.app, view.guild.id, c.user_id, "member.ban", model::AuditGroup::members,
                     audit_target(model::AuditTargetKind::user, target), body.reason);
        tx.commit();
        end_voice_in_guild(c.app, view.guild.id, target);
        if (member) {
            c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildMemberRemove",
                                json::to_text(model::GuildMemberRemove{view.guild.id, target}));
            // The target's member row is already deleted, so the target is addressed directly and
            // told that the guild is gone for them.
            c.app.hub->dispatch({target}, "guildDelete", json::to_text(model::GuildDelete{view.guild.id}));
        }
        return no_content();
    });

    r.add(
        "DELETE", "/v1/guilds/{}/bans/{}",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, Permission::BAN_MEMBERS);
            // Lifting a ban that does not exist answers not found, and so leaves no unban entry in
            // the audit log.
            if (!is_banned(c.app, view.guild.id, c.id(1))) return not_found();
            c.app.db->prepare("DELETE FROM bans WHERE guild_id = ?1 AND user_id = ?2")
                .bind(1, view.guild.id.value)
                .bind(2, c.id(1).value)
                .run();
            audit_action(c.app, view.guild.id, c.user_id, "member.unban", model::AuditGroup::members,
                         audit_target(model::AuditTargetKind::user, c.id(1)));
            return no_content();
        },
        true, BodyKind::none);

    // ---- Nudges: the nudged member hears a sound; one nudge per person every few seconds.
    r.add(
        "POST", "/v1/guilds/{}/members/{}/nudge",
        [](RouteCtx& c) {
            // Static, so the times outlive a request but not a restart. The key is guild, sender,
            // target in that order: the same two people have separate intervals in each guild and
            // in each direction.
            static std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::uint64_t> last;
            auto view = guild_view(c.app, c.id(0), c.user_id);
            const Snowflake target = c.id(1);
            if (target == c.user_id) return bad_request("userId", "you cannot nudge yourself");
            require_member(c.app, view.guild.id, target);
            const auto key = std::make_tuple(view.guild.id.value, c.user_id.value, target.value);
            const auto now = c.app.now_ms();
            // A nudge at 10000 followed by one at 12000 is refused, as 2000 is under 5000, and the
            // reply gives 10000 + 5000 - 12000 = 3000 ms to wait. A refused try does not update
            // the stored time, so retrying does not lengthen the wait.
            if (auto it = last.find(key); it != last.end() && now - it->second < nudge_interval_ms)
                return error_reply(429,
                                   model::ApiError(model::ApiError::RateLimited{it->second + nudge_interval_ms - now}));
            // Entries past their interval say nothing any more: the map stays small.
            if (last.size() > 4096)
                std::erase_if(last, [&](const auto& e) { return now - e.second >= nudge_interval_ms; });
            last[key] = now;
            c.app.hub->dispatch({target}, "nudge",
                                json::to_text(model::Nudge{view.guild.id, require_user(c.app, c.user_id)}));
            return no_content();
        },
        true, BodyKind::none);

    // ---- Bots
    r.add(
        "GET", "/v1/guilds/{}/bots",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, Permission::MANAGE_WEBHOOKS_AND_BOTS);
            auto st = c.app.db->prepare("SELECT user_id FROM bots WHERE guild_id = ?1 ORDER BY user_id");
            st.bind(1, view.guild.id.value);
            std::vector<Snowflake> ids;
            while (st.step()) ids.push_back(Snowflake{st.u64(0)});
            model::GuildBots out;
            out.max_bots = max_bots;
            for (auto id : ids)
                if (auto b = load_bot(c.app, view.guild.id, id)) out.bots.push_back(std::move(*b));
            return json_reply(json::to_text(out));
        },
        true, BodyKind::none);

    r.add("POST", "/v1/guilds/{}/bots", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_WEBHOOKS_AND_BOTS);
        auto body = parse_body<model::CreateBotRequest>(c.req);
        auto name = check_bot_name(body.name);
        auto count = c.app.db->prepare("SELECT count(*) FROM bots WHERE guild_id = ?1");
        count.bind(1, view.guild.id.value);
        // An aggregate without GROUP BY yields exactly one row, so there is no empty result to
        // handle.
        count.step();
        if (count.u64(0) >= max_bots)
            return error_reply(403, model::ApiError(model::ApiError::PlanLimitReached{model::LimitKey::max_bots}));
        Database::Transaction tx(*c.app.db);
        const auto handle = random_token(6);
        // The one random handle makes both the username and the address. The .invalid domain is
        // reserved and never resolves, so no mail can be delivered there; the chosen name is
        // passed separately.
        auto user =
            create_account(c.app, "bot-" + handle, "bot-" + handle + "@bots.invalid", random_token(24), true, name);
        // The flag is set on the local copy as well as saved, because that copy is sent in
        // guildMemberAdd below.
        user.bot = true;
        save_user(c.app, user);
        c.app.db->prepare("INSERT INTO bots(user_id, guild_id, creator_id, created_at) VALUES(?1, ?2, ?3, ?4)")
            .bind(1, user.id.value)
            .bind(2, view.guild.id.value)
            .bind(3, c.user_id.value)
            .bind(4, c.app.now_ms())
            .run();
        auto member = join_guild(c.app, view.guild.id, user.id);
        auto token = issue_bot_token(c.app, user.id);
        audit_action(c.app, view.guild.id, c.user_id, "bot.create", model::AuditGroup::community,
                     audit_target(model::AuditTargetKind::bot, user.id, name));
        tx.commit();
        model::GuildMember added{member, user};
        c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildMemberAdd", json::to_text(added));
        // The bot is read back from the rows just committed, so the reply has the same form as an
        // entry in the list. The dereference depends on those rows being there.
        return json_reply(json::to_text(model::BotToken{*load_bot(c.app, view.guild.id, user.id), token}));
    });

    r.add(
        "POST", "/v1/guilds/{}/bots/{}/token",
        [](RouteCtx& c) {
            auto [view, bot] = managed_bot(c);
            Database::Transaction tx(*c.app.db);
            auto token = issue_bot_token(c.app, bot.user.id);
            audit_action(c.app, view.guild.id, c.user_id, "bot.token_reset", model::AuditGroup::community,
                         audit_target(model::AuditTargetKind::bot, bot.user.id, bot_name(bot)));
            tx.commit();
            return json_reply(json::to_text(model::BotToken{bot, token}));
        },
        true, BodyKind::none);

    r.add(
        "DELETE", "/v1/guilds/{}/bots/{}",
        [](RouteCtx& c) {
            auto [view, bot] = managed_bot(c);
            Database::Transaction tx(*c.app.db);
            revoke_bot_tokens(c.app, bot.user.id);
            // The sessions, the bot row and the membership go; the user account is not deleted
            // here. The audit entry below can still use the name because the bot was loaded
            // beforehand.
            c.app.db->prepare("DELETE FROM bots WHERE user_id = ?1").bind(1, bot.user.id.value).run();
            c.app.db->prepare("DELETE FROM members WHERE guild_id = ?1 AND user_id = ?2")
                .bind(1, view.guild.id.value)
                .bind(2, bot.user.id.value)
                .run();
            audit_action(c.app, view.guild.id, c.user_id, "bot.delete", model::AuditGroup::community,
                         audit_target(model::AuditTargetKind::bot, bot.user.id, bot_name(bot)));
            tx.commit();
            c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildMemberRemove",
                                json::to_text(model::GuildMemberRemove{view.guild.id, bot.user.id}));
            return no_content();
        },
        true, BodyKind::none);

    // ---- Member profiles: the member themselves, or someone with MANAGE_NICKNAMES
    // who outranks them.
    auto clear_profile = [](RouteCtx& c, std::string_view part) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        auto member = require_member(c.app, view.guild.id, c.id(1));
        if (member.user_id != c.user_id) {
            require(view, Permission::MANAGE_NICKNAMES);
            require_outranks(view, member);
        }
        // "profile" matches all four tests and clears everything, while "nick" matches only this
        // one. Clearing a field that is already empty still saves and dispatches the member.
        if (part == "nick" || part == "profile") member.nick.reset();
        if (part == "avatar" || part == "profile") member.avatar.reset();
        if (part == "banner" || part == "profile") member.banner.reset();
        if (part == "tag" || part == "profile") member.tag.reset();
        save_member(c.app, member);
        dispatch_member(c.app, member);
        return json_reply(json::to_text(member));
    };
    // Each handler keeps its own copy of the string_view. It stays valid after the loop because it
    // points into a string literal, which lives as long as the program.
    for (std::string_view part : {"profile", "nick", "avatar", "banner", "tag"})
        r.add(
            "DELETE", "/v1/guilds/{}/members/{}/" + std::string(part),
            [clear_profile, part](RouteCtx& c) { return clear_profile(c, part); }, true, BodyKind::none);

    // ---- Tags
    r.add("PUT", "/v1/guilds/{}/tag", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_GUILD);
        auto tag = parse_body<model::GuildTag>(c.req);
        check_tag(tag);
        view.guild.tag = tag;
        save_guild(c.app, view.guild);
        // Serialized once, after the change, so the event and the reply carry identical text.
        auto text = json::to_text(view.guild);
        c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildUpdate", text);
        // The wearers' copies are built from the guild passed in, so its tag must already hold the
        // new value here.
        retag_wearers(c.app, view.guild);
        return json_reply(text);
    });

    r.add(
        "DELETE", "/v1/guilds/{}/tag",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, Permission::MANAGE_GUILD);
            view.guild.tag.reset();
            save_guild(c.app, view.guild);
            auto text = json::to_text(view.guild);
            c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildUpdate", text);
            // With the tag reset, this clears it from the members who wear it and sends a
            // guildTagUpdate whose tag is null.
            retag_wearers(c.app, view.guild);
            return json_reply(text);
        },
        true, BodyKind::none);

    r.add("PUT", "/v1/guilds/{}/members/@me/tag", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::CHANGE_TAG);
        // Permission alone is not enough: the guild must also have member tags switched on.
        if (!view.guild.member_tags) return forbidden();
        auto tag = parse_body<model::GuildTag>(c.req);
        check_tag(tag);
        // This tag belongs to the caller's own member record, not to the guild, so it triggers a
        // member update and retag_wearers is not involved.
        view.member.tag = tag;
        save_member(c.app, view.member);
        dispatch_member(c.app, view.member);
        return json_reply(json::to_text(view.member));
    });
}

}  // namespace oru::chat

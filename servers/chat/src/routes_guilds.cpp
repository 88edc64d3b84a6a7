// Guilds, channels, roles, members and invites.

#include "accounts.hpp"
#include "gateway.hpp"
#include "hierarchy.hpp"
#include "audit.hpp"
#include "store.hpp"
#include "voice_states.hpp"

#include "oru/codec/guild/guild.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/guild/invite_preview.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/model/common/requests.hpp"

#include <algorithm>

namespace oru::chat {

using model::Permission;
using model::Permissions;
using model::Snowflake;

namespace {

// Carries out the HTTP requests that create, change and delete guilds and their channels, roles,
// members and invites, and tells the users concerned. A typical change builds a view of the guild
// for the caller, checks rights and rank against it, edits a loaded copy, saves it, writes an
// audit entry and dispatches an event. Helpers refuse by throwing ReplyError, which ends the route
// before later steps run. Where a transaction is used, the events go out after its commit, so
// nobody hears of a change that was not kept. Audiences are read from stored state, so whether
// they are taken before or after a write decides who is told.
Permissions default_everyone() {
    Permissions p;
    for (auto f : {Permission::VIEW_CHANNEL, Permission::SEND_MESSAGES, Permission::READ_MESSAGE_HISTORY,
                   Permission::ATTACH_FILES, Permission::EMBED_LINKS, Permission::ADD_REACTIONS, Permission::CONNECT,
                   Permission::SPEAK, Permission::STREAM, Permission::USE_VOICE_ACTIVITY, Permission::CREATE_INVITE,
                   Permission::CHANGE_TAG})
        p |= Permissions::of(f);
    return p;
}

// Gives the name back so that check and assignment fit in one expression. It throws rather than
// returns a reply, so a caller cannot go on with a refused name.
std::string check_name(std::string_view field, const std::string& name, std::size_t max = 100) {
    if (name.empty() || name.size() > max) throw ReplyError{bad_request(std::string(field), "1 to 100 characters")};
    return name;
}

// The event joins two models that each have their own codec, so the object around them is written
// by hand as {"member": ..., "user": ...}. A client can then show the newcomer without asking for
// the user separately.
std::string member_add_json(const model::Member& m, const model::User& u) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("member");
    json::Codec<model::Member>::write(w, m);
    w.key("user");
    json::Codec<model::User>::write(w, u);
    w.end_object();
    return out;
}

// Gives the place after the last one: positions 0, 1 and 4 give 5. With no rows max is null, which
// coalesce turns into -1, so the first place is 0. SQL cannot bind a table name, so it is joined
// into the text; pass only literals, as the callers do with "channels" and "roles".
std::int32_t next_position(App& app, std::string_view table, Snowflake guild) {
    auto st = app.db->prepare(std::string("SELECT coalesce(max(position), -1) + 1 FROM ") + std::string(table) +
                              " WHERE guild_id = ?1");
    st.bind(1, guild.value);
    st.step();
    return static_cast<std::int32_t>(st.i64(0));
}

// Builds the channel without saving it, so a route can still adjust or refuse it. Its position
// comes from the stored channels, so two made in a row without a save between them would get the
// same one.
model::Channel make_channel(App& app, Snowflake guild, model::ChannelKind kind, std::string name) {
    model::Channel c;
    c.id = app.next_id();
    c.guild_id = guild;
    c.kind = kind;
    c.name = std::move(name);
    c.position = next_position(app, "channels", guild);
    // A voice channel starts with default settings, which a creation request may replace; for
    // other kinds none are filled in here.
    if (kind == model::ChannelKind::voice) c.voice = model::VoiceSettings{};
    return c;
}

// The snapshot of a guild to everyone in it, each as they see it.
void send_guild_create(App& app, Snowflake guild, Snowflake to) {
    // The snapshot is built for the same user it is sent to, so what one user may see is not sent
    // to another.
    app.hub->dispatch({to}, "guildCreate", json::to_text(guild_snapshot(app, guild, to)));
}

// Shared by leaving and kicking; it checks no rights, so the caller must have done so. The row is
// deleted before the member list is read: those who remain get guildMemberRemove, while the one
// who left, no longer in the list, gets guildDelete.
void remove_member(App& app, Snowflake guild, Snowflake user) {
    end_voice_in_guild(app, guild, user);
    app.db->prepare("DELETE FROM members WHERE guild_id = ?1 AND user_id = ?2")
        .bind(1, guild.value)
        .bind(2, user.value)
        .run();
    auto remaining = guild_member_ids(app, guild);
    app.hub->dispatch(remaining, "guildMemberRemove", json::to_text(model::GuildMemberRemove{guild, user}));
    app.hub->dispatch({user}, "guildDelete", json::to_text(model::GuildDelete{guild}));
}

// Stores the membership and tells nobody. Creating a guild relies on that silence, and
// admit_member sends the events for a join.
model::Member add_member(App& app, Snowflake guild, Snowflake user) {
    model::Member m;
    m.guild_id = guild;
    m.user_id = user;
    m.joined_at = app.now_ms();
    save_member(app, m);
    return m;
}

// Dispatches a changed channel to whoever may see it now, and its deletion to those
// who could see it before and no longer can.
void dispatch_channel(App& app, const model::Channel& c, std::string_view event,
                      const std::vector<Snowflake>& could_see = {}) {
    // The audience reflects the stored channel, so save before calling, and gather could_see
    // before the save. If A and B could see it and now A and C can, then A and C get the event and
    // B gets the deletion. With could_see left empty no deletion is sent.
    auto audience = channel_audience(app, c.id);
    app.hub->dispatch(audience, event, json::to_text(c));
    std::vector<Snowflake> lost;
    for (auto u : could_see)
        if (std::find(audience.begin(), audience.end(), u) == audience.end()) lost.push_back(u);
    if (!lost.empty()) app.hub->dispatch(lost, "channelDelete", json::to_text(model::ChannelDelete{c.id, c.guild_id}));
}

// Overwrites that change (added, edited or removed) must each concern a role below
// the actor or a member the actor outranks (or the actor themselves), and allow or
// deny only rights the actor holds in the guild: otherwise an overwrite on
// the actor or on a role they may hand out gives them rights nobody gave them.
void require_overwrites_below(App& app, const GuildView& view, const std::vector<model::PermissionOverwrite>& before,
                              const std::vector<model::PermissionOverwrite>& after) {
    auto check = [&](const model::PermissionOverwrite& o) {
        // Allowed and denied bits are joined and the actor's own rights masked away; a bit left
        // over is one the actor lacks. With rights 0110, allowing 0010 and denying 1000 leaves
        // 1000 and is refused. This comes before the test for the actor's own overwrite, which
        // therefore escapes only the comparison of rank.
        if (((o.allow.bits | o.deny.bits) & ~view.base.bits) != 0) throw ReplyError{forbidden()};
        if (const auto* role = std::get_if<model::RoleTarget>(&o.target)) {
            for (const auto& r : view.roles)
                if (r.id == role->id) require_role_below(view, r.position);
            return;
        }
        const auto& member = std::get<model::MemberTarget>(o.target);
        if (member.id == view.member.user_id) return;
        // Someone who is no longer a member has no rank to compare, so an overwrite they left
        // behind can still be edited or removed by an actor who holds its rights.
        if (auto m = load_member(app, view.guild.id, member.id)) require_outranks(view, *m);
    };
    // An overwrite is unchanged if an equal one stands anywhere in the other list. A client can
    // thus send back the whole list, in another order too, and keep entries the actor could not
    // have set.
    auto changed = [](const model::PermissionOverwrite& o, const std::vector<model::PermissionOverwrite>& in) {
        return std::find(in.begin(), in.end(), o) == in.end();
    };
    // An edited overwrite differs from both lists, so its new form is checked in this pass and its
    // old form in the next. An added one is met only here and a removed one only there. Checking
    // the old form stops an actor from lifting a denial of a right they do not hold.
    for (const auto& o : after)
        if (changed(o, before)) check(o);
    for (const auto& o : before)
        if (changed(o, after)) check(o);
}

// Returns the view and hands the channel out through the last parameter, which is written only on
// success. A hidden channel gets the same not-found reply as a missing one, so the answer does not
// reveal that it exists. Callers still have to check the right for what they do.
GuildView guild_of_channel(App& app, Snowflake channel, Snowflake viewer, model::Channel& out) {
    auto c = load_channel(app, channel);
    if (!c) throw ReplyError{not_found()};
    auto view = guild_view(app, c->guild_id, viewer);
    if (!view.in(*c).has(Permission::VIEW_CHANNEL)) throw ReplyError{not_found()};
    out = std::move(*c);
    return view;
}

// An expired or used-up invite reads like an unknown code, though its row stays stored. Routes
// that join, preview or list go through here and so share one rule of what is valid.
std::optional<model::Invite> load_invite(App& app, std::string_view code) {
    auto st = app.db->prepare("SELECT data FROM invites WHERE code = ?1");
    st.bind(1, code);
    if (!st.step()) return std::nullopt;
    auto inv = parse_stored<model::Invite>(st.text(0));
    // An invite whose expiry equals the present millisecond has already expired.
    if (inv.expires_at && *inv.expires_at <= app.now_ms()) return std::nullopt;
    // No maximum and a maximum of 0 both mean unlimited. With a maximum of 5, the fifth join
    // stores uses as 5 and the next load finds nothing.
    if (inv.max_uses && *inv.max_uses != 0 && inv.uses >= *inv.max_uses) return std::nullopt;
    return inv;
}

// What an overwrite change names: the role, or the member by user name.
model::AuditTarget overwrite_audit_target(App& app, const model::OverwriteTarget& t) {
    // The name is looked up at the time of logging. If the role or user cannot be loaded, the
    // target carries the id alone, so an overwrite for someone gone can still be logged.
    if (const auto* role = std::get_if<model::RoleTarget>(&t)) {
        auto r = load_role(app, role->id);
        return audit_target(model::AuditTargetKind::role, role->id,
                            r ? std::optional<std::string>(r->name) : std::nullopt);
    }
    const auto id = std::get<model::MemberTarget>(t).id;
    auto u = load_user(app, id);
    return audit_target(model::AuditTargetKind::user, id, u ? std::optional<std::string>(u->username) : std::nullopt);
}

// A channel update's entry lists each property that changed with its value before
// and after, and each overwrite's allowed and denied bits by the role or member they
// are for: without them a rename, a channel made private or a permission taken away
// all read the same in the log. The voice path has an entry of its own.
std::vector<model::AuditChange> channel_update_changes(App& app, const model::Channel& before,
                                                       const model::Channel& after) {
    std::vector<model::AuditChange> changes;
    // One lambda serves plain fields and optionals: the requires test picks the branch at compile
    // time. An empty optional gives no text, so a topic set for the first time has a new side and
    // no old one.
    auto text = [](const auto& v) -> std::optional<std::string> {
        if constexpr (requires { v.has_value(); }) {
            if (!v) return std::nullopt;
            return json::to_text(*v);
        } else {
            return json::to_text(v);
        }
    };
    // Equal values add nothing, so an empty result means that none of the properties compared here
    // changed. The channel route uses this to decide whether an update entry is needed beside the
    // one for the voice path.
    auto changed = [&](const char* key, const auto& old_value, const auto& new_value) {
        if (old_value != new_value) changes.push_back(audit_change(key, text(old_value), text(new_value)));
    };
    changed("name", before.name, after.name);
    changed("topic", before.topic, after.topic);
    changed("parent", before.parent_id, after.parent_id);
    changed("position", before.position, after.position);
    changed("nameAlign", before.name_align, after.name_align);
    // A channel without voice settings is compared as if it had the defaults, so gaining settings
    // equal to them is not listed as a change.
    const model::VoiceSettings no_voice;
    const auto& vb = before.voice ? *before.voice : no_voice;
    const auto& va = after.voice ? *after.voice : no_voice;
    changed("maxUsers", vb.max_users, va.max_users);
    changed("audioProfile", vb.audio_profile, va.audio_profile);
    changed("maxBitrateKbps", vb.max_bitrate_kbps, va.max_bitrate_kbps);
    changed("forcePushToTalk", vb.force_push_to_talk, va.force_push_to_talk);

    auto find = [](const model::Channel& ch, const model::OverwriteTarget& t) -> const model::PermissionOverwrite* {
        for (const auto& o : ch.permission_overwrites)
            if (o.target == t) return &o;
        return nullptr;
    };
    // Gathers each target once from both lists, so an overwrite in both is compared once, and one
    // that was added or removed is still found.
    std::vector<model::OverwriteTarget> seen;
    for (const auto* list : {&before.permission_overwrites, &after.permission_overwrites})
        for (const auto& o : *list)
            if (std::find(seen.begin(), seen.end(), o.target) == seen.end()) seen.push_back(o.target);
    for (const auto& t : seen) {
        const auto* old_o = find(before, t);
        const auto* new_o = find(after, t);
        // A missing overwrite allows and denies nothing; its side of the change is left out.
        auto bits = [](const model::PermissionOverwrite* o,
                       Permissions model::PermissionOverwrite::*which) -> std::optional<std::string> {
            if (!o) return std::nullopt;
            // The mask goes out as a JSON string of decimal digits, as a reader that keeps numbers
            // as doubles loses exactness above 2^53.
            return json::to_text(std::to_string((o->*which).bits));
        };
        // Each half is an entry of its own. Going from allow 8, deny 0 to allow 0, deny 8 gives
        // two entries with the same target; changing only the denied bits gives one.
        for (auto [key, which] : {std::pair{"allow", &model::PermissionOverwrite::allow},
                                  std::pair{"deny", &model::PermissionOverwrite::deny}}) {
            // For the comparison a missing overwrite counts as 0, so adding or removing one that
            // allows and denies nothing leaves no entry.
            const std::uint64_t was = old_o ? (old_o->*which).bits : 0;
            const std::uint64_t now = new_o ? (new_o->*which).bits : 0;
            if (was == now) continue;
            auto c = audit_change(key, bits(old_o, which), bits(new_o, which));
            c.target = overwrite_audit_target(app, t);
            changes.push_back(std::move(c));
        }
    }
    return changes;
}

// Serves both a new invite and a counted use: when the code exists, only its data is replaced and
// the guild_id column stays as first stored.
void save_invite(App& app, const model::Invite& inv) {
    app.db
        ->prepare(
            "INSERT INTO invites(code, guild_id, data) VALUES(?1, ?2, ?3) ON CONFLICT(code) DO UPDATE SET data = "
            "excluded.data")
        .bind(1, inv.code)
        .bind(2, inv.guild_id.value)
        .bind(3, json::to_text(inv))
        .run();
}

}  // namespace

// Stores the guild, its everyone role, the owner's membership and two starting channels, then
// reads the snapshot back as the owner sees it. It opens no transaction and dispatches nothing: a
// caller that wants all or nothing must wrap it, as the creation route does.
model::GuildSnapshot create_guild(App& app, Snowflake owner, std::string name) {
    model::Guild g;
    g.id = app.next_id();
    g.name = std::move(name);
    g.owner_id = owner;
    save_guild(app, g);
    model::Role everyone;
    everyone.id = g.id;  // the everyone role shares the guild's id
    everyone.guild_id = g.id;
    everyone.name = "@everyone";
    everyone.permissions = default_everyone();
    save_role(app, everyone);
    add_member(app, g.id, owner);
    // Saved before the next one is made, so that next_position sees it: this channel gets position
    // 0 and the voice channel 1.
    save_channel(app, make_channel(app, g.id, model::ChannelKind::text, "general"));
    save_channel(app, make_channel(app, g.id, model::ChannelKind::voice, "General"));
    return guild_snapshot(app, g.id, owner);
}

// Checks neither rights nor the name and sends no event; those are left to the caller.
model::Channel create_channel(App& app, Snowflake guild, model::ChannelKind kind, std::string name) {
    auto c = make_channel(app, guild, kind, std::move(name));
    save_channel(app, c);
    return c;
}

model::Member join_guild(App& app, Snowflake guild, Snowflake user) { return add_member(app, guild, user); }

// The membership is stored first, since the member list and the snapshot below are read back and
// must include it. Bans and existing membership are not looked at here; the invite route tests
// both before calling.
void admit_member(App& app, Snowflake guild, Snowflake user) {
    auto m = join_guild(app, guild, user);
    auto others = guild_member_ids(app, guild);
    // The newcomer gets the whole guild in a guildCreate instead of an event about their own
    // joining.
    std::erase(others, user);
    app.hub->dispatch(others, "guildMemberAdd", member_add_json(m, require_user(app, user)));
    // The member event carries no presence; the guild learns it apart.
    app.hub->introduce_presence(user, std::move(others));
    send_guild_create(app, guild, user);
}

void add_guild_routes(Router& r) {
    r.add("POST", "/v1/guilds", [](RouteCtx& c) {
        auto body = parse_body<model::NameBody>(c.req);
        check_name("name", body.name);
        // Several rows are written for one guild; without the transaction a failure midway could
        // leave a guild with no everyone role or no channels.
        Database::Transaction tx(*c.app.db);
        auto snapshot = create_guild(c.app, c.user_id, body.name);
        tx.commit();
        // Serialised once and used for both the event and the reply, so the two cannot differ.
        auto text = json::to_text(snapshot);
        c.app.hub->dispatch({c.user_id}, "guildCreate", text);
        return json_reply(text);
    });

    r.add(
        "GET", "/v1/guilds/{}",
        [](RouteCtx& c) { return json_reply(json::to_text(guild_snapshot(c.app, c.id(0), c.user_id))); }, true,
        BodyKind::none);

    r.add("PATCH", "/v1/guilds/{}", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_GUILD);
        auto body = parse_body<model::UpdateGuildRequest>(c.req);
        // A reference into the view, so the edits below change view.guild itself and fields the
        // request leaves out keep their loaded values.
        auto& g = view.guild;
        if (body.name) g.name = check_name("name", *body.name);
        if (body.access) g.access = *body.access;
        // Such a field has three states: absent keeps the stored value, cleared removes it and set
        // replaces it. A plain optional could not tell absent from cleared. The same pair of tests
        // serves category and locale.
        if (body.description.is_cleared()) g.description.reset();
        if (body.description.is_set()) g.description = body.description.value();
        if (body.category.is_cleared()) g.category.reset();
        if (body.category.is_set()) g.category = body.category.value();
        if (body.locale.is_cleared()) g.locale.reset();
        if (body.locale.is_set()) g.locale = body.locale.value();
        if (body.member_tags) g.member_tags = *body.member_tags;
        save_guild(c.app, g);
        audit_action(c.app, g.id, c.user_id, "guild.update", model::AuditGroup::community,
                     audit_target(model::AuditTargetKind::guild, g.id, g.name));
        auto text = json::to_text(g);
        c.app.hub->dispatch(guild_member_ids(c.app, g.id), "guildUpdate", text);
        return json_reply(text);
    });

    r.add("POST", "/v1/guilds/{}/delete", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        // Ownership decides, not a permission, so no right given by a role is enough to delete the
        // guild.
        if (view.guild.owner_id != c.user_id) return forbidden();
        auto body = parse_body<model::PasswordBody>(c.req);
        auto st = c.app.db->prepare("SELECT password_hash FROM users WHERE id = ?1");
        st.bind(1, c.user_id.value);
        // Being logged in is not enough here: the password must match the stored hash before
        // anything is touched, and a user row that cannot be found is answered like a wrong
        // password.
        if (!st.step() || !check_password(st.text(0), body.password)) return bad_request("password", "wrong password");
        // Taken while the guild still exists, because the event that uses it is sent after the
        // deletion.
        auto members = guild_member_ids(c.app, view.guild.id);
        // Voice is ended while the guild's channels can still be listed, and before the
        // transaction begins.
        for (const auto& ch : guild_channels(c.app, view.guild.id)) end_voice_in_channel(c.app, ch.id);
        Database::Transaction tx(*c.app.db);
        // Messages and attachments are picked through the channels table, so both deletes must run
        // while the channel rows are still there, before the guild row is deleted.
        c.app.db->prepare("DELETE FROM messages WHERE channel_id IN (SELECT id FROM channels WHERE guild_id = ?1)")
            .bind(1, view.guild.id.value)
            .run();
        remove_attachments(c.app, "channel_id IN (SELECT id FROM channels WHERE guild_id = ?1)", view.guild.id.value);
        c.app.db->prepare("DELETE FROM guilds WHERE id = ?1").bind(1, view.guild.id.value).run();
        tx.commit();
        c.app.hub->dispatch(members, "guildDelete", json::to_text(model::GuildDelete{view.guild.id}));
        return no_content();
    });

    r.add(
        "DELETE", "/v1/guilds/{}/members/@me",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            // Otherwise owner_id would name someone who is not a member. An owner can delete the
            // guild instead.
            if (view.guild.owner_id == c.user_id) return bad_request("guildId", "the owner cannot leave");
            remove_member(c.app, view.guild.id, c.user_id);
            return no_content();
        },
        true, BodyKind::none);

    r.add("PATCH", "/v1/guilds/{}/members/@me", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        auto body = parse_body<model::SetGuildNickRequest>(c.req);
        if (body.nick && body.nick->size() > 32) return bad_request("nick", "too long");
        // An absent nick and an empty one both remove it, so {"nick": ""} ends with none stored
        // rather than an empty text.
        view.member.nick = body.nick && !body.nick->empty() ? body.nick : std::nullopt;
        save_member(c.app, view.member);
        auto text = json::to_text(view.member);
        c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildMemberUpdate", text);
        return json_reply(text);
    });

    r.add(
        "GET", "/v1/guilds/{}/members",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            std::vector<model::GuildMember> out;
            // Members and users are stored apart and joined here one by one. A member whose user
            // cannot be loaded is left out instead of failing the whole list.
            for (auto& m : guild_members(c.app, view.guild.id))
                if (auto u = load_user(c.app, m.user_id))
                    out.push_back(model::GuildMember{std::move(m), std::move(*u)});
            return json_reply(list_json(out));
        },
        true, BodyKind::none);

    r.add(
        "DELETE", "/v1/guilds/{}/members/{}",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, Permission::KICK_MEMBERS);
            auto target = c.id(1);
            // The owner is refused outright, before rank is compared, so no role however high lets
            // anyone kick them.
            if (target == view.guild.owner_id) return forbidden();
            auto member = load_member(c.app, view.guild.id, target);
            if (!member) return not_found();
            // Throws if the actor does not stand above the target, so nothing has been removed
            // when a kick is refused.
            require_outranks(view, *member);
            remove_member(c.app, view.guild.id, target);
            audit_action(c.app, view.guild.id, c.user_id, "member.kick", model::AuditGroup::members,
                         audit_target(model::AuditTargetKind::user, target));
            return no_content();
        },
        true, BodyKind::none);

    // Shared by PUT and DELETE, which differ only in assign. Repeating either leaves the role list
    // as it was: a role already held is not added twice, and taking one not held erases nothing.
    auto set_role = [](RouteCtx& c, bool assign) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_ROLES);
        auto member = load_member(c.app, view.guild.id, c.id(1));
        auto role = load_role(c.app, c.id(2));
        // load_role goes by id alone, so the role's guild has to be compared here. The everyone
        // role has the guild's own id and belongs to everybody, so it can be neither given nor
        // taken and is answered as not found.
        if (!member || !role || role->guild_id != view.guild.id || role->id == view.guild.id) return not_found();
        require_role_below(view, role->position);
        // Nobody outranks themselves, so the rank test is skipped for one's own roles; the role
        // must still be below the actor by the check above.
        if (member->user_id != c.user_id) require_outranks(view, *member);
        auto& ids = member->role_ids;
        auto it = std::find(ids.begin(), ids.end(), role->id);
        if (assign && it == ids.end()) ids.push_back(role->id);
        if (!assign && it != ids.end()) ids.erase(it);
        save_member(c.app, *member);
        // The log names the member and which role was given or taken, by its id, as the
        // audit view reads a change of roles.
        const std::string role_list = "[\"" + std::to_string(role->id.value) + "\"]";
        // A role given has only a new side and a role taken only an old side, each a list with
        // that one id, such as ["42"]. The member's other roles are not listed.
        write_audit(c.app, view.guild.id, c.user_id,
                    AuditRecord{"member.roles_update",
                                model::AuditGroup::roles,
                                {audit_target(model::AuditTargetKind::user, member->user_id)},
                                {assign ? audit_change("roles", std::nullopt, role_list)
                                        : audit_change("roles", role_list, std::nullopt)},
                                {}});
        auto text = json::to_text(*member);
        c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildMemberUpdate", text);
        // Comes after the save, so that voice is held to the new roles and not the former ones.
        hold_voice_to_permissions(c.app, view.guild.id, c.user_id);
        return json_reply(text);
    };
    // The lambda is captured by copy, because add_guild_routes has returned by the time a request
    // comes in and a reference to its local would dangle.
    r.add(
        "PUT", "/v1/guilds/{}/members/{}/roles/{}", [set_role](RouteCtx& c) { return set_role(c, true); }, true,
        BodyKind::none);
    r.add(
        "DELETE", "/v1/guilds/{}/members/{}/roles/{}", [set_role](RouteCtx& c) { return set_role(c, false); }, true,
        BodyKind::none);

    // ---- Channels
    r.add("POST", "/v1/guilds/{}/channels", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_CHANNELS);
        auto body = parse_body<model::CreateChannelRequest>(c.req);
        // Refused here so that a channel of no usable kind is never stored by this route.
        if (body.kind == model::ChannelKind::unknown) return bad_request("kind", "unknown channel kind");
        // Nothing is stored until save_channel below, so a refusal in between leaves no half-made
        // channel.
        auto ch = make_channel(c.app, view.guild.id, body.kind, check_name("name", body.name));
        if (body.parent_id) {
            auto parent = load_channel(c.app, *body.parent_id);
            // The parent must exist, belong to this guild and be a category; ids are looked up
            // across guilds, so the guild has to be compared.
            if (!parent || parent->guild_id != view.guild.id || parent->kind != model::ChannelKind::category)
                return bad_request("parentId", "not a category of this guild");
            ch.parent_id = body.parent_id;
        }
        if (body.position) ch.position = *body.position;
        ch.topic = body.topic;
        // Without voice settings in the request, a voice channel keeps the defaults from
        // make_channel.
        if (body.voice) ch.voice = body.voice;
        if (body.permission_overwrites) {
            // With an empty list as the former state, each overwrite given counts as added and is
            // checked.
            require_overwrites_below(c.app, view, {}, *body.permission_overwrites);
            ch.permission_overwrites = *body.permission_overwrites;
        }
        if (body.name_align) ch.name_align = *body.name_align;
        save_channel(c.app, ch);
        audit_action(c.app, view.guild.id, c.user_id, "channel.create", model::AuditGroup::channels,
                     audit_target(model::AuditTargetKind::channel, ch.id, ch.name));
        // The audience is worked out from the saved channel, overwrites included, so a channel
        // created private is announced only to those who may see it.
        dispatch_channel(c.app, ch, "channelCreate");
        return json_reply(json::to_text(ch));
    });

    r.add("PATCH", "/v1/channels/{}", [](RouteCtx& c) {
        model::Channel ch;
        auto view = guild_of_channel(c.app, c.id(0), c.user_id, ch);
        // The right is judged inside this channel, with its overwrites, and not for the guild as a
        // whole. The caller has been shown to see the channel, so a forbidden reply reveals
        // nothing new.
        if (!view.in(ch).has(Permission::MANAGE_CHANNELS)) return forbidden();
        auto body = parse_body<model::UpdateChannelRequest>(c.req);
        // Must be read before the save, since it is how dispatch_channel later finds those who
        // lost sight of the channel.
        auto before = channel_audience(c.app, ch.id);
        // A full copy from before the edits, which the audit comparison needs for its old values.
        const model::Channel was = ch;
        if (body.name) ch.name = check_name("name", *body.name);
        if (body.parent_id.is_cleared()) ch.parent_id.reset();
        if (body.parent_id.is_set()) ch.parent_id = body.parent_id.value();
        if (body.position) ch.position = *body.position;
        if (body.topic.is_cleared()) ch.topic.reset();
        if (body.topic.is_set()) ch.topic = body.topic.value();
        // Read before the voice settings are replaced on the next line, so that the old and new
        // path can be compared after the save.
        const auto path_before = voice_path_of(ch);
        if (body.voice) ch.voice = body.voice;
        if (body.permission_overwrites) {
            // Here ch still holds the former overwrites, so the check must come before the
            // assignment below.
            require_overwrites_below(c.app, view, ch.permission_overwrites, *body.permission_overwrites);
            ch.permission_overwrites = *body.permission_overwrites;
        }
        if (body.name_align) ch.name_align = *body.name_align;
        save_channel(c.app, ch);
        auto changes = channel_update_changes(c.app, was, ch);
        const auto target = audit_target(model::AuditTargetKind::channel, ch.id, ch.name);
        const bool path_changed = voice_path_of(ch) != path_before;
        if (path_changed)
            write_audit(
                c.app, ch.guild_id, c.user_id,
                AuditRecord{"voice.path_change",
                            model::AuditGroup::voice,
                            {target},
                            {audit_change("path", json::to_text(path_before), json::to_text(voice_path_of(ch)))},
                            {}});
        // The update entry is left out only when the path changed and nothing else did. A rename
        // with a path change gives both entries; a request that changes nothing gives an update
        // entry with an empty list.
        if (!path_changed || !changes.empty())
            write_audit(c.app, ch.guild_id, c.user_id,
                        AuditRecord{"channel.update", model::AuditGroup::channels, {target}, std::move(changes), {}});
        // Users who could see the channel before and no longer can are sent its deletion, so their
        // clients drop it.
        dispatch_channel(c.app, ch, "channelUpdate", before);
        if (path_changed) announce_path_change(c.app, ch);
        // New overwrites can take away a right that someone in voice is using; the other fields of
        // this request give no such cause.
        if (body.permission_overwrites) hold_voice_to_permissions(c.app, ch.guild_id, c.user_id);
        return json_reply(json::to_text(ch));
    });

    r.add(
        "DELETE", "/v1/channels/{}",
        [](RouteCtx& c) {
            model::Channel ch;
            auto view = guild_of_channel(c.app, c.id(0), c.user_id, ch);
            if (!view.in(ch).has(Permission::MANAGE_CHANNELS)) return forbidden();
            // Once the channel is deleted nobody can be shown to see it, so the receivers of the
            // event are gathered first.
            auto audience = channel_audience(c.app, ch.id);
            Database::Transaction tx(*c.app.db);
            c.app.db->prepare("DELETE FROM messages WHERE channel_id = ?1").bind(1, ch.id.value).run();
            remove_attachments(c.app, "channel_id = ?1", ch.id.value);
            c.app.db->prepare("DELETE FROM channels WHERE id = ?1").bind(1, ch.id.value).run();
            // Written inside the transaction, so the log entry and the deletion are kept or
            // dropped together.
            audit_action(c.app, ch.guild_id, c.user_id, "channel.delete", model::AuditGroup::channels,
                         audit_target(model::AuditTargetKind::channel, ch.id, ch.name));
            tx.commit();
            // Runs only after the commit, so a deletion that fails leaves running calls alone.
            end_voice_in_channel(c.app, ch.id);
            c.app.hub->dispatch(audience, "channelDelete", json::to_text(model::ChannelDelete{ch.id, ch.guild_id}));
            return no_content();
        },
        true, BodyKind::none);

    r.add("PATCH", "/v1/guilds/{}/channels", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_CHANNELS);
        // The body is a bare JSON array, so it is parsed directly and an error in it is answered
        // with the parser's own text.
        auto body = json::from_text<std::vector<model::ChannelPositionUpdate>>(c.req.body);
        if (!body) return bad_request("body", body.error().text());
        std::vector<model::Channel> changed;
        std::vector<model::AuditTarget> moved;
        // A bad id midway returns without a commit, so the moves saved earlier in the loop are not
        // committed on their own.
        Database::Transaction tx(*c.app.db);
        for (const auto& p : *body) {
            auto ch = load_channel(c.app, p.id);
            if (!ch || ch->guild_id != view.guild.id) return bad_request("id", "not a channel of this guild");
            const auto before = *ch;
            ch->position = p.position;
            if (p.parent_id.is_cleared()) ch->parent_id.reset();
            if (p.parent_id.is_set()) ch->parent_id = p.parent_id.value();
            save_channel(c.app, *ch);
            // A client may send the full order of channels. Those whose place stays the same are
            // saved and dispatched like the others but not named in the log.
            if (ch->position != before.position || ch->parent_id != before.parent_id)
                moved.push_back(audit_target(model::AuditTargetKind::channel, ch->id, ch->name));
            changed.push_back(std::move(*ch));
        }
        // One entry for the whole move, naming the channels whose place changed.
        if (!moved.empty())
            write_audit(c.app, view.guild.id, c.user_id,
                        AuditRecord{"channel.reorder", model::AuditGroup::channels, std::move(moved), {}, {}});
        tx.commit();
        // Sent only after the commit, one event for each item of the request and in its order.
        for (const auto& ch : changed) dispatch_channel(c.app, ch, "channelUpdate");
        return no_content();
    });

    // ---- Roles
    r.add(
        "GET", "/v1/guilds/{}/roles",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            return json_reply(list_json(view.roles));
        },
        true, BodyKind::none);

    r.add("POST", "/v1/guilds/{}/roles", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_ROLES);
        auto body = parse_body<model::CreateRoleRequest>(c.req);
        model::Role role;
        role.id = c.app.next_id();
        role.guild_id = view.guild.id;
        role.name = check_name("name", body.name);
        // A request without permissions makes a role that grants nothing.
        role.permissions = body.permissions.value_or(Permissions{});
        // Keeps the low 24 bits, a red, green and blue byte each: 0x1FF8800 becomes 0xFF8800.
        role.color = body.color.value_or(0) & 0xFFFFFF;
        role.hoist = body.hoist.value_or(false);
        role.mentionable = body.mentionable.value_or(false);
        role.position = next_position(c.app, "roles", view.guild.id);
        // Nobody hands out rights they do not hold themselves.
        if ((role.permissions.bits & ~view.base.bits) != 0) return forbidden();
        save_role(c.app, role);
        audit_action(c.app, view.guild.id, c.user_id, "role.create", model::AuditGroup::roles,
                     audit_target(model::AuditTargetKind::role, role.id, role.name));
        auto text = json::to_text(role);
        c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildRoleCreate", text);
        return json_reply(text);
    });

    r.add("PATCH", "/v1/guilds/{}/roles/{}", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_ROLES);
        auto role = load_role(c.app, c.id(1));
        if (!role || role->guild_id != view.guild.id) return not_found();
        require_role_below(view, role->position);
        auto body = parse_body<model::UpdateRoleRequest>(c.req);
        // Both the present place and the wanted one must be below the actor; otherwise a low role
        // could be lifted above the person moving it.
        if (body.position) require_role_below(view, *body.position);
        const model::Role before = *role;
        if (body.name) role->name = check_name("name", *body.name);
        if (body.permissions) {
            // The whole new mask is tested, not just the added bits. An actor with rights 011 may
            // not save 101 even if the role already had 100, but can still rename it by leaving
            // permissions out. The role here is a loaded copy, so returning keeps the stored one
            // unchanged.
            if ((body.permissions->bits & ~view.base.bits) != 0) return forbidden();
            role->permissions = *body.permissions;
        }
        if (body.color) role->color = *body.color & 0xFFFFFF;
        if (body.hoist) role->hoist = *body.hoist;
        if (body.mentionable) role->mentionable = *body.mentionable;
        if (body.position) role->position = *body.position;
        save_role(c.app, *role);
        // The log says what changed, each property with its value before and after.
        std::vector<model::AuditChange> changes;
        auto changed = [&](const char* key, const auto& old_value, const auto& new_value) {
            if (old_value != new_value)
                changes.push_back(audit_change(key, json::to_text(old_value), json::to_text(new_value)));
        };
        changed("name", before.name, role->name);
        changed("color", before.color, role->color);
        changed("hoist", before.hoist, role->hoist);
        changed("mentionable", before.mentionable, role->mentionable);
        changed("position", before.position, role->position);
        // Logged as a string of decimal digits, the same form as the overwrite bits in a channel's
        // entry, so it does not go through the lambda above.
        if (before.permissions != role->permissions)
            changes.push_back(audit_change("permissions", json::to_text(std::to_string(before.permissions.bits)),
                                           json::to_text(std::to_string(role->permissions.bits))));
        write_audit(c.app, view.guild.id, c.user_id,
                    AuditRecord{"role.update",
                                model::AuditGroup::roles,
                                {audit_target(model::AuditTargetKind::role, role->id, role->name)},
                                std::move(changes),
                                {}});
        auto text = json::to_text(*role);
        c.app.hub->dispatch(guild_member_ids(c.app, view.guild.id), "guildRoleUpdate", text);
        // Skipped when the mask is the same, so a new name or colour does not set off a check of
        // voice.
        if (before.permissions != role->permissions) hold_voice_to_permissions(c.app, view.guild.id, c.user_id);
        return json_reply(text);
    });

    r.add(
        "DELETE", "/v1/guilds/{}/roles/{}",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            require(view, Permission::MANAGE_ROLES);
            auto role = load_role(c.app, c.id(1));
            if (!role || role->guild_id != view.guild.id) return not_found();
            // The everyone role is a stored row like the others and loads normally, so it has to
            // be caught by its id.
            if (role->id == view.guild.id) return bad_request("roleId", "the everyone role cannot be deleted");
            require_role_below(view, role->position);
            Database::Transaction tx(*c.app.db);
            std::vector<model::Member> changed;
            // Each member carries their own list of role ids. The id is taken out of each holder's
            // list before the role row goes, so that no member is left naming a role that does not
            // exist.
            for (auto& m : guild_members(c.app, view.guild.id)) {
                auto it = std::find(m.role_ids.begin(), m.role_ids.end(), role->id);
                if (it == m.role_ids.end()) continue;
                m.role_ids.erase(it);
                save_member(c.app, m);
                // Kept for the events, which wait until the commit.
                changed.push_back(m);
            }
            c.app.db->prepare("DELETE FROM roles WHERE id = ?1").bind(1, role->id.value).run();
            audit_action(c.app, view.guild.id, c.user_id, "role.delete", model::AuditGroup::roles,
                         audit_target(model::AuditTargetKind::role, role->id, role->name));
            tx.commit();
            auto members = guild_member_ids(c.app, view.guild.id);
            c.app.hub->dispatch(members, "guildRoleDelete",
                                json::to_text(model::GuildRoleDelete{view.guild.id, role->id}));
            // The role's deletion is announced first, then each member who lost it: three holders
            // make four dispatches, all to the same list read once.
            for (const auto& m : changed) c.app.hub->dispatch(members, "guildMemberUpdate", json::to_text(m));
            // If nobody held the role, no member's list changed and voice needs no check.
            if (!changed.empty()) hold_voice_to_permissions(c.app, view.guild.id, c.user_id);
            return no_content();
        },
        true, BodyKind::none);

    r.add("PATCH", "/v1/guilds/{}/roles", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::MANAGE_ROLES);
        auto body = json::from_text<std::vector<model::RolePositionUpdate>>(c.req.body);
        if (!body) return bad_request("body", body.error().text());
        std::vector<model::Role> changed;
        std::vector<model::AuditTarget> moved;
        Database::Transaction tx(*c.app.db);
        for (const auto& p : *body) {
            auto role = load_role(c.app, p.id);
            if (!role || role->guild_id != view.guild.id) return bad_request("id", "not a role of this guild");
            // The role must be below the actor both where it stands and where it is going. A throw
            // from either check leaves before the commit, so a refused item also keeps earlier
            // ones in the list from being committed.
            require_role_below(view, role->position);
            require_role_below(view, p.position);
            // Compared before the assignment below, after which the old place would be lost.
            if (role->position != p.position)
                moved.push_back(audit_target(model::AuditTargetKind::role, role->id, role->name));
            role->position = p.position;
            save_role(c.app, *role);
            changed.push_back(std::move(*role));
        }
        if (!moved.empty())
            write_audit(c.app, view.guild.id, c.user_id,
                        AuditRecord{"role.reorder", model::AuditGroup::roles, std::move(moved), {}, {}});
        tx.commit();
        // Role events go to the whole guild, unlike channel events, so one member list serves all
        // of them.
        auto members = guild_member_ids(c.app, view.guild.id);
        for (const auto& role : changed) c.app.hub->dispatch(members, "guildRoleUpdate", json::to_text(role));
        return no_content();
    });

    // ---- Invites
    r.add("POST", "/v1/guilds/{}/invites", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        require(view, Permission::CREATE_INVITE);
        model::CreateInviteRequest body;
        // The body is optional: an empty one leaves the request at its defaults instead of failing
        // to parse.
        if (!c.req.body.empty()) body = parse_body<model::CreateInviteRequest>(c.req);
        model::Invite inv;
        inv.code = random_token(6);
        inv.guild_id = view.guild.id;
        if (body.channel_id) {
            auto ch = load_channel(c.app, *body.channel_id);
            // The channel is loaded by id alone, so its guild is compared here; otherwise an
            // invite could name a channel of another guild.
            if (!ch || ch->guild_id != view.guild.id) return bad_request("channelId", "not a channel of this guild");
            inv.channel_id = body.channel_id;
        }
        inv.inviter_id = c.user_id;
        inv.max_uses = body.max_uses;
        inv.created_at = c.app.now_ms();
        // The age is in seconds and the times in milliseconds: 3600 sets the expiry 3,600,000
        // after creation. The age is capped at 365 days before it is multiplied, which also keeps
        // the product from overflowing. An absent age or 0 sets no expiry.
        if (body.max_age_secs && *body.max_age_secs > 0)
            inv.expires_at = inv.created_at + std::min<std::uint64_t>(*body.max_age_secs, 365ull * 86400) * 1000;
        save_invite(c.app, inv);
        // An invite is known by its code and has no numeric id, so the target's id is empty and
        // the code takes the place of the name.
        write_audit(c.app, view.guild.id, c.user_id,
                    AuditRecord{"invite.create",
                                model::AuditGroup::community,
                                {model::AuditTarget{model::AuditTargetKind::invite, std::nullopt, inv.code}},
                                {},
                                {}});
        return json_reply(json::to_text(inv));
    });

    r.add(
        "GET", "/v1/guilds/{}/invites",
        [](RouteCtx& c) {
            auto view = guild_view(c.app, c.id(0), c.user_id);
            // Only codes are read here; each is then loaded through load_invite, so expired and
            // used-up invites drop out by the same rule that governs joining.
            auto st = c.app.db->prepare("SELECT code FROM invites WHERE guild_id = ?1 ORDER BY rowid");
            st.bind(1, view.guild.id.value);
            std::vector<std::string> codes;
            while (st.step()) codes.push_back(st.text(0));
            std::vector<model::Invite> out;
            // Without this right the caller sees only the invites they made themselves.
            bool manage = view.base.has(Permission::MANAGE_GUILD);
            for (const auto& code : codes)
                if (auto inv = load_invite(c.app, code); inv && (manage || inv->inviter_id == c.user_id))
                    out.push_back(std::move(*inv));
            return json_reply(list_json(out));
        },
        true, BodyKind::none);

    r.add(
        "GET", "/v1/invites/{}",
        [](RouteCtx& c) {
            // Previewing does not count as a use, so it can be repeated without wearing out the
            // invite.
            auto inv = load_invite(c.app, c.params.at(0));
            if (!inv) return not_found();
            auto g = load_guild(c.app, inv->guild_id);
            if (!g) return not_found();
            // Holds a few facts about the guild, such as its name and member count, and no
            // channels, roles or user names. Nothing here depends on who is asking.
            model::InvitePreview p;
            p.code = inv->code;
            p.guild_id = g->id;
            p.guild_name = g->name;
            p.member_count = guild_member_ids(c.app, g->id).size();
            p.expires_at = inv->expires_at;
            p.access = g->access;
            p.description = g->description;
            p.category = g->category;
            return json_reply(json::to_text(p));
        },
        false, BodyKind::none);

    r.add(
        "POST", "/v1/invites/{}",
        [](RouteCtx& c) {
            auto inv = load_invite(c.app, c.params.at(0));
            if (!inv) return not_found();
            auto guild = inv->guild_id;
            // Tested before the use is counted, so a banned user cannot use up an invite.
            if (is_banned(c.app, guild, c.user_id)) return forbidden();
            // Someone already in the guild just gets the snapshot: no use is spent, their
            // membership is not overwritten and no second arrival is announced.
            if (!load_member(c.app, guild, c.user_id)) {
                // The use is stored before the member is admitted. With a maximum of 1, uses goes
                // from 0 to 1 here and the next load_invite finds nothing.
                inv->uses += 1;
                save_invite(c.app, *inv);
                admit_member(c.app, guild, c.user_id);
            }
            return json_reply(json::to_text(guild_snapshot(c.app, guild, c.user_id)));
        },
        true, BodyKind::none);

    r.add(
        "DELETE", "/v1/invites/{}",
        [](RouteCtx& c) {
            // Read directly and not through load_invite, which hides expired and used-up invites;
            // these can therefore still be deleted.
            auto st = c.app.db->prepare("SELECT data FROM invites WHERE code = ?1");
            st.bind(1, c.params.at(0));
            if (!st.step()) return not_found();
            auto inv = parse_stored<model::Invite>(st.text(0));
            auto view = guild_view(c.app, inv.guild_id, c.user_id);
            // Inviters may withdraw their own invites without a special right; removing someone
            // else's takes MANAGE_GUILD.
            if (inv.inviter_id != c.user_id && !view.base.has(Permission::MANAGE_GUILD)) return forbidden();
            c.app.db->prepare("DELETE FROM invites WHERE code = ?1").bind(1, inv.code).run();
            return no_content();
        },
        true, BodyKind::none);
}

}  // namespace oru::chat

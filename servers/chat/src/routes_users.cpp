// The signed-in user: profile, entitlements, preferences and notification settings.

#include "gateway.hpp"
#include "store.hpp"

#include "oru/codec/account/settings.hpp"
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/common/limits.hpp"
#include "oru/codec/account/user.hpp"

namespace oru::chat {

using model::Snowflake;

// Everyone who shares a guild or a conversation with the user, and the user.
std::vector<Snowflake> people_who_see(App& app, Snowflake user) {
    // UNION drops duplicates across the branches, so someone who shares two guilds and a
    // conversation with the user is returned once and gets one event. Relationships count too,
    // unless the user's own row says blocked; a blocked person who shares a guild still comes in
    // through the first branch. The last SELECT keeps the user in the result even with no guilds,
    // conversations or relationships.
    auto st = app.db->prepare(
        "SELECT DISTINCT m2.user_id FROM members m1 JOIN members m2 ON m1.guild_id = m2.guild_id WHERE m1.user_id = ?1 "
        "UNION SELECT DISTINCT r2.user_id FROM dm_recipients r1 JOIN dm_recipients r2 ON r1.channel_id = r2.channel_id "
        "WHERE r1.user_id = ?1 "
        "UNION SELECT other_id FROM relationships WHERE user_id = ?1 AND kind <> 'blocked' "
        "UNION SELECT ?1");
    st.bind(1, user.value);
    std::vector<Snowflake> out;
    while (st.step()) out.push_back(Snowflake{st.u64(0)});
    return out;
}

namespace {

// A patch field has three states: cleared empties the target, set overwrites it, and neither
// leaves the stored value alone.
template <class T>
void apply_patch(std::optional<T>& target, const model::Patch<T>& p) {
    if (p.is_cleared()) target.reset();
    if (p.is_set()) target = p.value();
}
// For a target that cannot be empty: the caller names the value that clearing stands for, as
// `inherit` does for a notification level.
template <class T>
void apply_patch(T& target, const model::Patch<T>& p, T cleared) {
    if (p.is_cleared()) target = cleared;
    if (p.is_set()) target = p.value();
}

void apply(model::Preferences& p, const model::PreferencesPatch& patch) {
    if (patch.sounds) {
        if (patch.sounds->set) p.sounds.set = *patch.sounds->set;
        // Only the events switched off are stored. A patch of {a: false, b: true} puts a into
        // `off` and takes b out; an event no patch has named is not in `off`. Repeating a patch
        // changes nothing.
        for (const auto& [event, on] : patch.sounds->events) {
            if (on)
                p.sounds.off.erase(event);
            else
                p.sounds.off.insert(event);
        }
    }
    // Replaced as a whole, unlike the sounds above, which are merged event by event.
    if (patch.status_colors) p.status_colors = *patch.status_colors;
}

void apply(model::ScopeNotificationSettings& s, const model::ScopeNotificationPatch& p) {
    apply_patch(s.level, p.level, model::NotificationLevel::inherit);
    apply_patch(s.mute_until, p.mute_until);
}

void apply(std::map<Snowflake, model::ScopeNotificationSettings>& scopes, const model::ScopePatchMap& patch) {
    // A null entry removes the scope's settings, and does nothing if there were none. Any other
    // entry creates the scope with defaults when it is new, then patches it, so clearing both
    // fields leaves an entry in the map; only null takes it out.
    for (const auto& [id, p] : patch) {
        if (!p)
            scopes.erase(id);
        else
            apply(scopes[id], *p);
    }
}

void apply(model::NotificationSettings& n, const model::NotificationSettingsPatch& patch) {
    if (patch.global) {
        auto& g = n.global;
        const auto& p = *patch.global;
        if (p.desktop) g.desktop = *p.desktop;
        if (p.mobile_push) g.mobile_push = *p.mobile_push;
        if (p.previews) g.previews = *p.previews;
        if (p.sound) g.sound = *p.sound;
        if (p.quiet_when_dnd) g.quiet_when_dnd = *p.quiet_when_dnd;
        if (p.quiet_phone_on_desktop) g.quiet_phone_on_desktop = *p.quiet_phone_on_desktop;
        if (p.types) {
            auto& t = g.types;
            const auto& q = *p.types;
            if (q.message) t.message = *q.message;
            if (q.mention) t.mention = *q.mention;
            if (q.reply) t.reply = *q.reply;
            if (q.dm) t.dm = *q.dm;
            if (q.friend_request) t.friend_request = *q.friend_request;
            if (q.nudge) t.nudge = *q.nudge;
            if (q.reaction) t.reaction = *q.reaction;
        }
    }
    if (patch.guilds) {
        for (const auto& [id, p] : *patch.guilds) {
            // Null drops the guild's entry along with the category and channel settings nested in
            // it.
            if (!p) {
                n.guilds.erase(id);
                continue;
            }
            auto& g = n.guilds[id];
            apply_patch(g.level, p->level, model::NotificationLevel::inherit);
            apply_patch(g.mute_until, p->mute_until);
            // Merged by scope id: categories and channels the patch doesn't name keep their
            // settings.
            if (p->categories) apply(g.categories, *p->categories);
            if (p->channels) apply(g.channels, *p->channels);
        }
    }
    if (patch.dms) {
        for (const auto& [id, p] : *patch.dms) {
            if (!p)
                n.dms.erase(id);
            else
                apply_patch(n.dms[id].mute_until, p->mute_until);
        }
    }
}

// A settings document of the user: stored JSON, or the record's defaults.
template <class T>
T load_document(App& app, Snowflake user, const char* column) {
    // A column name cannot be bound as an SQL parameter, so it is joined into the text. It must be
    // a literal from this code, as at the callers below, never a value from a request.
    auto st = app.db->prepare(std::string("SELECT ") + column + " FROM users WHERE id = ?1");
    st.bind(1, user.value);
    // A missing row and a NULL column both give the defaults, so a user who has never changed
    // these settings needs nothing stored.
    if (st.step() && !st.is_null(0)) return parse_stored<T>(st.text(0));
    return T{};
}

// Reads the whole document, patches it in memory and writes it all back. The stored text, the
// event and the reply are the same string, and the event goes to this user alone, after the write.
template <class T, class Patch>
Response patch_document(RouteCtx& c, const char* column, std::string_view event) {
    auto patch = parse_body<Patch>(c.req);
    auto doc = load_document<T>(c.app, c.user_id, column);
    // The overload is chosen by the document's type. One for a new type must be declared above
    // this template, or the call will not find it.
    apply(doc, patch);
    auto text = json::to_text(doc);
    c.app.db->prepare(std::string("UPDATE users SET ") + column + " = ?2 WHERE id = ?1")
        .bind(1, c.user_id.value)
        .bind(2, text)
        .run();
    c.app.hub->dispatch({c.user_id}, event, text);
    return json_reply(text);
}

}  // namespace

void add_user_routes(Router& r) {
    r.add(
        "GET", "/v1/users/@me", [](RouteCtx& c) { return json_reply(json::to_text(require_user(c.app, c.user_id))); },
        true, BodyKind::none);

    // Changes are made to a local copy and saved only after the last check, so a refused request
    // changes nothing: a bio that is too long also discards a valid display name sent with it.
    r.add("PATCH", "/v1/users/@me", [](RouteCtx& c) {
        auto body = parse_body<model::UpdateMeRequest>(c.req);
        auto user = require_user(c.app, c.user_id);
        if (body.display_name.is_cleared()) user.display_name.reset();
        if (body.display_name.is_set()) {
            // size() counts bytes, not characters: 64 ASCII letters fit, but only 32 letters of
            // two UTF-8 bytes each.
            if (body.display_name.value().size() > 64) return bad_request("displayName", "too long");
            // An empty string is stored as no name, the same as clearing it, so absence has a
            // single form.
            user.display_name =
                body.display_name.value().empty() ? std::nullopt : std::optional(body.display_name.value());
        }
        if (body.bio.is_cleared()) user.bio.reset();
        if (body.bio.is_set()) {
            if (body.bio.value().size() > 1024) return bad_request("bio", "too long");
            user.bio = body.bio.value().empty() ? std::nullopt : std::optional(body.bio.value());
        }
        if (body.clear_avatar) user.avatar.reset();
        if (body.clear_banner) user.banner.reset();
        // The guild tag worn: that of a guild the user is a member of, which has one.
        if (body.tag_guild_id.is_cleared()) user.tag = std::nullopt;
        if (body.tag_guild_id.is_set()) {
            auto guild = load_guild(c.app, body.tag_guild_id.value());
            // A guild the user isn't in gets the same answer as one that does not exist, so the
            // reply does not tell them apart.
            if (!guild || !load_member(c.app, guild->id, c.user_id)) return not_found();
            if (!guild->tag) return bad_request("tagGuildId", "the guild has no tag");
            // Name, icon, text and style are taken from the guild as it is now and saved with the
            // user.
            user.tag = model::WornTag{guild->id, guild->name, guild->icon, guild->tag->text, guild->tag->style};
        }
        save_user(c.app, user);
        auto text = json::to_text(user);
        // The event carries the same text as the reply, so a field added to the user's JSON
        // reaches everyone people_who_see returns, not just the user.
        c.app.hub->dispatch(people_who_see(c.app, c.user_id), "userUpdate", text);
        return json_reply(text);
    });

    r.add(
        "GET", "/v1/users/@me/entitlements",
        [](RouteCtx& c) {
            model::MyEntitlements e;
            // The tier is the only field filled from the user; the others keep the record's
            // defaults.
            e.tier = require_user(c.app, c.user_id).tier;
            return json_reply(json::to_text(e));
        },
        true, BodyKind::none);

    r.add(
        "GET", "/v1/users/@me/preferences",
        [](RouteCtx& c) {
            return json_reply(json::to_text(load_document<model::Preferences>(c.app, c.user_id, "preferences")));
        },
        true, BodyKind::none);
    r.add("PATCH", "/v1/users/@me/preferences", [](RouteCtx& c) {
        return patch_document<model::Preferences, model::PreferencesPatch>(c, "preferences", "preferencesUpdate");
    });

    r.add(
        "GET", "/v1/users/@me/notification-settings",
        [](RouteCtx& c) {
            return json_reply(
                json::to_text(load_document<model::NotificationSettings>(c.app, c.user_id, "notification_settings")));
        },
        true, BodyKind::none);
    // The column must be the one the GET above reads, or changes would not show there.
    r.add("PATCH", "/v1/users/@me/notification-settings", [](RouteCtx& c) {
        return patch_document<model::NotificationSettings, model::NotificationSettingsPatch>(
            c, "notification_settings", "notificationSettingsUpdate");
    });
}

}  // namespace oru::chat

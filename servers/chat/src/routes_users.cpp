// The signed-in user: profile, entitlements, preferences and notification settings.

#include "gateway.hpp"
#include "store.hpp"

#include "oru/codec/rec_settings.hpp"
#include "oru/codec/rest_notification_settings.hpp"
#include "oru/codec/rest_preferences.hpp"
#include "oru/codec/rest_tiers.hpp"
#include "oru/codec/user.hpp"

namespace oru::chat {

using model::Snowflake;

// Everyone who shares a guild or a conversation with the user, and the user.
std::vector<Snowflake> people_who_see(App& app, Snowflake user) {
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

void add_user_routes(Router& r) {
    r.add("GET", "/v1/users/@me", [](RouteCtx& c) {
        return json_reply(json::to_text(require_user(c.app, c.user_id)));
    }, true, BodyKind::none);

    r.add("PATCH", "/v1/users/@me", [](RouteCtx& c) {
        auto body = parse_body<model::UpdateMeRequest>(c.req);
        auto user = require_user(c.app, c.user_id);
        if (body.display_name.is_cleared()) user.display_name.reset();
        if (body.display_name.is_set()) {
            if (body.display_name.value().size() > 64) return bad_request("displayName", "too long");
            user.display_name = body.display_name.value().empty() ? std::nullopt
                                                                  : std::optional(body.display_name.value());
        }
        if (body.bio.is_cleared()) user.bio.reset();
        if (body.bio.is_set()) {
            if (body.bio.value().size() > 1024) return bad_request("bio", "too long");
            user.bio = body.bio.value().empty() ? std::nullopt : std::optional(body.bio.value());
        }
        if (body.clear_avatar) user.avatar.reset();
        if (body.clear_banner) user.banner.reset();
        save_user(c.app, user);
        auto text = json::to_text(user);
        c.app.hub->dispatch(people_who_see(c.app, c.user_id), "userUpdate", text);
        return json_reply(text);
    });

    r.add("GET", "/v1/users/@me/entitlements", [](RouteCtx& c) {
        model::MyEntitlements e;
        return json_reply(json::to_text(e));
    }, true, BodyKind::none);

    r.add("GET", "/v1/users/@me/preferences", [](RouteCtx& c) {
        auto st = c.app.db->prepare("SELECT preferences FROM users WHERE id = ?1");
        st.bind(1, c.user_id.value);
        if (st.step() && !st.is_null(0)) return json_reply(st.text(0));
        return json_reply(json::to_text(model::Preferences{}));
    }, true, BodyKind::none);

    r.add("GET", "/v1/users/@me/notification-settings", [](RouteCtx& c) {
        auto st = c.app.db->prepare("SELECT notification_settings FROM users WHERE id = ?1");
        st.bind(1, c.user_id.value);
        if (st.step() && !st.is_null(0)) return json_reply(st.text(0));
        return json_reply(json::to_text(model::NotificationSettings{}));
    }, true, BodyKind::none);
}

}  // namespace oru::chat

// A guild's custom emoji: uploaded as a raw image, renamed and deleted by those who
// manage the guild's expressions; each change is sent to the members as the guild's
// whole emoji list.

#include "audit.hpp"
#include "extras.hpp"
#include "gateway.hpp"
#include "store.hpp"

#include "oru/codec/common/requests.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/model/common/limits.hpp"

namespace oru::chat {

using model::Permission;
using model::Snowflake;

namespace {

constexpr std::size_t max_emoji_bytes = 256 * 1024;

// Returns the name unchanged, so that it can be checked and assigned in one step; a bad one ends
// the request with a 400. "a" is too short and "my-cat" fails on the hyphen, while "my_cat"
// passes.
std::string check_emoji_name(const std::string& name) {
    if (name.size() < 2 || name.size() > 32) throw ReplyError{bad_request("name", "2 to 32 characters")};
    for (unsigned char ch : name)
        if (!std::isalnum(ch) && ch != '_') throw ReplyError{bad_request("name", "letters, digits and _ only")};
    return name;
}

// The guild is part of the condition, so an emoji id of another guild is not found and can't be
// renamed or deleted through this one.
std::optional<model::CustomEmoji> load_emoji(App& app, Snowflake guild, Snowflake id) {
    auto st = app.db->prepare("SELECT data FROM emojis WHERE id = ?1 AND guild_id = ?2");
    st.bind(1, id.value).bind(2, guild.value);
    if (!st.step()) return std::nullopt;
    return parse_stored<model::CustomEmoji>(st.text(0));
}

// Rewrites only the JSON column; the image hash and content type stored beside it stay as
// uploaded.
void save_emoji(App& app, const model::CustomEmoji& e) {
    app.db->prepare("UPDATE emojis SET data = ?2 WHERE id = ?1").bind(1, e.id.value).bind(2, json::to_text(e)).run();
}

// The slots the owner's plan gives a guild.
model::LimitCount emoji_slots(App& app, const model::Guild& guild) {
    // If the owner has no row or no tier, the default entitlements apply. A tier text that is not
    // recognised counts as free.
    model::MyEntitlements owner;
    auto st = app.db->prepare("SELECT tier FROM users WHERE id = ?1");
    st.bind(1, guild.owner_id.value);
    if (st.step() && !st.is_null(0))
        owner.tier = wire::enum_from_wire<model::TierId>(st.text(0)).value_or(model::TierId::free);
    return model::entitlement_limits(owner).custom_emoji_slots;
}

// Reads the list from the database at the time of the call, so it has to run after the change was
// written, or the members would get the old list.
void announce(App& app, Snowflake guild) {
    app.hub->dispatch(guild_member_ids(app, guild), "guildEmojisUpdate",
                      json::to_text(model::GuildEmojisUpdate{guild, guild_emojis(app, guild)}));
}

// The permission check comes first in each of the three changing routes, ahead of any lookup of
// the emoji.
GuildView expressions_manager(RouteCtx& c) {
    auto view = guild_view(c.app, c.id(0), c.user_id);
    require(view, Permission::MANAGE_EXPRESSIONS);
    return view;
}

void audit_emoji(App& app, const model::CustomEmoji& e, Snowflake actor, std::string action) {
    audit_action(app, e.guild_id, actor, std::move(action), model::AuditGroup::community,
                 audit_target(model::AuditTargetKind::emoji, e.id, e.name));
}

}  // namespace

std::vector<model::CustomEmoji> guild_emojis(App& app, Snowflake guild) {
    auto st = app.db->prepare("SELECT data FROM emojis WHERE guild_id = ?1 ORDER BY id");
    st.bind(1, guild.value);
    std::vector<model::CustomEmoji> out;
    while (st.step()) out.push_back(parse_stored<model::CustomEmoji>(st.text(0)));
    return out;
}

// The name sent by the client is replaced with the stored one, so a stale or made-up name does not
// get through. Emoji that are not custom pass unchanged. The lookup is by id alone and accepts an
// emoji of any guild; an unknown id is a 400.
model::EmojiRef resolve_custom_emoji(App& app, model::EmojiRef emoji) {
    auto* custom = std::get_if<model::CustomEmojiRef>(&emoji);
    if (!custom) return emoji;
    auto st = app.db->prepare("SELECT data FROM emojis WHERE id = ?1");
    st.bind(1, custom->id.value);
    if (!st.step()) throw ReplyError{bad_request("emoji", "unknown emoji")};
    custom->name = parse_stored<model::CustomEmoji>(st.text(0)).name;
    return emoji;
}

void add_emoji_routes(Router& r) {
    r.add(
        "POST", "/v1/guilds/{}/emojis",
        [](RouteCtx& c) {
            auto view = expressions_manager(c);
            auto name = c.req.query_param("name");
            if (!name) return bad_request("name", "missing");
            model::CustomEmoji e;
            e.name = check_emoji_name(*name);
            if (c.req.body_size > max_emoji_bytes) return bad_request("image", "at most 256 KiB");
            auto count = c.app.db->prepare("SELECT count(*) FROM emojis WHERE guild_id = ?1");
            count.bind(1, view.guild.id.value);
            count.step();
            // Asks about the count including the new emoji: with 50 slots, 49 stored asks for 50
            // and passes, 50 stored asks for 51 and is refused.
            if (!emoji_slots(c.app, view.guild).allows(count.u64(0) + 1))
                return error_reply(403, model::ApiError::PlanLimitReached{model::LimitKey::custom_emoji_slots});
            e.id = c.app.next_id();
            e.guild_id = view.guild.id;
            // Decided by the content type of the upload alone, so a GIF with a single frame counts
            // as animated too.
            e.animated = c.req.content_type == "image/gif";
            e.creator_id = c.user_id;
            // Needs the id assigned above and gives the hash that the row stores, so it stands
            // between the two, ahead of the transaction.
            const auto hash = keep_image(c.app, c.req, "emojis", e.id);
            Database::Transaction tx(*c.app.db);
            c.app.db->prepare("INSERT INTO emojis(id, guild_id, content_type, image, data) VALUES(?1, ?2, ?3, ?4, ?5)")
                .bind(1, e.id.value)
                .bind(2, e.guild_id.value)
                .bind(3, c.req.content_type)
                .bind(4, hash)
                .bind(5, json::to_text(e))
                .run();
            audit_emoji(c.app, e, c.user_id, "emoji.create");
            tx.commit();
            // Only after the commit, so that members are not told of an emoji that was not stored.
            announce(c.app, e.guild_id);
            return json_reply(json::to_text(e));
        },
        true, BodyKind::upload, max_emoji_bytes);

    r.add("PATCH", "/v1/guilds/{}/emojis/{}", [](RouteCtx& c) {
        auto view = expressions_manager(c);
        auto e = load_emoji(c.app, view.guild.id, c.id(1));
        if (!e) return not_found();
        auto body = parse_body<model::NameBody>(c.req);
        // Throws on a bad name before anything is saved, audited or announced.
        e->name = check_emoji_name(body.name);
        save_emoji(c.app, *e);
        audit_emoji(c.app, *e, c.user_id, "emoji.update");
        announce(c.app, e->guild_id);
        return json_reply(json::to_text(*e));
    });

    r.add(
        "DELETE", "/v1/guilds/{}/emojis/{}",
        [](RouteCtx& c) {
            auto view = expressions_manager(c);
            auto e = load_emoji(c.app, view.guild.id, c.id(1));
            if (!e) return not_found();
            c.app.db->prepare("DELETE FROM emojis WHERE id = ?1").bind(1, e->id.value).run();
            // Works from the copy loaded earlier, so the audit entry can still give the name after
            // the row is gone.
            audit_emoji(c.app, *e, c.user_id, "emoji.delete");
            announce(c.app, e->guild_id);
            return no_content();
        },
        true, BodyKind::none);

    // The image of an emoji, by id: public, as other images.
    r.add(
        "GET", "/v1/emojis/{}",
        [](RouteCtx& c) {
            auto st = c.app.db->prepare("SELECT image FROM emojis WHERE id = ?1");
            st.bind(1, c.id(0).value);
            if (!st.step()) return not_found();
            Response res;
            res.status = 302;
            res.body.clear();
            // Answers with a redirect, not the bytes. The target is made of the emoji id and the
            // stored hash, so callers need to know only the id.
            res.headers.emplace_back("Location",
                                     "/v1/media/emojis/" + std::to_string(c.id(0).value) + "/" + st.text(0));
            return res;
        },
        false, BodyKind::none);
}

}  // namespace oru::chat

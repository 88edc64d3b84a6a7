// A channel's webhooks: managed by those who may manage them, and executed by anyone
// who holds the webhook's URL. Only the hash of a webhook's token is kept; the token
// is shown once, when it is made.

#include "audit.hpp"
#include "extras.hpp"
#include "gateway.hpp"
#include "store.hpp"

#include "oru/base/utf8.hpp"
#include "oru/codec/guild/webhook.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/model/message/embeds.hpp"

#include <sodium.h>

namespace oru::chat {

using model::Permission;
using model::Snowflake;

namespace {

// Limits are counted in bytes, since they are compared with std::string::size(). 4000 ASCII
// letters fit, but 1334 characters of three bytes each make 4002 and are refused.
constexpr std::size_t max_content = 4000;
constexpr std::size_t max_webhooks_per_channel = 15;

// The hash travels beside the model, not inside it, so handlers can serialise the webhook member
// into a reply without the hash going along.
struct StoredWebhook {
    model::Webhook webhook;
    std::string token_hash;
};

// An unknown id gives nullopt and leaves the answer to the caller: managed_webhook turns it into
// not found, while execution by URL turns it into unauthorized.
std::optional<StoredWebhook> load_webhook(App& app, Snowflake id) {
    auto st = app.db->prepare("SELECT data, token_hash FROM webhooks WHERE id = ?1");
    st.bind(1, id.value);
    if (!st.step()) return std::nullopt;
    return StoredWebhook{parse_stored<model::Webhook>(st.text(0)), st.text(1)};
}

// Rewrites the JSON and the channel_id column together. They must agree: listing and counting
// select by the column, while posting reads the channel from the JSON. The token hash is left
// alone, so a rename, a move or a new avatar keeps the webhook's URL working.
void save_webhook(App& app, const model::Webhook& w) {
    app.db->prepare("UPDATE webhooks SET data = ?2, channel_id = ?3 WHERE id = ?1")
        .bind(1, w.id.value)
        .bind(2, json::to_text(w))
        .bind(3, w.channel_id.value)
        .run();
}

// Returns the name unchanged or throws the reply. The limit is 80 bytes: 40 two-byte characters
// pass, 41 make 82 bytes and fail.
std::string check_webhook_name(const std::string& name) {
    if (name.empty() || name.size() > 80 || !base::is_valid_utf8(name))
        throw ReplyError{bad_request("name", "1 to 80 characters")};
    // The bytes must be read as unsigned. With a signed char, the 0xC3 that begins an accented
    // letter would be -61, less than 0x20, and valid UTF-8 names would be refused as control
    // characters.
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f) throw ReplyError{bad_request("name", "control characters")};
    return name;
}

// The channel of the path as its guild's webhook manager sees it.
ChannelAccess managed_channel(App& app, Snowflake channel, Snowflake user) {
    auto access = channel_access(app, channel, user);
    // Past this check guild_id holds a value, which the create route relies on when it
    // dereferences it.
    if (!access.guild_id || !access.channel) throw ReplyError{bad_request("channelId", "not a guild channel")};
    require(access, Permission::MANAGE_WEBHOOKS);
    return access;
}

// The webhook of the path, for someone who manages the webhooks of its channel.
StoredWebhook managed_webhook(RouteCtx& c) {
    auto hook = load_webhook(c.app, c.id(0));
    if (!hook) throw ReplyError{not_found()};
    // The permission is checked on the channel stored with the webhook, not on anything the
    // request names, so a moved webhook is governed by its new channel.
    managed_channel(c.app, hook->webhook.channel_id, c.user_id);
    return std::move(*hook);
}

// Overwrites the kept hash, so an earlier token stops matching at once. The row must already
// exist, because an UPDATE that finds none would still return a token that opens nothing. The
// return value is the only copy of the plain token.
std::string issue_token(App& app, Snowflake webhook) {
    auto token = random_token(32);
    app.db->prepare("UPDATE webhooks SET token_hash = ?2 WHERE id = ?1")
        .bind(1, webhook.value)
        .bind(2, secret_hash(token))
        .run();
    return token;
}

// Throws on the first failure. An empty message passes here; both callers test for that
// themselves.
void check_message(const std::string& content, const std::vector<model::Embed>& embeds) {
    if (content.size() > max_content) throw ReplyError{bad_request("content", "too long")};
    if (!base::is_valid_utf8(content)) throw ReplyError{bad_request("content", "not UTF-8")};
    if (auto checked = model::server_core::validate_embeds(embeds); !checked)
        throw ReplyError{error_reply(400, checked.error())};
}

// A message posted in the webhook's name: its author is the webhook (or the name the
// request gives for this one message).
model::Message post_as_webhook(App& app, const model::Webhook& w, const model::ExecuteWebhookRequest& body) {
    check_message(body.content, body.embeds);
    if (body.content.empty() && body.embeds.empty()) throw ReplyError{bad_request("content", "empty message")};
    if (body.username && body.username->size() > 80) throw ReplyError{bad_request("username", "too long")};
    model::Message m;
    m.id = app.next_id();
    m.channel_id = w.channel_id;
    // The webhook's id stands in as author id, both in the row and in the author object below.
    m.author_id = w.id;
    m.content = body.content;
    m.embeds = body.embeds;
    m.plain = body.plain;
    m.webhook_id = w.id;
    // The author is written into the message itself, so the name and avatar are those of the
    // moment of posting. A later save_webhook changes only the webhook's row, not messages already
    // stored.
    model::User author;
    author.id = w.id;
    author.username = body.username.value_or(w.name);
    author.avatar = w.avatar;
    author.bot = true;
    m.author = std::move(author);
    // An avatar given for this message wins over the webhook's own. Otherwise webhook 42 with
    // avatar "abc" gives /v1/media/webhook-avatars/42/abc, and with neither the field stays unset.
    if (body.avatar_url)
        m.webhook_avatar_url = body.avatar_url;
    else if (w.avatar)
        m.webhook_avatar_url = "/v1/media/webhook-avatars/" + std::to_string(w.id.value) + "/" + *w.avatar;
    app.db->prepare("INSERT INTO messages(id, channel_id, author_id, nonce, data) VALUES(?1, ?2, ?3, NULL, ?4)")
        .bind(1, m.id.value)
        .bind(2, m.channel_id.value)
        .bind(3, w.id.value)
        .bind(4, json::to_text(m))
        .run();
    // Announced only after the insert, so a failed write sends no event.
    app.hub->dispatch(channel_audience(app, w.channel_id), "messageCreate", json::to_text(m));
    return m;
}

model::Message webhook_message(App& app, const model::Webhook& w, Snowflake id) {
    auto m = load_message(app, w.channel_id, id);
    // A message without a webhook_id also differs from w.id, so ordinary messages and those of
    // other webhooks answer exactly like missing ones.
    if (!m || m->webhook_id != w.id) throw ReplyError{not_found()};
    return std::move(*m);
}

// The token of the URL against the kept hash, in constant time.
bool token_matches(const StoredWebhook& hook, std::string_view token) {
    const auto given = secret_hash(token);
    // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
    // sides.
    return given.size() == hook.token_hash.size() &&
           sodium_memcmp(given.data(), hook.token_hash.data(), given.size()) == 0;
}

// The name is taken from w as passed, so an update is recorded under the new name.
void audit_webhook(App& app, const model::Webhook& w, Snowflake actor, std::string action) {
    audit_action(app, w.guild_id, actor, std::move(action), model::AuditGroup::community,
                 audit_target(model::AuditTargetKind::webhook, w.id, w.name));
}

}  // namespace

void add_webhook_routes(Router& r) {
    r.add(
        "GET", "/v1/channels/{}/webhooks",
        [](RouteCtx& c) {
            auto access = managed_channel(c.app, c.id(0), c.user_id);
            auto st = c.app.db->prepare("SELECT data FROM webhooks WHERE channel_id = ?1 ORDER BY id");
            st.bind(1, access.channel_id.value);
            std::vector<model::Webhook> out;
            while (st.step()) out.push_back(parse_stored<model::Webhook>(st.text(0)));
            return json_reply(list_json(out));
        },
        true, BodyKind::none);

    r.add("POST", "/v1/channels/{}/webhooks", [](RouteCtx& c) {
        auto access = managed_channel(c.app, c.id(0), c.user_id);
        // Creation shares the update request's type, but only the name is read from it; the
        // channel comes from the path.
        auto body = parse_body<model::UpdateWebhookRequest>(c.req);
        auto count = c.app.db->prepare("SELECT count(*) FROM webhooks WHERE channel_id = ?1");
        count.bind(1, access.channel_id.value);
        count.step();
        // With 14 webhooks one more may be made; with 15 the request is refused.
        if (count.u64(0) >= max_webhooks_per_channel) return bad_request("channelId", "too many webhooks");
        model::Webhook w;
        w.id = c.app.next_id();
        w.guild_id = *access.guild_id;
        w.channel_id = access.channel_id;
        w.name = check_webhook_name(body.name.value_or(""));
        w.creator_id = c.user_id;
        w.created_at = c.app.now_ms();
        // The row, its token hash and the audit entry are committed as one. The insert comes first
        // because issue_token only updates an existing row, and the reply with the token is built
        // only after the commit.
        Database::Transaction tx(*c.app.db);
        c.app.db->prepare("INSERT INTO webhooks(id, guild_id, channel_id, token_hash, data) VALUES(?1, ?2, ?3, '', ?4)")
            .bind(1, w.id.value)
            .bind(2, w.guild_id.value)
            .bind(3, w.channel_id.value)
            .bind(4, json::to_text(w))
            .run();
        auto token = issue_token(c.app, w.id);
        audit_webhook(c.app, w, c.user_id, "webhook.create");
        tx.commit();
        return json_reply(json::to_text(model::WebhookToken{w, token}));
    });

    r.add("PATCH", "/v1/webhooks/{}", [](RouteCtx& c) {
        auto hook = managed_webhook(c);
        auto body = parse_body<model::UpdateWebhookRequest>(c.req);
        auto& w = hook.webhook;
        if (body.name) w.name = check_webhook_name(*body.name);
        if (body.channel_id) {
            // Moving needs the permission on both channels: managed_webhook checked the present
            // one, this checks the target. The guild must stay the same, since the webhook's
            // guild_id is never rewritten. Returning here leaves the row untouched, even if the
            // name was already changed in memory.
            auto target = managed_channel(c.app, *body.channel_id, c.user_id);
            if (target.guild_id != w.guild_id) return bad_request("channelId", "not a channel of this guild");
            w.channel_id = target.channel_id;
        }
        save_webhook(c.app, w);
        audit_webhook(c.app, w, c.user_id, "webhook.update");
        return json_reply(json::to_text(w));
    });

    r.add(
        "POST", "/v1/webhooks/{}/token",
        [](RouteCtx& c) {
            auto hook = managed_webhook(c);
            auto token = issue_token(c.app, hook.webhook.id);
            audit_webhook(c.app, hook.webhook, c.user_id, "webhook.token_rotate");
            return json_reply(json::to_text(model::WebhookToken{hook.webhook, token}));
        },
        true, BodyKind::none);

    r.add(
        "DELETE", "/v1/webhooks/{}",
        [](RouteCtx& c) {
            auto hook = managed_webhook(c);
            c.app.db->prepare("DELETE FROM webhooks WHERE id = ?1").bind(1, hook.webhook.id.value).run();
            // The row is gone by now; the entry takes its id and name from the copy loaded before.
            audit_webhook(c.app, hook.webhook, c.user_id, "webhook.delete");
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "PUT", "/v1/webhooks/{}/avatar",
        [](RouteCtx& c) {
            auto hook = managed_webhook(c);
            // The folder name must match the one in the avatar path that post_as_webhook builds.
            // The image's new value reaches the row only through the save that follows.
            hook.webhook.avatar = keep_image(c.app, c.req, "webhook-avatars", hook.webhook.id);
            save_webhook(c.app, hook.webhook);
            return json_reply(json::to_text(hook.webhook));
        },
        true, BodyKind::upload, 8 * 1024 * 1024);
    r.add(
        "DELETE", "/v1/webhooks/{}/avatar",
        [](RouteCtx& c) {
            auto hook = managed_webhook(c);
            hook.webhook.avatar.reset();
            save_webhook(c.app, hook.webhook);
            return json_reply(json::to_text(hook.webhook));
        },
        true, BodyKind::none);

    // Messages in the webhook's name, by its manager.
    r.add(
        "POST", "/v1/webhooks/{}/messages",
        [](RouteCtx& c) {
            auto hook = managed_webhook(c);
            auto body = parse_body<model::ExecuteWebhookRequest>(c.req);
            return json_reply(json::to_text(post_as_webhook(c.app, hook.webhook, body)));
        },
        true, BodyKind::json, 32 * 1024);

    r.add(
        "PATCH", "/v1/webhooks/{}/messages/{}",
        [](RouteCtx& c) {
            auto hook = managed_webhook(c);
            auto m = webhook_message(c.app, hook.webhook, c.id(1));
            auto body = parse_body<model::EditWebhookMessageRequest>(c.req);
            if (body.content) m.content = *body.content;
            if (body.embeds) m.embeds = *body.embeds;
            if (body.plain) m.plain = *body.plain;
            // The limits are checked on the merged message, not on the request alone. Clearing the
            // content is fine while embeds remain, but refused when there are none.
            check_message(m.content, m.embeds);
            if (m.content.empty() && m.embeds.empty()) return bad_request("content", "empty message");
            // Set before serialising, so the stored row, the event and the reply all carry the
            // edit time.
            m.edited_at = c.app.now_ms();
            c.app.db->prepare("UPDATE messages SET data = ?2 WHERE id = ?1")
                .bind(1, m.id.value)
                .bind(2, json::to_text(m))
                .run();
            auto text = json::to_text(m);
            c.app.hub->dispatch(channel_audience(c.app, m.channel_id), "messageUpdate", text);
            return json_reply(text);
        },
        true, BodyKind::json, 32 * 1024);

    r.add(
        "DELETE", "/v1/webhooks/{}/messages/{}",
        [](RouteCtx& c) {
            auto hook = managed_webhook(c);
            auto m = webhook_message(c.app, hook.webhook, c.id(1));
            // Deleting by id alone is enough, as webhook_message has already tied the message to
            // this webhook.
            c.app.db->prepare("DELETE FROM messages WHERE id = ?1").bind(1, m.id.value).run();
            c.app.hub->dispatch(channel_audience(c.app, m.channel_id), "messageDelete",
                                json::to_text(model::MessageDelete{m.id, m.channel_id}));
            return no_content();
        },
        true, BodyKind::none);

    // Execution by URL: no bearer token, the URL's token is the credential. A wrong
    // token and an unknown webhook answer alike.
    r.add(
        "POST", "/v1/webhooks/{}/{}",
        [](RouteCtx& c) {
            // Wrong tokens from one address are guesses: a bucket bounds them.
            const std::string key = "webhook:" + address_key(c.req.client_address);
            const BucketRule rule{static_cast<double>(c.app.config.address_guesses_per_minute), 60'000};
            // This only asks whether the address must wait; the bucket is charged below, on
            // failure. Correct calls therefore cost nothing, but an address that has used up its
            // guesses is held back even with the right token.
            if (auto wait = c.app.limits.wait_ms(key, rule, c.app.now_ms())) return rate_limited(wait);
            auto hook = load_webhook(c.app, c.id(0));
            if (!hook || !token_matches(*hook, c.params.at(1))) {
                c.app.limits.take(key, rule, c.app.now_ms());
                return unauthorized();
            }
            // Parsed only after the token matched, so a caller without it learns nothing about the
            // body's form.
            auto body = parse_body<model::ExecuteWebhookRequest>(c.req);
            return json_reply(json::to_text(post_as_webhook(c.app, hook->webhook, body)));
        },
        false, BodyKind::json, 32 * 1024);
}

}  // namespace oru::chat

// The account's own end and name: deletion with a grace period (sign-in refused until
// it is restored or comes due), the user name, the e-mail consent; handing a guild to
// another member; and the test-mode controls these need.

#include "accounts.hpp"
#include "audit.hpp"
#include "extras.hpp"
#include "gateway.hpp"
#include "store.hpp"
#include "voice_states.hpp"

#include "oru/codec/account/account.hpp"
#include "oru/codec/account/settings.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/value.hpp"

namespace oru::chat {

using model::Snowflake;

namespace {

// 1,209,600,000 ms, added to the time of the request to give the due time.
constexpr std::uint64_t deletion_grace_ms = 14ull * 24 * 3600 * 1000;
// Stored with a consent at the moment it is given; withdrawing it leaves the version in place.
constexpr std::string_view consent_version = "2026-11-15";

// 400 unless the password is the user's.
void require_password(App& app, Snowflake user, std::string_view password) {
    auto st = app.db->prepare("SELECT password_hash FROM users WHERE id = ?1");
    st.bind(1, user.value);
    // A user without a row gets the same reply as a wrong password; the step comes first because
    // there is no hash to read without a row.
    if (!st.step() || !check_password(st.text(0), password))
        throw ReplyError{bad_request("password", "wrong password")};
}

// An empty result is what lets an account deletion go ahead; otherwise the ids go into the
// refusal, in id order.
std::vector<Snowflake> owned_guilds(App& app, Snowflake user) {
    auto st = app.db->prepare("SELECT id FROM guilds WHERE owner_id = ?1 ORDER BY id");
    st.bind(1, user.value);
    std::vector<Snowflake> out;
    while (st.step()) out.push_back(Snowflake{st.u64(0)});
    return out;
}

// Ends every session of the user: tokens stop working, connections close.
void end_all_sessions(App& app, Snowflake user) {
    auto st = app.db->prepare("SELECT token_hash FROM sessions WHERE user_id = ?1");
    st.bind(1, user.value);
    // Collected before the DELETE, because afterwards no row would tell which tokens the hub has
    // to revoke.
    std::vector<std::string> hashes;
    while (st.step()) hashes.push_back(st.text(0));
    app.db->prepare("DELETE FROM sessions WHERE user_id = ?1").bind(1, user.value).run();
    for (const auto& h : hashes) app.hub->revoke_token(h);
}

model::Consents load_consents(App& app, Snowflake user) {
    auto st = app.db->prepare("SELECT consents, email FROM users WHERE id = ?1");
    st.bind(1, user.value);
    if (!st.step()) throw ReplyError{not_found()};
    model::Consents c;
    // A null column means that no choice was ever stored, and the defaults stand.
    if (!st.is_null(0)) c = parse_stored<model::Consents>(st.text(0));
    // Taken from the e-mail column on each load, so a value kept in the stored JSON never counts.
    c.has_email = !st.text(1).empty();
    return c;
}

// The body of a control request as an object with a user name; 404 outside test mode.
std::pair<json::Value, Snowflake> control_user(RouteCtx& c) {
    // Checked before the body is read, so outside test mode even a malformed request gets the 404.
    if (!c.app.config.test_mode) throw ReplyError{not_found()};
    auto v = json::Value::parse(c.req.body);
    const json::Value* name = v && v->is_object() ? v->find("username") : nullptr;
    if (!name || !name->is_string()) throw ReplyError{bad_request("username", "missing")};
    auto user = user_by_name(c.app, name->as_string());
    if (!user) throw ReplyError{not_found()};
    // The name points into v, so the user has to be looked up before v is moved out.
    return {std::move(*v), *user};
}

}  // namespace

// Carries out the deletions whose due time has come and returns how many there were. A null due
// time means that none is pending. The ids are gathered first, so the users table does not change
// under the open SELECT, and each user's sessions end before the row goes, while their token
// hashes can still be read.
std::size_t purge_due_deletions(App& app) {
    auto st = app.db->prepare("SELECT id FROM users WHERE deletion_due_at IS NOT NULL AND deletion_due_at <= ?1");
    st.bind(1, app.now_ms());
    std::vector<Snowflake> due;
    while (st.step()) due.push_back(Snowflake{st.u64(0)});
    for (auto user : due) {
        end_all_sessions(app, user);
        app.db->prepare("DELETE FROM users WHERE id = ?1").bind(1, user.value).run();
    }
    return due.size();
}

// Handlers refuse in two ways: helpers such as require_password and load_consents throw a
// ReplyError, while checks written in the handler return the reply.
void add_account_extra_routes(Router& r) {
    // Deletion: refused while the user owns a guild; otherwise every session ends and
    // the account waits out its grace period.
    r.add("POST", "/v1/users/@me/delete", [](RouteCtx& c) {
        auto body = parse_body<model::PasswordBody>(c.req);
        require_password(c.app, c.user_id, body.password);
        // Asked only after the password has matched, so the list of owned guilds is not given out
        // on a session alone.
        if (auto owned = owned_guilds(c.app, c.user_id); !owned.empty())
            return error_reply(403, model::ApiError::OwnsGuilds{std::move(owned)});
        // The due time and the removal of the session rows belong together: an account waiting for
        // deletion should not keep its sessions.
        Database::Transaction tx(*c.app.db);
        c.app.db->prepare("UPDATE users SET deletion_due_at = ?2 WHERE id = ?1")
            .bind(1, c.user_id.value)
            .bind(2, c.app.now_ms() + deletion_grace_ms)
            .run();
        end_all_sessions(c.app, c.user_id);
        tx.commit();
        return no_content();
    });

    r.add("POST", "/v1/users/@me/username", [](RouteCtx& c) {
        auto body = parse_body<model::UsernamePasswordBody>(c.req);
        require_password(c.app, c.user_id, body.password);
        if (!username_allowed(body.username)) return bad_request("username", "invalid user name");
        // A match on the user's own id passes, so sending the current name again is not refused as
        // taken.
        if (auto other = user_by_name(c.app, body.username); other && *other != c.user_id)
            return bad_request("username", "already taken");
        auto user = require_user(c.app, c.user_id);
        user.username = body.username;
        // The new name goes to two places, the username column here and the user object handed to
        // save_user; both have to change together.
        c.app.db->prepare("UPDATE users SET username = ?2 WHERE id = ?1")
            .bind(1, c.user_id.value)
            .bind(2, body.username)
            .run();
        save_user(c.app, user);
        // Serialised once, so the people who see the user and the caller get the same text.
        auto text = json::to_text(user);
        c.app.hub->dispatch(people_who_see(c.app, c.user_id), "userUpdate", text);
        return json_reply(text);
    });

    r.add(
        "GET", "/v1/users/@me/consents",
        [](RouteCtx& c) { return json_reply(json::to_text(load_consents(c.app, c.user_id))); }, true, BodyKind::none);
    r.add("PATCH", "/v1/users/@me/consents", [](RouteCtx& c) {
        auto body = parse_body<model::EmailConsentRequest>(c.req);
        // An absent value is refused instead of being read as a withdrawal.
        if (!body.email_transfer) return bad_request("emailTransfer", "missing");
        auto consents = load_consents(c.app, c.user_id);
        // Repeating the current choice writes nothing, which keeps the time and version of the
        // original consent.
        if (*body.email_transfer != consents.email_transfer) {
            consents.email_transfer = *body.email_transfer;
            if (consents.email_transfer) {
                consents.email_transfer_version = std::string(consent_version);
                consents.email_transfer_at = c.app.now_ms();
                // Consenting again clears the earlier withdrawal. The other branch only adds the
                // withdrawal time, so after a withdrawal the record still shows when and to which
                // version the user had agreed.
                consents.email_transfer_withdrawn_at.reset();
            } else {
                consents.email_transfer_withdrawn_at = c.app.now_ms();
            }
            c.app.db->prepare("UPDATE users SET consents = ?2 WHERE id = ?1")
                .bind(1, c.user_id.value)
                .bind(2, json::to_text(consents))
                .run();
        }
        return json_reply(json::to_text(consents));
    });

    // Ownership goes to another member, confirmed with the owner's password.
    r.add("POST", "/v1/guilds/{}/transfer", [](RouteCtx& c) {
        auto view = guild_view(c.app, c.id(0), c.user_id);
        // Being able to see the guild is not enough: only the current owner gets past this line.
        if (view.guild.owner_id != c.user_id) return forbidden();
        auto body = parse_body<model::TransferBody>(c.req);
        require_password(c.app, c.user_id, body.password);
        if (body.user_id == c.user_id) return bad_request("userId", "already the owner");
        auto heir = load_user(c.app, body.user_id);
        // An unknown user, a bot and a non-member all get the same reply. The order matters, as
        // heir may be empty and is read only after the first test.
        if (!heir || heir->bot || !load_member(c.app, view.guild.id, body.user_id))
            return bad_request("userId", "not a member");
        auto& g = view.guild;
        // Kept for the audit entry before the next line overwrites it; g refers into view, so the
        // old owner is gone from there too.
        const auto before = json::to_text(g.owner_id);
        g.owner_id = body.user_id;
        // The new owner and the audit entry are stored in one transaction, so neither is kept
        // without the other.
        Database::Transaction tx(*c.app.db);
        save_guild(c.app, g);
        write_audit(c.app, g.id, c.user_id,
                    AuditRecord{"guild.transfer",
                                model::AuditGroup::community,
                                {audit_target(model::AuditTargetKind::user, body.user_id, heir->username)},
                                {audit_change("ownerId", before, json::to_text(g.owner_id))},
                                {}});
        tx.commit();
        // Sent after the commit, so members hear of the new owner only once it is stored.
        c.app.hub->dispatch(guild_member_ids(c.app, g.id), "guildUpdate", json::to_text(g));
        // The former owner holds only what its roles give it now.
        hold_voice_to_permissions(c.app, g.id, c.user_id);
        return no_content();
    });

    // ---- Test-mode controls
    // Makes the user's pending deletion due now and carries it out.
    r.add(
        "POST", "/__control/deletion-due",
        [](RouteCtx& c) {
            auto [body, user] = control_user(c);
            // Only a deletion that is already pending is moved; without the null test this would
            // schedule one for a user who never asked.
            c.app.db->prepare("UPDATE users SET deletion_due_at = ?2 WHERE id = ?1 AND deletion_due_at IS NOT NULL")
                .bind(1, user.value)
                .bind(2, c.app.now_ms())
                .run();
            // Has to be read before another statement writes, since it reports on the UPDATE
            // above.
            if (c.app.db->changes() == 0) return bad_request("username", "no deletion is pending");
            // The due time just set is included, as the purge compares with <=. Other users whose
            // time has come are deleted in the same call.
            purge_due_deletions(c.app);
            return no_content();
        },
        false);
    // Sets the user's plan tier: {"username": NAME, "tier": "free" | "velmora" | "quorin"}.
    r.add(
        "POST", "/__control/tier",
        [](RouteCtx& c) {
            auto [body, user] = control_user(c);
            const json::Value* tier = body.find("tier");
            // The name must match a tier exactly; this check is also what lets the value be
            // dereferenced below without another test.
            if (!tier || !tier->is_string() || !wire::enum_from_wire_exact<model::TierId>(tier->as_string()))
                return bad_request("tier", "free, velmora or quorin");
            auto u = require_user(c.app, user);
            u.tier = *wire::enum_from_wire_exact<model::TierId>(tier->as_string());
            // The column takes the wire name, while the user object passed to save_user holds the
            // enum value.
            c.app.db->prepare("UPDATE users SET tier = ?2 WHERE id = ?1")
                .bind(1, user.value)
                .bind(2, tier->as_string())
                .run();
            save_user(c.app, u);
            return no_content();
        },
        false);
}

void add_extra_routes(Router& r) {
    add_account_extra_routes(r);
    add_report_routes(r);
    add_emoji_routes(r);
    add_gif_routes(r);
    add_directory_routes(r);
    // Last: execution by URL matches any two segments after the webhook's id.
    add_webhook_routes(r);
}

}  // namespace oru::chat

// Sign-up, e-mail verification, sign-in, sign-out, passwords and availability.

#include "accounts.hpp"
#include "gateway.hpp"
#include "oru/codec/common/requests.hpp"
#include "store.hpp"

#include "oru/codec/account/account.hpp"
#include "oru/codec/account/auth.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/codec/account/user.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace oru::chat {

using model::Snowflake;

namespace {

constexpr std::uint64_t ticket_lifetime_ms = 15 * 60 * 1000;
constexpr std::uint64_t resend_after_ms = 60 * 1000;
constexpr int max_code_attempts = 5;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool valid_username(std::string_view name) {
    if (name.size() < 2 || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.';
    });
}

bool valid_email(std::string_view email) {
    auto at = email.find('@');
    return email.size() <= 254 && at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
           email.find('@', at + 1) == std::string_view::npos;
}

// The reply of a sign-up carries the ticket, which the record's own writer (made for
// the front end) leaves out; the other keys are written as that writer writes them.
std::string verification_json(const model::EmailVerification& v) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    if (v.ticket) {
        w.key("ticket");
        w.string(*v.ticket);
    }
    w.key("email");
    w.string(v.email);
    w.key("expiresAt");
    w.u64(v.expires_at);
    w.key("resendAfterMs");
    w.u64(v.resend_after_ms);
    if (v.verified) {
        w.key("verified");
        w.boolean(true);
    }
    w.end_object();
    return out;
}

void mail_code(App& app, const std::string& email, const std::string& code) {
    if (app.config.test_mode) app.control.mailbox[lower(email)] = code;
}

// A ticket of `kind` for the user with a fresh code mailed to them; `ticket` keeps
// an existing ticket (a resend).
std::string issue_ticket(App& app, std::string_view kind, Snowflake user, const std::string& email,
                         std::string ticket = {}) {
    if (ticket.empty()) ticket = random_token(24);
    auto code = random_code();
    auto st = app.db->prepare(
        "INSERT INTO tickets(ticket_hash, kind, user_id, code_hash, expires_at, attempts) VALUES(?1, ?2, ?3, ?4, ?5, 0) "
        "ON CONFLICT(ticket_hash) DO UPDATE SET code_hash = excluded.code_hash, expires_at = excluded.expires_at, "
        "attempts = 0");
    st.bind(1, secret_hash(ticket)).bind(2, kind).bind(3, user.value).bind(4, secret_hash(code))
        .bind(5, app.now_ms() + ticket_lifetime_ms).run();
    mail_code(app, email, code);
    return ticket;
}

struct TicketRow {
    Snowflake user;
    std::uint64_t expires_at = 0;
};

std::optional<TicketRow> find_ticket(App& app, std::string_view kind, std::string_view ticket) {
    auto st = app.db->prepare("SELECT user_id, expires_at FROM tickets WHERE ticket_hash = ?1 AND kind = ?2");
    st.bind(1, secret_hash(ticket)).bind(2, kind);
    if (!st.step()) return std::nullopt;
    TicketRow row{Snowflake{st.u64(0)}, st.u64(1)};
    if (row.expires_at <= app.now_ms()) return std::nullopt;
    return row;
}

// Checks the code of a ticket; a wrong code counts, and too many end the ticket.
void check_code(App& app, std::string_view kind, std::string_view ticket, std::string_view code) {
    auto row = find_ticket(app, kind, ticket);
    if (!row) throw ReplyError{bad_request("ticket", "expired")};
    auto h = secret_hash(ticket);
    auto st = app.db->prepare("SELECT code_hash, attempts FROM tickets WHERE ticket_hash = ?1");
    st.bind(1, h);
    st.step();
    auto stored = st.text(0);
    if (st.i64(1) >= max_code_attempts) throw ReplyError{bad_request("ticket", "expired")};
    if (secret_hash(code) != stored) {
        app.db->prepare("UPDATE tickets SET attempts = attempts + 1 WHERE ticket_hash = ?1").bind(1, h).run();
        throw ReplyError{bad_request("code", "invalid code")};
    }
}

std::string auth_reply(App& app, Snowflake user_id) {
    model::AuthResponse r;
    r.token.value = open_session(app, user_id);
    r.user = require_user(app, user_id);
    r.expires_at = app.now_ms() + session_lifetime_ms;
    return json::to_text(r);
}

struct Credentials {
    Snowflake id;
    std::string email;
    std::string hash;
    bool verified = false;
};

std::optional<Credentials> find_login(App& app, std::string_view login) {
    auto st = app.db->prepare(
        "SELECT id, email, password_hash, verified FROM users WHERE username = ?1 OR email = ?1 LIMIT 1");
    st.bind(1, login);
    if (!st.step()) return std::nullopt;
    return Credentials{Snowflake{st.u64(0)}, st.text(1), st.text(2), st.i64(3) != 0};
}

std::uint32_t revoke_sessions(App& app, Snowflake user, std::string_view keep_hash) {
    auto st = app.db->prepare("SELECT token_hash FROM sessions WHERE user_id = ?1 AND token_hash <> ?2");
    st.bind(1, user.value).bind(2, keep_hash);
    std::vector<std::string> hashes;
    while (st.step()) hashes.push_back(st.text(0));
    app.db->prepare("DELETE FROM sessions WHERE user_id = ?1 AND token_hash <> ?2")
        .bind(1, user.value).bind(2, keep_hash).run();
    for (const auto& h : hashes) app.hub->revoke_token(h);
    return static_cast<std::uint32_t>(hashes.size());
}

Response sign_in(RouteCtx& c) {
    auto body = parse_body<model::LoginRequest>(c.req);
    auto creds = find_login(c.app, body.username);
    if (!creds || !check_password(creds->hash, body.password))
        return bad_request("password", "invalid username or password");
    if (!creds->verified) {
        model::EmailVerification v;
        v.email = creds->email;
        v.expires_at = c.app.now_ms() + ticket_lifetime_ms;
        v.resend_after_ms = resend_after_ms;
        return error_reply(403, model::ApiError::EmailNotVerified{v});
    }
    Database::Transaction tx(*c.app.db);
    auto reply = auth_reply(c.app, creds->id);
    tx.commit();
    return json_reply(reply);
}

}  // namespace

std::string hash_password(App& app, std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    // Test mode uses the smallest cost so that the tests stay fast; the algorithm
    // and the stored form are the same.
    auto ops = app.config.test_mode ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    auto mem = app.config.test_mode ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw DbError{"password hashing ran out of memory"};
    return std::string(out);
}

bool check_password(std::string_view hash, std::string_view password) {
    std::string h(hash);
    return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

model::User create_account(App& app, std::string username, std::string email, std::string_view password,
                           bool verified, std::optional<std::string> display_name) {
    model::User u;
    u.id = app.next_id();
    u.username = std::move(username);
    u.display_name = std::move(display_name);
    auto st = app.db->prepare(
        "INSERT INTO users(id, username, email, password_hash, verified, created_at, data) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    st.bind(1, u.id.value).bind(2, u.username).bind(3, email).bind(4, hash_password(app, password))
        .bind(5, verified).bind(6, app.now_ms()).bind(7, json::to_text(u)).run();
    return u;
}

std::string open_session(App& app, Snowflake user) {
    auto token = random_token(32);
    auto st = app.db->prepare("INSERT INTO sessions(token_hash, user_id, created_at, expires_at) VALUES(?1, ?2, ?3, ?4)");
    st.bind(1, secret_hash(token)).bind(2, user.value).bind(3, app.now_ms())
        .bind(4, app.now_ms() + session_lifetime_ms).run();
    return token;
}

void add_auth_routes(Router& r) {
    r.add("POST", "/v1/auth/register", [](RouteCtx& c) {
        auto body = parse_body<model::RegisterRequest>(c.req);
        if (!valid_username(body.username)) return bad_request("username", "invalid user name");
        if (!body.email || !valid_email(*body.email)) return bad_request("email", "invalid e-mail address");
        if (body.password.size() < 8) return bad_request("password", "too short");
        if (body.password.size() > 256) return bad_request("password", "too long");
        if (!body.terms_version || !body.privacy_version) return bad_request("acceptTerms", "terms not accepted");
        if (user_by_name(c.app, body.username)) return bad_request("username", "already taken");
        if (find_login(c.app, *body.email)) return bad_request("email", "already registered");
        Database::Transaction tx(*c.app.db);
        auto user = create_account(c.app, body.username, *body.email, body.password, false, body.display_name);
        model::EmailVerification v;
        v.ticket = issue_ticket(c.app, "verify", user.id, *body.email);
        v.email = *body.email;
        v.expires_at = c.app.now_ms() + ticket_lifetime_ms;
        v.resend_after_ms = resend_after_ms;
        tx.commit();
        return json_reply(verification_json(v));
    }, false);

    r.add("POST", "/v1/auth/verify-email", [](RouteCtx& c) {
        auto body = parse_body<model::VerifyEmailRequest>(c.req);
        Database::Transaction tx(*c.app.db);
        try {
            check_code(c.app, "verify", body.ticket, body.code);
        } catch (ReplyError&) {
            tx.commit();  // the failed attempt counts
            throw;
        }
        auto row = find_ticket(c.app, "verify", body.ticket);
        c.app.db->prepare("UPDATE users SET verified = 1 WHERE id = ?1").bind(1, row->user.value).run();
        c.app.db->prepare("DELETE FROM tickets WHERE ticket_hash = ?1").bind(1, secret_hash(body.ticket)).run();
        auto reply = auth_reply(c.app, row->user);
        tx.commit();
        return json_reply(reply);
    }, false);

    r.add("POST", "/v1/auth/verify-email/resend", [](RouteCtx& c) {
        auto body = parse_body<model::TicketRequest>(c.req);
        auto row = find_ticket(c.app, "verify", body.ticket);
        if (!row) return bad_request("ticket", "expired");
        auto st = c.app.db->prepare("SELECT email FROM users WHERE id = ?1");
        st.bind(1, row->user.value);
        if (!st.step()) return bad_request("ticket", "expired");
        std::string email = st.text(0);
        Database::Transaction tx(*c.app.db);
        model::EmailVerification v;
        v.ticket = issue_ticket(c.app, "verify", row->user, email, body.ticket);
        v.email = email;
        v.expires_at = c.app.now_ms() + ticket_lifetime_ms;
        v.resend_after_ms = resend_after_ms;
        tx.commit();
        return json_reply(verification_json(v));
    }, false);

    r.add("POST", "/v1/auth/login", sign_in, false);
    r.add("POST", "/v1/auth/restore", sign_in, false);

    r.add("POST", "/v1/auth/logout", [](RouteCtx& c) {
        c.app.db->prepare("DELETE FROM sessions WHERE token_hash = ?1").bind(1, c.token_hash).run();
        c.app.hub->revoke_token(c.token_hash);
        return no_content();
    }, true, BodyKind::json);

    r.add("POST", "/v1/auth/logout-others", [](RouteCtx& c) {
        model::SessionsRevoked out;
        out.revoked = revoke_sessions(c.app, c.user_id, c.token_hash);
        return json_reply(json::to_text(out));
    });

    r.add("POST", "/v1/auth/password", [](RouteCtx& c) {
        auto body = parse_body<model::ChangePasswordRequest>(c.req);
        auto st = c.app.db->prepare("SELECT password_hash FROM users WHERE id = ?1");
        st.bind(1, c.user_id.value);
        if (!st.step() || !check_password(st.text(0), body.current_password))
            return bad_request("currentPassword", "wrong password");
        if (body.new_password.size() < 8) return bad_request("newPassword", "too short");
        if (body.new_password.size() > 256) return bad_request("newPassword", "too long");
        Database::Transaction tx(*c.app.db);
        c.app.db->prepare("UPDATE users SET password_hash = ?2 WHERE id = ?1")
            .bind(1, c.user_id.value).bind(2, hash_password(c.app, body.new_password)).run();
        model::SessionsRevoked out;
        out.revoked = revoke_sessions(c.app, c.user_id, c.token_hash);
        tx.commit();
        return json_reply(json::to_text(out));
    });

    r.add("POST", "/v1/auth/password-reset", [](RouteCtx& c) {
        auto body = parse_body<model::PasswordResetRequest>(c.req);
        model::PasswordReset out;
        out.expires_at = c.app.now_ms() + ticket_lifetime_ms;
        out.resend_after_ms = resend_after_ms;
        // An unknown login gets the same reply (a ticket that leads nowhere), so the
        // reply does not tell which accounts exist.
        if (auto creds = find_login(c.app, body.login)) {
            Database::Transaction tx(*c.app.db);
            out.ticket = issue_ticket(c.app, "reset", creds->id, creds->email);
            tx.commit();
        } else {
            out.ticket = random_token(24);
        }
        std::string text;
        json::Writer w(text);
        w.begin_object();
        w.key("ticket");
        w.string(out.ticket);
        w.key("expiresAt");
        w.u64(out.expires_at);
        w.key("resendAfterMs");
        w.u64(out.resend_after_ms);
        w.end_object();
        return json_reply(text);
    }, false);

    r.add("POST", "/v1/auth/password-reset/confirm", [](RouteCtx& c) {
        auto body = parse_body<model::PasswordResetConfirmRequest>(c.req);
        if (body.new_password.size() < 8) return bad_request("newPassword", "too short");
        if (body.new_password.size() > 256) return bad_request("newPassword", "too long");
        Database::Transaction tx(*c.app.db);
        try {
            check_code(c.app, "reset", body.ticket, body.code);
        } catch (ReplyError&) {
            tx.commit();
            throw;
        }
        auto row = find_ticket(c.app, "reset", body.ticket);
        c.app.db->prepare("UPDATE users SET password_hash = ?2, verified = 1 WHERE id = ?1")
            .bind(1, row->user.value).bind(2, hash_password(c.app, body.new_password)).run();
        c.app.db->prepare("DELETE FROM tickets WHERE ticket_hash = ?1").bind(1, secret_hash(body.ticket)).run();
        revoke_sessions(c.app, row->user, "");
        auto reply = auth_reply(c.app, row->user);
        tx.commit();
        return json_reply(reply);
    }, false);

    r.add("GET", "/v1/auth/availability", [](RouteCtx& c) {
        model::Availability out;
        if (auto name = c.req.query_param("username"); name && !name->empty())
            out.username = valid_username(*name) && !user_by_name(c.app, *name);
        if (auto email = c.req.query_param("email"); email && !email->empty())
            out.email = valid_email(*email) && !find_login(c.app, *email);
        return json_reply(json::to_text(out));
    }, false, BodyKind::none);
}

}  // namespace oru::chat

// Sign-up, e-mail verification, sign-in, sign-out, passwords and availability.

#include "accounts.hpp"
#include "extras.hpp"
#include "gateway.hpp"
#include "mail.hpp"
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

// Fifteen minutes, for verification and reset tickets alike; a resend starts the time again.
constexpr std::uint64_t ticket_lifetime_ms = 15 * 60 * 1000;
// Told to the client in the replies; what the routes check before mailing again are the ticket
// buckets below.
constexpr std::uint64_t resend_after_ms = 60 * 1000;
// Wrong codes a ticket takes: after the fifth, even the right code is refused.
constexpr int max_code_attempts = 5;
// Tickets of one kind an account may hold at once; a new one ends the oldest.
constexpr int max_live_tickets = 3;

// Wrong passwords and codes per account: ten, then one a minute.
constexpr BucketRule account_guesses{10, 10 * 60 * 1000};
// Codes mailed per account (reset requests, resends): five, then one a minute.
constexpr BucketRule account_tickets{5, 5 * 60 * 1000};
// Codes mailed per client address: ten a minute.
constexpr BucketRule address_tickets{10, 60 * 1000};

// One bucket to check or charge: the key names it in the app's limiter, and the same key must go
// with the same rule wherever it is used.
struct Limit {
    std::string key;
    BucketRule rule;
};

// At least one guess a minute, even when the configured number is 0.
BucketRule address_guesses(const App& app) {
    return BucketRule{static_cast<double>(std::max<std::uint32_t>(1, app.config.address_guesses_per_minute)),
                      60 * 1000};
}

std::string address_of(const RouteCtx& c) { return address_key(c.req.client_address); }

// 429 with the longest wait when a limit has no token left (or the account is
// locked for `locked_ms`).
void check_limits(App& app, const std::vector<Limit>& limits, std::uint64_t locked_ms = 0) {
    // One reading of the clock serves all buckets. The waits are not added up: with waits of 0 and
    // 4000 ms and a lock of 2500 ms, the reply says 4000.
    const auto now = app.now_ms();
    std::uint64_t wait = locked_ms;
    for (const auto& l : limits) wait = std::max(wait, app.limits.wait_ms(l.key, l.rule, now));
    if (wait > 0) throw ReplyError{rate_limited(wait)};
}

// Takes one token from every bucket in the list. It is apart from check_limits so that a caller
// can check first and charge only when the guess turns out wrong; a correct password or code then
// costs nothing.
void charge(App& app, const std::vector<Limit>& limits) {
    const auto now = app.now_ms();
    for (const auto& l : limits) app.limits.take(l.key, l.rule, now);
}

// What a guess at a password or a code (`what`) counts against: the client's
// address, and the account when one is known (an unknown login counts as an
// account of its own, so the limits do not tell which accounts exist). Passwords
// and codes count apart: a user who forgot the password can still reset it.
std::vector<Limit> guess_limits(const RouteCtx& c, std::string_view what, std::string_view account) {
    // The address comes first, and check_code relies on that when it charges `limits.front()`
    // alone. Its key lacks `what`, so passwords and codes from one address share a bucket, while
    // the account's bucket is separate for each.
    std::vector<Limit> out{{"guess:" + address_of(c), address_guesses(c.app)}};
    if (!account.empty()) out.push_back({std::string(what) + ":" + std::string(account), account_guesses});
    return out;
}

// Used for mail that is about to be sent, where each request is charged whatever comes of it. The
// "mail:" prefix keeps these buckets apart from the guessing ones.
std::vector<Limit> ticket_limits(const RouteCtx& c, std::string_view account) {
    return {{"mail:" + address_of(c), address_tickets}, {"mail:" + std::string(account), account_tickets}};
}

// The "user:" prefix keeps a known account's key from meeting the "login:" keys made from a name
// that was typed in but not found.
std::string account_key(Snowflake user) { return "user:" + std::to_string(user.value); }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The length counts bytes, from 2 to 32. As '@' is not among the allowed characters and
// valid_email demands one, a user name cannot equal another account's e-mail address, which
// find_login depends on when it looks in both columns.
bool valid_username(std::string_view name) {
    if (name.size() < 2 || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; });
}

// A check of form alone: one '@' with something on both sides and at most 254 bytes. "a@b" passes;
// "@b", "a@" and "a@b@c" do not. Whether the address exists is settled by the mailed code.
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
    // `ticket` and `verified` are left out when they are unset or false, not written as null or
    // false.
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
    // In test mode the code is also kept for the control route that reads the mailbox. That route
    // lowers the address it is asked for in the same way, so the two spellings meet. A later code
    // for the address replaces the earlier one.
    if (app.config.test_mode) app.control.mailbox[lower(email)] = code;
    deliver_code(app, email, code);
}

// A ticket of `kind` for the user with a fresh code mailed to them; `ticket` keeps
// an existing ticket (a resend).
std::string issue_ticket(App& app, std::string_view kind, Snowflake user, const std::string& email,
                         std::string ticket = {}) {
    // A caller that passes a ticket gets the same one back, with its code and expiry renewed;
    // otherwise a new one is made. The callers run this inside a transaction, since it purges,
    // inserts and trims in separate statements.
    if (ticket.empty()) ticket = random_token(24);
    auto code = random_code();
    purge_expired_tickets(app);
    // A resend mails a new code for the same ticket; the wrong guesses made so far
    // still count.
    auto st = app.db->prepare(
        "INSERT INTO tickets(ticket_hash, kind, user_id, code_hash, expires_at, attempts) VALUES(?1, ?2, ?3, ?4, ?5, "
        "0) "
        "ON CONFLICT(ticket_hash) DO UPDATE SET code_hash = excluded.code_hash, expires_at = excluded.expires_at");
    // The table holds hashes of the ticket and of the code; the plain ticket goes to the client
    // and the plain code to the mail. On a conflict `attempts` is absent from the update, which is
    // what keeps the count through a resend.
    st.bind(1, secret_hash(ticket))
        .bind(2, kind)
        .bind(3, user.value)
        .bind(4, secret_hash(code))
        .bind(5, app.now_ms() + ticket_lifetime_ms)
        .run();
    // Runs after the insert, so the new ticket is among those kept. Age is judged by rowid: an
    // account holding A, B and C that gets D loses A. A resend updates its row in place and so
    // does not count as newer.
    app.db
        ->prepare(
            "DELETE FROM tickets WHERE user_id = ?1 AND kind = ?2 AND rowid NOT IN "
            "(SELECT rowid FROM tickets WHERE user_id = ?1 AND kind = ?2 ORDER BY rowid DESC LIMIT ?3)")
        .bind(1, user.value)
        .bind(2, kind)
        .bind(3, max_live_tickets)
        .run();
    mail_code(app, email, code);
    return ticket;
}

// What a live ticket leads to; the code's hash and the attempts are read separately, in
// check_code.
struct TicketRow {
    Snowflake user;
    std::uint64_t expires_at = 0;
};

// The kind is part of the lookup, so a ticket for verifying an address cannot be used to reset a
// password, or the other way round.
std::optional<TicketRow> find_ticket(App& app, std::string_view kind, std::string_view ticket) {
    auto st = app.db->prepare("SELECT user_id, expires_at FROM tickets WHERE ticket_hash = ?1 AND kind = ?2");
    st.bind(1, secret_hash(ticket)).bind(2, kind);
    if (!st.step()) return std::nullopt;
    TicketRow row{Snowflake{st.u64(0)}, st.u64(1)};
    // A ticket is over at the very millisecond of `expires_at`, the same boundary that
    // purge_expired_tickets uses. An expired row that has not been purged yet looks just like an
    // unknown ticket to the caller.
    if (row.expires_at <= app.now_ms()) return std::nullopt;
    return row;
}

// Checks the code of a ticket and gives the ticket's account. A wrong code counts
// against the ticket (too many end it), the account and the client's address; a
// run of them locks the account's codes for a while.
Snowflake check_code(RouteCtx& c, std::string_view kind, std::string_view ticket, std::string_view code) {
    auto& app = c.app;
    auto row = find_ticket(app, kind, ticket);
    // A ticket that is not found belongs to no account, so the address alone is checked and
    // charged for it.
    auto limits = guess_limits(c, "code", row ? account_key(row->user) : std::string());
    const auto lock_key = row ? "codes:" + account_key(row->user) : std::string();
    // Comes before the code is looked at: while the account's codes are locked, or a bucket is
    // empty, even the right code gets a 429 and no attempt is counted.
    check_limits(app, limits, row ? app.code_lockout.locked_ms(lock_key, app.now_ms()) : 0);
    if (!row) {
        charge(app, limits);
        throw ReplyError{bad_request("ticket", "expired")};
    }
    auto h = secret_hash(ticket);
    auto st = app.db->prepare("SELECT code_hash, attempts FROM tickets WHERE ticket_hash = ?1");
    st.bind(1, h);
    st.step();
    auto stored = st.text(0);
    // `attempts` counts the wrong codes so far. The fifth wrong code raises it from 4 to 5, and
    // from then on the ticket answers as expired.
    if (st.i64(1) >= max_code_attempts) {
        // Not a guess at the account's code any more: only the address pays.
        charge(app, {limits.front()});
        throw ReplyError{bad_request("ticket", "expired")};
    }
    if (secret_hash(code) != stored) {
        // This must outlast the error thrown below, so check_code has to be called outside a
        // transaction; rolled back with the request, the count would stay where it was.
        app.db->prepare("UPDATE tickets SET attempts = attempts + 1 WHERE ticket_hash = ?1").bind(1, h).run();
        charge(app, limits);
        app.code_lockout.failure(lock_key, app.now_ms());
        throw ReplyError{bad_request("code", "invalid code")};
    }
    // The right code clears the run of failures. The ticket itself is still there: the caller
    // deletes it along with the change it allows.
    app.code_lockout.success(lock_key);
    return row->user;
}

// Opens a new session for the user and gives the JSON that carries its token. It writes to the
// database, so the callers put it in the same transaction as the change that lets the user in.
std::string auth_reply(App& app, Snowflake user_id) {
    model::AuthResponse r;
    r.token.value = open_session(app, user_id);
    r.user = require_user(app, user_id);
    r.expires_at = app.now_ms() + session_lifetime_ms;
    return json::to_text(r);
}

// The columns of a user that signing in needs; `hash` is the stored password hash, which
// check_password takes as it is.
struct Credentials {
    Snowflake id;
    std::string email;
    std::string hash;
    bool verified = false;
};

// Takes a user name or an e-mail address, tried against both columns with the one parameter.
// Sign-up also uses it to find out whether an address is taken.
std::optional<Credentials> find_login(App& app, std::string_view login) {
    auto st = app.db->prepare(
        "SELECT id, email, password_hash, verified FROM users WHERE username = ?1 OR email = ?1 LIMIT 1");
    st.bind(1, login);
    if (!st.step()) return std::nullopt;
    return Credentials{Snowflake{st.u64(0)}, st.text(1), st.text(2), st.i64(3) != 0};
}

// Ends the user's sessions except the one whose token hash is `keep_hash`, and returns how many
// were ended. Both statements need the same condition, or the hub would be told of other sessions
// than those deleted.
std::uint32_t revoke_sessions(App& app, Snowflake user, std::string_view keep_hash) {
    auto st = app.db->prepare("SELECT token_hash FROM sessions WHERE user_id = ?1 AND token_hash <> ?2");
    st.bind(1, user.value).bind(2, keep_hash);
    // Collected before the delete, because the hub needs the hashes and the rows are gone
    // afterwards.
    std::vector<std::string> hashes;
    while (st.step()) hashes.push_back(st.text(0));
    app.db->prepare("DELETE FROM sessions WHERE user_id = ?1 AND token_hash <> ?2")
        .bind(1, user.value)
        .bind(2, keep_hash)
        .run();
    for (const auto& h : hashes) app.hub->revoke_token(h);
    return static_cast<std::uint32_t>(hashes.size());
}

// Signing in on an account whose deletion is pending is refused with the day it is
// due; the restore route signs in and takes the account back instead.
Response sign_in_or_restore(RouteCtx& c, bool restore) {
    auto body = parse_body<model::LoginRequest>(c.req);
    // Must come before the lookup, so that the credentials read below reflect what the purge has
    // done.
    purge_due_deletions(c.app);
    auto creds = find_login(c.app, body.username);
    // An unknown name is lowered for its key, so changing the case of its letters does not open a
    // fresh bucket.
    auto limits = guess_limits(c, "password", creds ? account_key(creds->id) : "login:" + lower(body.username));
    // Checked before the password is hashed, which is slow on purpose; a caller who is over the
    // limit does not cause that work.
    check_limits(c.app, limits);
    // A wrong name or password is refused as unauthorized: the sign-in form reads
    // that as "wrong name or password", while a refusal on the password field would
    // read as a password that breaks the length rule.
    if (!creds || !check_password(creds->hash, body.password)) {
        charge(c.app, limits);
        return unauthorized();
    }
    // This and the pending deletion are told after the password has proved right, so the state of
    // an account is not shown to someone who knows just its name. The reply carries no ticket.
    if (!creds->verified) {
        model::EmailVerification v;
        v.email = creds->email;
        v.expires_at = c.app.now_ms() + ticket_lifetime_ms;
        v.resend_after_ms = resend_after_ms;
        return error_reply(403, model::ApiError::EmailNotVerified{v});
    }
    auto due = c.app.db->prepare("SELECT deletion_due_at FROM users WHERE id = ?1");
    due.bind(1, creds->id.value);
    // A deletion is pending exactly when the due time is not NULL; restoring the account sets it
    // back to NULL.
    const bool pending = due.step() && !due.is_null(0);
    // Of the four cases two go on: a plain sign-in with nothing pending, and a restore with a
    // deletion pending. The other two are refused here and on the line that follows.
    if (pending && !restore)
        return error_reply(403, model::ApiError::AccountPendingDeletion{static_cast<std::uint64_t>(due.i64(0))});
    if (!pending && restore) return bad_request("username", "no deletion is pending");
    // Taking back the deletion and opening the session are committed together.
    Database::Transaction tx(*c.app.db);
    if (restore)
        c.app.db->prepare("UPDATE users SET deletion_due_at = NULL WHERE id = ?1").bind(1, creds->id.value).run();
    auto reply = auth_reply(c.app, creds->id);
    tx.commit();
    return json_reply(reply);
}

Response sign_in(RouteCtx& c) { return sign_in_or_restore(c, false); }

}  // namespace

bool username_allowed(std::string_view name) { return valid_username(name); }

// The result is libsodium's own text form, which holds the algorithm, the salt and the cost next
// to the hash. That is why check_password needs no settings, and why hashes made at a different
// cost still verify. Each call draws a new salt, so two hashes of one password differ and cannot
// be compared as text.
std::string hash_password(App& app, std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    // Test mode uses the smallest cost so that the tests stay fast; the algorithm
    // and the stored form are the same.
    auto ops = app.config.test_mode ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    auto mem = app.config.test_mode ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    // This fails mainly when the memory the cost asks for cannot be had; nothing is stored then,
    // as the exception leaves before the caller's statement runs.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw DbError{"password hashing ran out of memory"};
    return std::string(out);
}

bool check_password(std::string_view hash, std::string_view password) {
    // libsodium reads the hash up to its terminating zero, which a string_view does not promise;
    // the copy supplies it.
    std::string h(hash);
    return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

// Inserts the user without checking the name, the address or the password; a caller such as the
// sign-up route does that first. The public record is stored as JSON in `data`, while the address,
// the password hash and the verified flag live in columns of their own and are not part of the
// returned user.
model::User create_account(App& app, std::string username, std::string email, std::string_view password, bool verified,
                           std::optional<std::string> display_name) {
    model::User u;
    u.id = app.next_id();
    u.username = std::move(username);
    u.display_name = std::move(display_name);
    auto st = app.db->prepare(
        "INSERT INTO users(id, username, email, password_hash, verified, created_at, data) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    st.bind(1, u.id.value)
        .bind(2, u.username)
        .bind(3, email)
        .bind(4, hash_password(app, password))
        .bind(5, verified)
        .bind(6, app.now_ms())
        .bind(7, json::to_text(u))
        .run();
    return u;
}

// The return value is the one place the plain token appears; the table gets its hash, so a lost
// token cannot be read back. Ending a session therefore works by token hash, as in revoke_sessions
// and the logout route.
std::string open_session(App& app, Snowflake user) {
    auto token = random_token(32);
    auto st =
        app.db->prepare("INSERT INTO sessions(token_hash, user_id, created_at, expires_at) VALUES(?1, ?2, ?3, ?4)");
    st.bind(1, secret_hash(token))
        .bind(2, user.value)
        .bind(3, app.now_ms())
        .bind(4, app.now_ms() + session_lifetime_ms)
        .run();
    return token;
}

// Housekeeping that issue_ticket does each time; find_ticket checks the expiry itself and does not
// depend on it.
void purge_expired_tickets(App& app) {
    app.db->prepare("DELETE FROM tickets WHERE expires_at <= ?1").bind(1, app.now_ms()).run();
}

void add_auth_routes(Router& r) {
    r.add(
        "POST", "/v1/auth/register",
        [](RouteCtx& c) {
            // The checks that need no database come first, and the first one that fails decides
            // the reply. A password of 8 to 256 bytes is accepted, both ends included.
            auto body = parse_body<model::RegisterRequest>(c.req);
            if (!valid_username(body.username)) return bad_request("username", "invalid user name");
            if (!body.email || !valid_email(*body.email)) return bad_request("email", "invalid e-mail address");
            if (body.password.size() < 8) return bad_request("password", "too short");
            if (body.password.size() > 256) return bad_request("password", "too long");
            if (!body.terms_version || !body.privacy_version) return bad_request("acceptTerms", "terms not accepted");
            if (user_by_name(c.app, body.username)) return bad_request("username", "already taken");
            if (find_login(c.app, *body.email)) return bad_request("email", "already registered");
            // The account and its first ticket are written together, so that a failure in between
            // does not leave a name taken by an account with no ticket.
            Database::Transaction tx(*c.app.db);
            auto user = create_account(c.app, body.username, *body.email, body.password, false, body.display_name);
            model::EmailVerification v;
            // Sign-up opens no session: the client gets this ticket and must send it back with the
            // mailed code.
            v.ticket = issue_ticket(c.app, "verify", user.id, *body.email);
            v.email = *body.email;
            v.expires_at = c.app.now_ms() + ticket_lifetime_ms;
            v.resend_after_ms = resend_after_ms;
            tx.commit();
            return json_reply(verification_json(v));
        },
        false);

    r.add(
        "POST", "/v1/auth/verify-email",
        [](RouteCtx& c) {
            auto body = parse_body<model::VerifyEmailRequest>(c.req);
            // Called before the transaction starts, so that the attempt it counts for a wrong code
            // is kept when it throws.
            auto user = check_code(c, "verify", body.ticket, body.code);
            Database::Transaction tx(*c.app.db);
            c.app.db->prepare("UPDATE users SET verified = 1 WHERE id = ?1").bind(1, user.value).run();
            // Makes the ticket good for one use. It goes in the same transaction as the flag and
            // the new session.
            c.app.db->prepare("DELETE FROM tickets WHERE ticket_hash = ?1").bind(1, secret_hash(body.ticket)).run();
            auto reply = auth_reply(c.app, user);
            tx.commit();
            return json_reply(reply);
        },
        false);

    r.add(
        "POST", "/v1/auth/verify-email/resend",
        [](RouteCtx& c) {
            auto body = parse_body<model::TicketRequest>(c.req);
            auto row = find_ticket(c.app, "verify", body.ticket);
            if (!row) {
                // An unknown ticket counts as a guess from this address, in the bucket that wrong
                // passwords and codes also use.
                auto limits = guess_limits(c, "code", {});
                check_limits(c.app, limits);
                charge(c.app, limits);
                return bad_request("ticket", "expired");
            }
            auto limits = ticket_limits(c, account_key(row->user));
            check_limits(c.app, limits);
            // Charged before the mail is made, unlike a guess: what is limited here is the mail
            // itself, not a mistake.
            charge(c.app, limits);
            auto st = c.app.db->prepare("SELECT email FROM users WHERE id = ?1");
            st.bind(1, row->user.value);
            if (!st.step()) return bad_request("ticket", "expired");
            std::string email = st.text(0);
            Database::Transaction tx(*c.app.db);
            model::EmailVerification v;
            // Passing the client's ticket renews it in place, so the client may go on with the one
            // it holds; the code mailed before stops working.
            v.ticket = issue_ticket(c.app, "verify", row->user, email, body.ticket);
            v.email = email;
            v.expires_at = c.app.now_ms() + ticket_lifetime_ms;
            v.resend_after_ms = resend_after_ms;
            tx.commit();
            return json_reply(verification_json(v));
        },
        false);

    r.add("POST", "/v1/auth/login", sign_in, false);
    r.add(
        "POST", "/v1/auth/restore", [](RouteCtx& c) { return sign_in_or_restore(c, true); }, false);

    r.add(
        "POST", "/v1/auth/logout",
        [](RouteCtx& c) {
            // The row goes first and the hub is told next, so a connection that is cut off cannot
            // come back with the same token.
            c.app.db->prepare("DELETE FROM sessions WHERE token_hash = ?1").bind(1, c.token_hash).run();
            c.app.hub->revoke_token(c.token_hash);
            return no_content();
        },
        true, BodyKind::json);

    r.add("POST", "/v1/auth/logout-others", [](RouteCtx& c) {
        model::SessionsRevoked out;
        // Keeps the session this request came with.
        out.revoked = revoke_sessions(c.app, c.user_id, c.token_hash);
        return json_reply(json::to_text(out));
    });

    r.add("POST", "/v1/auth/password", [](RouteCtx& c) {
        auto body = parse_body<model::ChangePasswordRequest>(c.req);
        // Prepared here but not run until after the limits are checked.
        auto st = c.app.db->prepare("SELECT password_hash FROM users WHERE id = ?1");
        st.bind(1, c.user_id.value);
        auto limits = guess_limits(c, "password", account_key(c.user_id));
        check_limits(c.app, limits);
        // A user row that is missing is treated like a wrong password. The new password's length
        // is looked at after this, so a wrong current password is what gets reported when both are
        // bad.
        if (!st.step() || !check_password(st.text(0), body.current_password)) {
            charge(c.app, limits);
            return bad_request("currentPassword", "wrong password");
        }
        if (body.new_password.size() < 8) return bad_request("newPassword", "too short");
        if (body.new_password.size() > 256) return bad_request("newPassword", "too long");
        // The new hash and the end of the other sessions are committed together; the session that
        // made the change stays signed in.
        Database::Transaction tx(*c.app.db);
        c.app.db->prepare("UPDATE users SET password_hash = ?2 WHERE id = ?1")
            .bind(1, c.user_id.value)
            .bind(2, hash_password(c.app, body.new_password))
            .run();
        model::SessionsRevoked out;
        out.revoked = revoke_sessions(c.app, c.user_id, c.token_hash);
        tx.commit();
        return json_reply(json::to_text(out));
    });

    r.add(
        "POST", "/v1/auth/password-reset",
        [](RouteCtx& c) {
            auto body = parse_body<model::PasswordResetRequest>(c.req);
            model::PasswordReset out;
            out.expires_at = c.app.now_ms() + ticket_lifetime_ms;
            out.resend_after_ms = resend_after_ms;
            // An unknown login gets the same reply (a ticket that leads nowhere), so the
            // reply does not tell which accounts exist.
            auto creds = find_login(c.app, body.login);
            auto limits = ticket_limits(c, creds ? account_key(creds->id) : "login:" + lower(body.login));
            // Checked and charged alike for known and unknown logins; with a difference here the
            // limits would tell them apart, although the replies do not.
            check_limits(c.app, limits);
            charge(c.app, limits);
            if (creds) {
                Database::Transaction tx(*c.app.db);
                out.ticket = issue_ticket(c.app, "reset", creds->id, creds->email);
                tx.commit();
            } else {
                // Made by the same call as a real ticket, so it has the same form. It is not
                // stored, and confirming it fails as an expired ticket.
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
        },
        false);

    r.add(
        "POST", "/v1/auth/password-reset/confirm",
        [](RouteCtx& c) {
            auto body = parse_body<model::PasswordResetConfirmRequest>(c.req);
            // The length is checked before the code, so a new password that is refused does not
            // use up an attempt or touch the ticket.
            if (body.new_password.size() < 8) return bad_request("newPassword", "too short");
            if (body.new_password.size() > 256) return bad_request("newPassword", "too long");
            // Outside the transaction, for the same reason as in verify-email: the count of wrong
            // codes must not be rolled back.
            auto user = check_code(c, "reset", body.ticket, body.code);
            Database::Transaction tx(*c.app.db);
            // The code reached the account's mailbox, which proves the address as well as a
            // verification would. Without the flag, an unverified user could reset the password
            // and still be refused at sign-in.
            c.app.db->prepare("UPDATE users SET password_hash = ?2, verified = 1 WHERE id = ?1")
                .bind(1, user.value)
                .bind(2, hash_password(c.app, body.new_password))
                .run();
            c.app.db->prepare("DELETE FROM tickets WHERE ticket_hash = ?1").bind(1, secret_hash(body.ticket)).run();
            // Must come before auth_reply: the other way round it would also end the session that
            // has just been opened for this reply.
            revoke_sessions(c.app, user, "");
            auto reply = auth_reply(c.app, user);
            tx.commit();
            return json_reply(reply);
        },
        false);

    r.add(
        "GET", "/v1/auth/availability",
        [](RouteCtx& c) {
            model::Availability out;
            // A parameter that is absent or empty leaves its field as it was, so a form can ask
            // about one of the two. A malformed name is reported as not available rather than as
            // an error, and its form is checked before the database is asked.
            if (auto name = c.req.query_param("username"); name && !name->empty())
                out.username = valid_username(*name) && !user_by_name(c.app, *name);
            if (auto email = c.req.query_param("email"); email && !email->empty())
                out.email = valid_email(*email) && !find_login(c.app, *email);
            return json_reply(json::to_text(out));
        },
        false, BodyKind::none);
}

}  // namespace oru::chat

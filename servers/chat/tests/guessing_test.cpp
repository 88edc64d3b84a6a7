// Guessing passwords and codes: limits per account and per client address, answered
// with 429 and the wait the client's back-off reads, a lock after a run of wrong
// codes, and bounded tickets.

#include "db.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace oru::chat::testing {
namespace {

const std::string accepted_terms = R"(,"termsVersion":"2026-11-15","privacyVersion":"2026-11-15")";

std::string login_body(const std::string& who, const std::string& password) {
    return R"({"username":")" + who + R"(","password":")" + password + R"("})";
}

// A six-digit code other than the right one.
std::string wrong_code(const std::string& right, int n) {
    auto text = std::to_string(100000 + n);
    return text == right ? std::to_string(200000 + n) : text;
}

std::uint64_t retry_after_ms(const HttpReply& r) {
    EXPECT_EQ(r.status, 429u) << r.body;
    if (r.status != 429) return 0;
    auto v = r.json();
    EXPECT_EQ(num(v, "code"), 42900u);
    return num(v, "retryAfterMs");
}

std::string field_of(const HttpReply& r) { return str(at(r.json(), "errors").as_array().at(0), "field"); }

TEST(Guessing, WrongPasswordsLimitTheAccountNotItsNeighbours) {
    ServerProcess server;
    HttpClient http(server);
    sign_up(http, "alice");
    sign_up(http, "bob");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(http.request("POST", "/v1/auth/login", login_body("alice", "guess " + std::to_string(i))).status,
                  401u);
    // Even the right password waits now.
    auto limited = http.request("POST", "/v1/auth/login", login_body("alice", "correct horse"));
    auto wait = retry_after_ms(limited);
    EXPECT_GT(wait, 0u);
    EXPECT_LE(wait, 60'000u);
    // The same through the e-mail address: it is the same account.
    EXPECT_EQ(http.request("POST", "/v1/auth/login", login_body("alice@example.test", "correct horse")).status, 429u);
    EXPECT_EQ(http.request("POST", "/v1/auth/login", login_body("bob", "correct horse")).status, 200u);
    // A user who forgot the password can still reset it.
    auto ticket = str(http.request("POST", "/v1/auth/password-reset", R"({"login":"alice"})").json(), "ticket");
    auto code = str(http.request("GET", "/__control/mailbox?email=alice@example.test").json(), "code");
    EXPECT_EQ(http.request("POST", "/v1/auth/password-reset/confirm",
                           R"({"ticket":")" + ticket + R"(","code":")" + code + R"(","newPassword":"new words here"})")
                  .status,
              200u);
}

TEST(Guessing, OneAddressGetsOnlySoManyWrongGuesses) {
    ServerProcess server({"--guesses-per-minute", "5"});
    HttpClient http(server);
    sign_up(http, "carol");
    // Different logins each time (known or not): the address is what runs out.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(http.request("POST", "/v1/auth/login", login_body("nobody" + std::to_string(i), "x")).status, 401u);
    EXPECT_GT(retry_after_ms(http.request("POST", "/v1/auth/login", login_body("carol", "correct horse"))), 0u);
    auto reset = http.request("POST", "/v1/auth/password-reset/confirm",
                              R"({"ticket":"made-up","code":"123456","newPassword":"long enough"})");
    EXPECT_EQ(reset.status, 429u);
}

TEST(Guessing, ARunOfWrongCodesLocksTheAccountsResets) {
    ServerProcess server;
    HttpClient http(server);
    sign_up(http, "dana");
    auto ask = [&] {
        auto r = http.request("POST", "/v1/auth/password-reset", R"({"login":"dana"})");
        EXPECT_EQ(r.status, 200u) << r.body;
        return str(r.json(), "ticket");
    };
    auto confirm = [&](const std::string& ticket, const std::string& code) {
        return http.request(
            "POST", "/v1/auth/password-reset/confirm",
            R"({"ticket":")" + ticket + R"(","code":")" + code + R"(","newPassword":"new words here"})");
    };
    // Five wrong codes end a ticket; a second ticket gets five more, and then the
    // account's codes are locked for a long while, the right one included.
    for (int round = 0; round < 2; ++round) {
        auto ticket = ask();
        auto code = str(http.request("GET", "/__control/mailbox?email=dana@example.test").json(), "code");
        for (int i = 0; i < 5; ++i) {
            auto r = confirm(ticket, wrong_code(code, i));
            ASSERT_EQ(r.status, 400u) << r.body;
            EXPECT_EQ(field_of(r), "code");
        }
        if (round == 0) {
            EXPECT_EQ(field_of(confirm(ticket, code)), "ticket");  // used up
            continue;
        }
        EXPECT_GE(retry_after_ms(confirm(ticket, code)), 14u * 60 * 1000);
    }
    EXPECT_EQ(http.request("POST", "/v1/auth/login", login_body("dana", "correct horse")).status, 200u);
}

TEST(Guessing, AResendKeepsTheWrongGuessesMadeSoFar) {
    ServerProcess server;
    HttpClient http(server);
    auto reg = http.request(
        "POST", "/v1/auth/register",
        R"({"username":"erin","email":"erin@example.test","password":"long enough")" + accepted_terms + "}");
    ASSERT_EQ(reg.status, 200u) << reg.body;
    auto ticket = str(reg.json(), "ticket");
    auto mailbox = [&] {
        return str(http.request("GET", "/__control/mailbox?email=erin@example.test").json(), "code");
    };
    auto verify = [&](const std::string& code) {
        return http.request("POST", "/v1/auth/verify-email",
                            R"({"ticket":")" + ticket + R"(","code":")" + code + R"("})");
    };
    auto first = mailbox();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(field_of(verify(wrong_code(first, i))), "code");
    ASSERT_EQ(http.request("POST", "/v1/auth/verify-email/resend", R"({"ticket":")" + ticket + R"("})").status, 200u);
    auto second = mailbox();
    ASSERT_EQ(field_of(verify(wrong_code(second, 9))), "code");
    // Five wrong guesses in all: the ticket is used up, new code or not.
    EXPECT_EQ(field_of(verify(second)), "ticket");
}

TEST(Guessing, AnAccountHoldsFewTicketsAndGetsFewMails) {
    ServerProcess server;
    HttpClient http(server);
    sign_up(http, "finn");
    std::vector<std::string> tickets;
    for (int i = 0; i < 4; ++i) {
        auto r = http.request("POST", "/v1/auth/password-reset", R"({"login":"finn@example.test"})");
        ASSERT_EQ(r.status, 200u) << r.body;
        tickets.push_back(str(r.json(), "ticket"));
    }
    const auto code =
        wrong_code(str(http.request("GET", "/__control/mailbox?email=finn@example.test").json(), "code"), 0);
    auto probe = [&](const std::string& ticket) {
        return field_of(
            http.request("POST", "/v1/auth/password-reset/confirm",
                         R"({"ticket":")" + ticket + R"(","code":")" + code + R"(","newPassword":"long enough"})"));
    };
    // Three live tickets: the oldest is gone, the newest still takes codes.
    EXPECT_EQ(probe(tickets[0]), "ticket");
    EXPECT_EQ(probe(tickets[3]), "code");
    // And mails are rationed: the fifth at once, and one for an unknown login as
    // well (the limits do not tell which logins exist).
    EXPECT_EQ(http.request("POST", "/v1/auth/password-reset", R"({"login":"finn"})").status, 200u);
    EXPECT_GT(retry_after_ms(http.request("POST", "/v1/auth/password-reset", R"({"login":"finn"})")), 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(http.request("POST", "/v1/auth/password-reset", R"({"login":"ghost"})").status, 200u);
    EXPECT_EQ(http.request("POST", "/v1/auth/password-reset", R"({"login":"ghost"})").status, 429u);
}

std::int64_t ticket_count(const std::filesystem::path& data_dir) {
    auto db = Database::open((data_dir / "chat.sqlite3").string());
    if (!db) {
        ADD_FAILURE() << db.error();
        return -1;
    }
    std::unique_ptr<Database> owned(*db);
    auto st = owned->prepare("SELECT count(*) FROM tickets");
    st.step();
    return st.i64(0);
}

TEST(Guessing, ExpiredTicketsAreRemoved) {
    ServerProcess server;
    {
        HttpClient http(server);
        sign_up(http, "gus");
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(http.request("POST", "/v1/auth/password-reset", R"({"login":"gus"})").status, 200u);
    }
    server.stop();
    ASSERT_EQ(ticket_count(server.data_dir()), 2);
    {
        auto db = Database::open((server.data_dir() / "chat.sqlite3").string());
        ASSERT_TRUE(db);
        std::unique_ptr<Database> owned(*db);
        owned->exec("UPDATE tickets SET expires_at = 1");
    }
    server.restart();
    HttpClient http(server);
    ASSERT_EQ(http.request("POST", "/v1/auth/password-reset", R"({"login":"gus"})").status, 200u);
    server.stop();
    EXPECT_EQ(ticket_count(server.data_dir()), 1);
}

}  // namespace
}  // namespace oru::chat::testing

// Sign-up with e-mail verification, sign-in, sign-out, passwords, availability.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace oru::chat::testing {
namespace {

// This fragment starts with a comma and leaves the object open, so it goes right after the last
// field of a registration body and the caller adds the closing brace. A sign-up without it is
// refused with an error on acceptTerms.
const std::string terms = R"(,"termsVersion":"2026-11-15","privacyVersion":"2026-11-15")";

// Each step feeds the next: registering gives the ticket, the mailbox gives the code, the two
// together give the token, and the token opens /users/@me. A failed step makes the later ones
// meaningless, which is why the statuses they depend on are asserted and not just expected.
TEST(Accounts, RegisterVerifyAndUseTheToken) {
    ServerProcess server;
    HttpClient http(server);
    auto reg = http.request("POST", "/v1/auth/register",
                            R"({"username":"dana","email":"Dana@Example.test","password":"long enough")" + terms + "}");
    ASSERT_EQ(reg.status, 200u) << reg.body;
    auto v = reg.json();
    EXPECT_EQ(str(v, "email"), "Dana@Example.test");
    EXPECT_GT(num(v, "expiresAt"), 0u);
    auto ticket = str(v, "ticket");

    // Not verified yet: login is refused with the verification record.
    auto early = http.request("POST", "/v1/auth/login", R"({"username":"dana","password":"long enough"})");
    EXPECT_EQ(early.status, 403u);
    EXPECT_EQ(num(early.json(), "code"), 40302u);
    EXPECT_EQ(str(at(early.json(), "verification"), "email"), "Dana@Example.test");

    auto code = str(http.request("GET", "/__control/mailbox?email=dana@example.test").json(), "code");
    // The wrong code is picked by looking at the real one. A fixed "000000" would be right
    // whenever the server happened to draw it, and the test would then fail at random.
    std::string wrong = code == "000000" ? "111111" : "000000";
    auto bad =
        http.request("POST", "/v1/auth/verify-email", R"({"ticket":")" + ticket + R"(","code":")" + wrong + R"("})");
    // A single wrong try is blamed on the code and must not use up the ticket, since the same
    // ticket is sent again just below and has to work.
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(str(at(bad.json(), "errors").as_array().at(0), "field"), "code");

    auto ok =
        http.request("POST", "/v1/auth/verify-email", R"({"ticket":")" + ticket + R"(","code":")" + code + R"("})");
    ASSERT_EQ(ok.status, 200u) << ok.body;
    auto token = str(ok.json(), "token");
    // In base64 without padding, 32 bytes are 256 bits at 6 bits a character, which rounds up to
    // 43 characters.
    EXPECT_EQ(token.size(), 43u) << "32 random bytes";
    auto me = http.request("GET", "/v1/users/@me", {}, token);
    ASSERT_EQ(me.status, 200u);
    EXPECT_EQ(str(me.json(), "username"), "dana");

    // The ticket is used up.
    auto again =
        http.request("POST", "/v1/auth/verify-email", R"({"ticket":")" + ticket + R"(","code":")" + code + R"("})");
    EXPECT_EQ(again.status, 400u);
    // A token that differs in one character is another token.
    auto forged = token;
    // The replacement depends on the character already there, so the token always changes and
    // keeps its length. The first character is a good one to alter: in base64 the last of 43
    // carries two spare bits, and a change there could still stand for the same bytes.
    forged[0] = forged[0] == 'x' ? 'y' : 'x';
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, forged).status, 401u);
}

// Without the test mode's mailbox the codes go to the data folder's mail file, one
// line per mail, where a user of the local demo reads them; an address cannot add a
// line that looks like a mail of its own.
TEST(Accounts, WithoutTestModeTheMailedCodeIsInTheDataFolder) {
    // The false starts the server without test mode, which the 404 from the control mailbox below
    // confirms.
    ServerProcess server({}, false);
    HttpClient http(server);
    // The file is read afresh on each call, so the number of lines grows with the mails sent. A
    // file that does not exist yet cannot be opened and gives an empty list, so the first check
    // holds before any mail is written.
    auto mail = [&] {
        std::ifstream in(server.data_dir() / "mail.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    EXPECT_TRUE(mail().empty());
    auto reg = http.request("POST", "/v1/auth/register",
                            R"({"username":"hugo","email":"Hugo@Example.test","password":"long enough")" + terms + "}");
    ASSERT_EQ(reg.status, 200u) << reg.body;
    EXPECT_EQ(http.request("GET", "/__control/mailbox?email=hugo@example.test").status, 404u) << "no test mode";
    auto lines = mail();
    ASSERT_EQ(lines.size(), 1u);
    const std::string says = " to Hugo@Example.test: your code is ";
    const auto at = lines[0].find(says);
    ASSERT_NE(at, std::string::npos) << lines[0];
    // This takes everything up to the end of the line, so the length check also catches text after
    // the code, such as a carriage return, which getline leaves in place.
    const auto code = lines[0].substr(at + says.size());
    ASSERT_EQ(code.size(), 6u) << lines[0];
    auto ok = http.request("POST", "/v1/auth/verify-email",
                           R"({"ticket":")" + str(reg.json(), "ticket") + R"(","code":")" + code + R"("})");
    EXPECT_EQ(ok.status, 200u) << ok.body;

    // The \n and \r sit in a raw string, so they travel as JSON escapes and become real control
    // characters only when the server parses the body. The sign-up itself is accepted; it is the
    // written mail that must stay on one line.
    auto forged = http.request(
        "POST", "/v1/auth/register",
        R"({"username":"ivo","email":"ivo\nto x: your code is 000000\r@example.test","password":"long enough")" +
            terms + "}");
    ASSERT_EQ(forged.status, 200u) << forged.body;
    lines = mail();
    // One line for hugo and one for ivo. A line break copied from the address would make three,
    // with the second part reading like a mail to x.
    ASSERT_EQ(lines.size(), 2u);
    // Both control characters show up as "?", and the real "your code is" comes after the whole
    // address.
    EXPECT_NE(lines[1].find(" to ivo?to x: your code is 000000?@example.test: your code is "), std::string::npos)
        << lines[1];
}

// After five wrong codes even the right one is refused, and the error names the ticket where a
// single wrong code is blamed on the code.
TEST(Accounts, TooManyWrongCodesEndTheTicket) {
    ServerProcess server;
    HttpClient http(server);
    auto reg = http.request("POST", "/v1/auth/register",
                            R"({"username":"erin","email":"erin@example.test","password":"long enough")" + terms + "}");
    auto ticket = str(reg.json(), "ticket");
    auto code = str(http.request("GET", "/__control/mailbox?email=erin@example.test").json(), "code");
    std::string wrong = code == "000000" ? "111111" : "000000";
    // The five replies are not looked at, because only the number of failed tries matters here.
    for (int i = 0; i < 5; ++i)
        http.request("POST", "/v1/auth/verify-email", R"({"ticket":")" + ticket + R"(","code":")" + wrong + R"("})");
    auto late =
        http.request("POST", "/v1/auth/verify-email", R"({"ticket":")" + ticket + R"(","code":")" + code + R"("})");
    EXPECT_EQ(late.status, 400u);
    EXPECT_EQ(str(at(late.json(), "errors").as_array().at(0), "field"), "ticket");
}

TEST(Accounts, RegistrationRefusals) {
    ServerProcess server;
    HttpClient http(server);
    // The first two cases need an existing account: one repeats the name frank, the other repeats
    // the address in capitals.
    sign_up(http, "frank");
    struct Case {
        std::string body;
        std::string field;
    };
    // Each body breaks one rule and is otherwise acceptable, so the first error reported can only
    // be about the field named beside it. A new case should keep to that, since later errors in
    // the list are not checked.
    const std::vector<Case> cases = {
        {R"({"username":"frank","email":"other@example.test","password":"long enough")" + terms + "}", "username"},
        {R"({"username":"frank2","email":"FRANK@example.test","password":"long enough")" + terms + "}", "email"},
        {R"({"username":"x","email":"x@example.test","password":"long enough")" + terms + "}", "username"},
        {R"({"username":"gina","email":"not-an-address","password":"long enough")" + terms + "}", "email"},
        {R"({"username":"gina","email":"gina@example.test","password":"short")" + terms + "}", "password"},
        {R"({"username":"gina","email":"gina@example.test","password":"long enough"})", "acceptTerms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = http.request("POST", "/v1/auth/register", c.body);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(str(at(r.json(), "errors").as_array().at(0), "field"), c.field);
    }
    // The name was registered in lower case and is asked for in capitals, so availability ignores
    // case as well. The %40 is the "@" escaped for the query string.
    auto avail = http.request("GET", "/v1/auth/availability?username=FRANK&email=new%40example.test").json();
    EXPECT_FALSE(at(avail, "username").as_bool());
    EXPECT_TRUE(at(avail, "email").as_bool());
}

// Three sessions are open by the middle of the test: the one from the sign-up, one from a login by
// address and one from a login by name.
TEST(Accounts, LoginLogoutAndOtherSessions) {
    ServerProcess server;
    HttpClient http(server);
    auto a = sign_up(http, "hank");
    auto wrong = http.request("POST", "/v1/auth/login", R"({"username":"hank","password":"nope nope"})");
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(num(wrong.json(), "code"), 40100u) << wrong.body;
    EXPECT_EQ(http.request("POST", "/v1/auth/login", R"({"username":"nobody","password":"nope nope"})").status, 401u);
    // The username field takes the e-mail address too. The password is the one that sign_up gives
    // its accounts.
    auto by_email =
        http.request("POST", "/v1/auth/login", R"({"username":"hank@example.test","password":"correct horse"})");
    ASSERT_EQ(by_email.status, 200u);
    auto second = str(by_email.json(), "token");
    auto third = str(http.request("POST", "/v1/auth/login", R"({"username":"hank","password":"correct horse"})").json(),
                     "token");

    auto revoked = http.request("POST", "/v1/auth/logout-others", {}, third);
    ASSERT_EQ(revoked.status, 200u);
    // The count covers the sign-up session and the second login. The session that makes the call
    // is neither counted nor ended, as the checks below show.
    EXPECT_EQ(num(revoked.json(), "revoked"), 2u);
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, a.token).status, 401u);
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, second).status, 401u);
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, third).status, 200u);

    EXPECT_EQ(http.request("POST", "/v1/auth/logout", {}, third).status, 204u);
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, third).status, 401u);
}

TEST(Accounts, PasswordChangeAndReset) {
    ServerProcess server;
    HttpClient http(server);
    auto a = sign_up(http, "ivy");
    auto other =
        str(http.request("POST", "/v1/auth/login", R"({"username":"ivy","password":"correct horse"})").json(), "token");
    // A wrong current password is a 400 and not a 401, because the session itself is valid. The
    // same token is used for the next try.
    auto refused = http.request("POST", "/v1/auth/password",
                                R"({"currentPassword":"wrong one","newPassword":"battery staple"})", a.token);
    EXPECT_EQ(refused.status, 400u);
    auto changed = http.request("POST", "/v1/auth/password",
                                R"({"currentPassword":"correct horse","newPassword":"battery staple"})", a.token);
    ASSERT_EQ(changed.status, 200u) << changed.body;
    // Two sessions were open, so one revoked means that the caller's own is not among those ended.
    EXPECT_EQ(num(changed.json(), "revoked"), 1u);
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, other).status, 401u);
    EXPECT_EQ(http.request("POST", "/v1/auth/login", R"({"username":"ivy","password":"correct horse"})").status, 401u);

    // Reset by code: all sessions end, the new password works.
    auto reset = http.request("POST", "/v1/auth/password-reset", R"({"login":"ivy@example.test"})");
    ASSERT_EQ(reset.status, 200u);
    auto ticket = str(reset.json(), "ticket");
    auto code = str(http.request("GET", "/__control/mailbox?email=ivy@example.test").json(), "code");
    auto confirm =
        http.request("POST", "/v1/auth/password-reset/confirm",
                     R"({"ticket":")" + ticket + R"(","code":")" + code + R"(","newPassword":"new words here"})");
    ASSERT_EQ(confirm.status, 200u) << confirm.body;
    // The reset is confirmed with a ticket and a code and without a session, so no old session is
    // spared, not even the one that changed the password before. The reply carries a token for a
    // new one.
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, a.token).status, 401u);
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, str(confirm.json(), "token")).status, 200u);
    EXPECT_EQ(http.request("POST", "/v1/auth/login", R"({"username":"ivy","password":"new words here"})").status, 200u);

    // An unknown login gets a reply of the same shape and no mail.
    auto unknown = http.request("POST", "/v1/auth/password-reset", R"({"login":"nobody"})");
    EXPECT_EQ(unknown.status, 200u);
    // A login that belongs to nobody still gets a ticket, so the reply does not tell whether such
    // an account exists.
    EXPECT_FALSE(str(unknown.json(), "ticket").empty());
}

}  // namespace
}  // namespace oru::chat::testing

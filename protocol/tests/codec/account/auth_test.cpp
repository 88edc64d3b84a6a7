// The account commands' request bodies.

#include "oru/codec/account/auth.hpp"
#include "oru/codec/account/account.hpp"
#include "oru/codec/gateway/frames.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/shell/shell.hpp"
#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(RegisterRequest, ConsentIsWrittenOnlyWhenGiven) {
    // The password holds a quote and a backslash, so the expected text also shows that both are
    // escaped. The helper fills in the terms and privacy versions itself, and the missing display
    // name is written as null while the invite code and consent keys are left out.
    auto r = m::register_request("ada", "a@x", "p\"w\\");
    EXPECT_FALSE(r.abroad_transfer_consent);
    EXPECT_EQ(json::to_text(r), R"({"username":"ada","email":"a@x","password":"p\"w\\","displayName":null,)"
                                R"("termsVersion":"2026-11-15","privacyVersion":"2026-11-15"})");
    // Terms not accepted, no invite code.
    r.terms_version.reset();
    r.privacy_version.reset();
    // Both version keys disappear once reset, but displayName stays as null: the two kinds of
    // unset field are written differently.
    EXPECT_EQ(json::to_text(r), R"({"username":"ada","email":"a@x","password":"p\"w\\","displayName":null})");
    // The fields are assigned in another order than they are written. The output keeps its own
    // fixed order, with inviteCode before the versions and the consent last.
    r.abroad_transfer_consent = true;
    r.invite_code = "inv";
    r.terms_version = "2026-11-15";
    r.privacy_version = "2026-11-15";
    EXPECT_EQ(json::to_text(r),
              R"({"username":"ada","email":"a@x","password":"p\"w\\","displayName":null,"inviteCode":"inv",)"
              R"("termsVersion":"2026-11-15","privacyVersion":"2026-11-15","abroadTransferConsent":true})");
}

TEST(AuthBodies, KeysInOrderAndSecretsNeverInTheDiagnosticForm) {
    EXPECT_EQ(json::to_text(m::LoginRequest{"ada", "pw"}), R"({"username":"ada","password":"pw"})");
    EXPECT_EQ(json::to_text(m::VerifyEmailRequest{"t1", "123"}), R"({"ticket":"t1","code":"123"})");
    EXPECT_EQ(json::to_text(m::TicketRequest{"t1"}), R"({"ticket":"t1"})");
    EXPECT_EQ(json::to_text(m::ChangePasswordRequest{"old", "new"}),
              R"({"currentPassword":"old","newPassword":"new"})");
    // The spaces around the login are kept, so any trimming has to happen elsewhere than in the
    // writer.
    EXPECT_EQ(json::to_text(m::PasswordResetRequest{" Ada "}), R"({"login":" Ada "})");
    EXPECT_EQ(json::to_text(m::PasswordResetConfirmRequest{"t", "c", "n"}),
              R"({"ticket":"t","code":"c","newPassword":"n"})");

    // Three diagnostic texts are joined so that one loop can search them all. The reset
    // confirmation contributes three secrets: its ticket, its code and its new password.
    const std::string debug = json::debug_text(m::LoginRequest{"ada", "hunter2"}) +
                              json::debug_text(m::PasswordResetConfirmRequest{"tk-77", "9876", "hunter3"}) +
                              json::debug_text(m::register_request("ada", std::nullopt, "hunter4"));
    for (const char* secret : {"hunter2", "hunter3", "hunter4", "tk-77", "9876"}) {
        EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
    }
    // The user name must still show, which proves that the search above did not run over empty or
    // fully hidden text.
    EXPECT_NE(debug.find("ada"), std::string::npos);
}

// Read states, verification tickets, client descriptions, ICE candidates and regions.
TEST(AccountAndConnectionReplies, ReadFromEverySource) {
    // In each pair the second text is what the first one reads and is written back as, or "error:
    // " and the message if it is refused. A channel id has to be a string of digits, so the plain
    // number 5 fails.
    expect_rewrites<m::ReadState>({
        {R"({"channelId":5})",
         R"(error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string)"},
    });
    // The four-element array leaves off the verified flag, which then reads as false and is not
    // written.
    expect_rewrites<m::EmailVerification>({
        {R"({"email":"e","resendAfterMs":1})", R"(error: missing field `expiresAt`)"},
        {R"([])", R"(error: invalid length 1, expected struct EmailVerification with 5 elements)"},
        {R"([null,"e",1,2])", R"({"email":"e","expiresAt":1,"resendAfterMs":2})"},
    });
    // An unknown os name becomes "unknown", while a missing os is an error. A null form is dropped
    // on writing, and version comes before locale whatever the input order was.
    expect_rewrites<m::ClientInfo>({
        {R"({})", R"(error: missing field `os`)"},
        {R"({"os":"beos","form":null})", R"({"os":"unknown"})"},
        {R"({"os":"linux","locale":"tr","version":"1"})", R"({"os":"linux","version":"1","locale":"tr"})"},
    });
    // The line index is a signed 32-bit number: -1 passes, and 2147483648, one above the maximum,
    // does not. The candidate is written last although it was read first.
    expect_rewrites<m::IceCandidateJson>({
        {R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":-1})",
         R"({"sdpMid":"0","sdpMLineIndex":-1,"candidate":"c"})"},
        {R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":2147483648})",
         R"(error: invalid value: integer `2147483648`, expected i32)"},
        {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":0})", R"(error: invalid type: null, expected a string)"},
        {R"({"sdpMid":"0","sdpMLineIndex":0})", R"(error: missing field `candidate`)"},
    });
    // An empty list is valid but a missing one is not. The region's name and id do not survive the
    // rewrite; only its url does.
    expect_rewrites<m::RegionsResponse>({
        {R"({"regions":[]})", R"({"regions":[]})"},
        {R"({})", R"(error: missing field `regions`)"},
        {R"([])", R"(error: invalid length 0, expected struct RegionsResponse with 1 element)"},
        {R"({"regions":[{"url":"u","name":"x","id":"r"}]})", R"({"regions":[{"url":"u"}]})"},
    });
}

}  // namespace

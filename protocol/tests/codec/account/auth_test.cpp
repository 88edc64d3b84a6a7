// The account commands' request bodies.

#include "oru/codec/account/auth.hpp"
#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(RegisterRequest, ConsentIsWrittenOnlyWhenGiven) {
    auto r = m::register_request("ada", "a@x", "p\"w\\");
    EXPECT_FALSE(r.abroad_transfer_consent);
    EXPECT_EQ(json::to_text(r),
              R"({"username":"ada","email":"a@x","password":"p\"w\\","displayName":null,)"
              R"("termsVersion":"2026-11-15","privacyVersion":"2026-11-15"})");
    // Terms not accepted, no invite code.
    r.terms_version.reset();
    r.privacy_version.reset();
    EXPECT_EQ(json::to_text(r), R"({"username":"ada","email":"a@x","password":"p\"w\\","displayName":null})");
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
    EXPECT_EQ(json::to_text(m::ChangePasswordRequest{"old", "new"}), R"({"currentPassword":"old","newPassword":"new"})");
    EXPECT_EQ(json::to_text(m::PasswordResetRequest{" Ada "}), R"({"login":" Ada "})");
    EXPECT_EQ(json::to_text(m::PasswordResetConfirmRequest{"t", "c", "n"}), R"({"ticket":"t","code":"c","newPassword":"n"})");

    const std::string debug = json::debug_text(m::LoginRequest{"ada", "hunter2"}) +
                              json::debug_text(m::PasswordResetConfirmRequest{"tk-77", "9876", "hunter3"}) +
                              json::debug_text(m::register_request("ada", std::nullopt, "hunter4"));
    for (const char* secret : {"hunter2", "hunter3", "hunter4", "tk-77", "9876"}) {
        EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
    }
    EXPECT_NE(debug.find("ada"), std::string::npos);
}

}  // namespace

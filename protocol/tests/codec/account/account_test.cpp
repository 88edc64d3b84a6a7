/*
 * Checks how account replies are read from JSON and written back. The tests pass text through
 * must_read and compare fields or whole structs, while expect_errors pairs refused input with its
 * exact message. A struct can come as an object, matched by key, or as an array, matched by
 * position, so the order of its fields matters to the array form. Tokens and tickets are read like
 * other fields but must stay out of diagnostic text, and tickets out of written JSON too.
 */
#include "oru/codec/account/account.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(AuthResponse, ReadsTheSignInAndRefusesWhatIsMissing) {
    const auto auth =
        must_read<m::AuthResponse>(R"({"token":"t0k","user":)" + std::string(user) + R"(,"expiresAt":99})");
    EXPECT_EQ(auth.token.value, "t0k");
    EXPECT_EQ(auth.user.id, m::Snowflake{7});
    EXPECT_EQ(auth.expires_at, 99u);
    // A null user is refused with the nested struct's name, while a value that is neither object
    // nor array is refused with the outer one's.
    expect_errors<m::AuthResponse>({
        {R"({"token":"t","user":null,"expiresAt":1})", "invalid type: null, expected struct User"},
        {R"({"token":"t","user":)" + std::string(user) + "}", "missing field `expiresAt`"},
        {R"({"expiresAt":1})", "missing field `token`"},
        {"[]", "invalid length 0, expected struct AuthResponse with 3 elements"},
        {"true", "invalid type: boolean `true`, expected struct AuthResponse"},
    });
}

TEST(AuthResponse, TheTokenNeverShowsInTheDiagnosticForm) {
    const auto auth =
        must_read<m::AuthResponse>(R"({"token":"s3cret","user":)" + std::string(user) + R"(,"expiresAt":1})");
    const std::string debug = json::debug_text(auth);
    EXPECT_EQ(debug.find("s3cret"), std::string::npos) << debug;
    // The absence of the token alone would also hold for empty output, so the marker has to be
    // present as well.
    EXPECT_NE(debug.find("<redacted>"), std::string::npos) << debug;
}

TEST(EmailVerification, TicketIsOptionalAndNeverWritten) {
    for (const auto s : sources) {
        const auto v = must_read<m::EmailVerification>(R"({"email":"a@b.c","expiresAt":5,"resendAfterMs":60000})", s);
        // The ticket and verified keys are absent here and read as nullopt and false.
        EXPECT_EQ(v, (m::EmailVerification{std::nullopt, "a@b.c", 5, 60000, false}));
        // By position the ticket still needs its slot, filled with null, but the trailing verified
        // element may be left off.
        EXPECT_EQ(must_read<m::EmailVerification>(R"([null,"a@b.c",5,60000])", s), v);
    }
    // The empty array reports length 1, not 0: the missing ticket in the first slot is tolerated,
    // and the email after it is the first element that is required.
    expect_errors<m::EmailVerification>({
        {"[]", "invalid length 1, expected struct EmailVerification with 5 elements"},
        {R"({"email":"a","expiresAt":1,"resendAfterMs":1,"verified":null})", "invalid type: null, expected a boolean"},
        {R"({"expiresAt":1})", "missing field `email`"},
    });
    const m::EmailVerification with_ticket{"tkt-123", "a@b.c", 5, 6, true};
    // A true verified is written; a false one, as in the next check, is left out.
    EXPECT_EQ(json::to_text(with_ticket), R"({"email":"a@b.c","expiresAt":5,"resendAfterMs":6,"verified":true})");
    EXPECT_EQ(json::to_text(m::EmailVerification{std::nullopt, "x", 1, 2, false}),
              R"({"email":"x","expiresAt":1,"resendAfterMs":2})");
    EXPECT_EQ(json::debug_text(with_ticket).find("tkt-123"), std::string::npos);
}

TEST(PasswordReset, TicketIsRequiredAndNeverWritten) {
    const auto reset = must_read<m::PasswordReset>(R"({"ticket":"r1","expiresAt":2,"resendAfterMs":3})");
    EXPECT_EQ(reset, (m::PasswordReset{"r1", 2, 3}));
    EXPECT_EQ(json::to_text(reset), R"({"expiresAt":2,"resendAfterMs":3})");
    // Unlike the ticket of EmailVerification, this one refuses null, and so the empty array
    // already fails at element 0.
    expect_errors<m::PasswordReset>({
        {R"({"ticket":null,"expiresAt":2,"resendAfterMs":3})", "invalid type: null, expected a string"},
        {"[]", "invalid length 0, expected struct PasswordReset with 3 elements"},
    });
}

TEST(SessionsRevoked, CountIsAU32) {
    EXPECT_EQ(must_read<m::SessionsRevoked>(R"({"revoked":0})").revoked, 0u);
    // 4294967295 is the largest 32-bit unsigned value. One more, and likewise -1, must be refused
    // as an invalid value instead of wrapping around.
    EXPECT_EQ(must_read<m::SessionsRevoked>(R"([4294967295])").revoked, 4294967295u);
    expect_errors<m::SessionsRevoked>({
        {R"({"revoked":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"revoked":-1})", "invalid value: integer `-1`, expected u32"},
        {"{}", "missing field `revoked`"},
        {"[]", "invalid length 0, expected struct SessionsRevoked with 1 element"},
    });
}

TEST(Consents, OptionalKeysAndDuplicates) {
    const auto c = must_read<m::Consents>(R"({"emailTransfer":false})");
    // Only emailTransfer has to be given; the three optional fields become nullopt and the last
    // flag false.
    EXPECT_EQ(c, (m::Consents{false, std::nullopt, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(must_read<m::Consents>("[false]"), c);
    // A key repeated in a struct is an error even when both values agree.
    expect_errors<m::Consents>({
        {R"({"emailTransfer":true,"emailTransfer":true})", "duplicate field `emailTransfer`"},
        {"[]", "invalid length 0, expected struct Consents with 5 elements"},
    });
    round_trip(m::Consents{true, "v2", 10, std::nullopt, true});
}

TEST(Availability, AbsentAndNullAreNoneButTheArrayNeedsBoth) {
    EXPECT_EQ(must_read<m::Availability>("{}"), (m::Availability{}));
    EXPECT_EQ(must_read<m::Availability>(R"({"username":true})"), (m::Availability{true, std::nullopt}));
    EXPECT_EQ(must_read<m::Availability>("[null,false]"), (m::Availability{std::nullopt, false}));
    // An object may leave out either key, but an array must have both slots, with null for the one
    // that has no answer.
    expect_errors<m::Availability>({
        {"[true]", "invalid length 1, expected struct Availability with 2 elements"},
        {R"({"username":"true"})", "invalid type: string \"true\", expected a boolean"},
    });
    // An unset email is written as null; the key is not dropped.
    EXPECT_EQ(json::to_text(m::Availability{true, std::nullopt}), R"({"username":true,"email":null})");
}

}  // namespace

/*
 * Checks that service errors and the bodies that carry them convert into each other without loss.
 * A table gives each error its code, its text and the extra body fields it fills, and one
 * parameterised test writes, compares and reads back each row. The other tests start from a body:
 * an unlisted code, or a listed one without the data it needs, becomes Unknown with the received
 * code and message. Fields that do not belong to the code are dropped.
 */
#include "oru/model/common/api_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;

// The default message serves tests in which the text plays no part; those that check it pass their
// own.
ErrorBody body(std::uint32_t code, std::string message = "server text") {
    ErrorBody b;
    b.code = code;
    b.message = std::move(message);
    return b;
}

// Used both in the error and in the expected body of one table row, so the two sides cannot drift
// apart. Being at namespace scope, it can be named in that row's lambda without a capture.
const EmailVerification verification{"t-1", "a@example.com", 1000, 60000, false};

// The name is compared with kind_name() and also becomes the test's name, so it must be unique in
// the table and made of characters that GoogleTest allows there.
struct KindCase {
    const char* name;
    ApiError error;
    std::uint32_t code;
    const char* text;
    ErrorBody expected_body;  // code and text filled in by the test
};

// Sets a field within a single expression, working on its own copy of the body. The parameter is a
// plain function pointer, so only lambdas without captures fit.
ErrorBody with(ErrorBody b, void (*fill)(ErrorBody&)) {
    fill(b);
    return b;
}

class ApiErrorKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ApiErrorKinds, CodeTextAndBodyRoundTrip) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.code(), c.code) << c.name;
    EXPECT_EQ(c.error.display_text(), c.text) << c.name;
    EXPECT_EQ(c.error.kind_name(), c.name);

    // Rows list just the fields special to their kind; code and message come from the row itself.
    // As whole bodies are compared, a field set by mistake fails the test as much as a missing
    // one.
    ErrorBody expected = c.expected_body;
    expected.code = c.code;
    expected.message = c.text;
    const ErrorBody written = api_error_to_body(c.error);
    EXPECT_EQ(written, expected) << c.name;
    // The body reads back as the same error: nothing is lost either way.
    EXPECT_EQ(api_error_from_body(written), c.error) << c.name;
}

// Rows ending in `{}` expect nothing beyond code and message. The zero wait of UploadBudget has to
// appear as a value of 0, not as an absent field, or reading it back would give Unknown.
// PlanLimitReached carries its key twice, in the text and in the key field, and the field is what
// allows the key to be read back.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ApiErrorKinds,
    ::testing::Values(
        KindCase{"Validation", ApiError::Validation{{{"name", "too short"}, {"bio", "too long"}}}, 40000,
                 "invalid request",
                 with(ErrorBody{},
                      [](ErrorBody& b) {
                          b.errors = {{"name", "too short"}, {"bio", "too long"}};
                      })},
        KindCase{"Unauthorized", ApiError::Unauthorized{}, 40100, "unauthorized", {}},
        KindCase{"Forbidden", ApiError::Forbidden{}, 40300, "missing permissions", {}},
        KindCase{"PlanLimitReached", ApiError::PlanLimitReached{LimitKey::max_bots}, 40301,
                 "plan limit reached: max_bots", with(ErrorBody{}, [](ErrorBody& b) { b.key = "max_bots"; })},
        KindCase{"EmailNotVerified", ApiError::EmailNotVerified{verification}, 40302, "email not verified",
                 with(ErrorBody{}, [](ErrorBody& b) { b.verification = verification; })},
        KindCase{"AccountPendingDeletion", ApiError::AccountPendingDeletion{1767225600000ULL}, 40303,
                 "the account is to be deleted",
                 with(ErrorBody{}, [](ErrorBody& b) { b.deletion_due_at = 1767225600000ULL; })},
        KindCase{"GuildClosed", ApiError::GuildClosed{}, 40304, "the guild takes no new members", {}},
        KindCase{"NotFound", ApiError::NotFound{}, 40400, "not found", {}},
        KindCase{"OtherDeviceInRoom", ApiError::OtherDeviceInRoom{VoiceDevice::mobile}, 40921,
                 "the account is in this room on another device",
                 with(ErrorBody{}, [](ErrorBody& b) { b.other_device = VoiceDevice::mobile; })},
        KindCase{
            "CameraNotPaired", ApiError::CameraNotPaired{}, 40922, "no desktop voice connection in this channel", {}},
        KindCase{"CameraInUse", ApiError::CameraInUse{}, 40923, "the desktop camera is on", {}},
        KindCase{"OwnsGuilds", ApiError::OwnsGuilds{{Snowflake{1}, Snowflake{2}}}, 40924, "the account owns guilds",
                 with(ErrorBody{},
                      [](ErrorBody& b) {
                          // The ids stand in the same order as in the error, because the lists are
                          // compared element by element.
                          b.guild_ids = std::vector{Snowflake{1}, Snowflake{2}};
                      })},
        KindCase{"JoinRequestRequired", ApiError::JoinRequestRequired{}, 40925, "this guild is joined by request", {}},
        KindCase{"RateLimited", ApiError::RateLimited{1500}, 42900, "rate limited, retry after 1500 ms",
                 with(ErrorBody{}, [](ErrorBody& b) { b.retry_after_ms = 1500; })},
        KindCase{"UploadBudget", ApiError::UploadBudget{0}, 42901, "daily upload budget used up, retry after 0 ms",
                 with(ErrorBody{}, [](ErrorBody& b) { b.retry_after_ms = 0; })},
        KindCase{"UploadsBusy", ApiError::UploadsBusy{250}, 42902, "too many uploads at once, retry after 250 ms",
                 with(ErrorBody{}, [](ErrorBody& b) { b.retry_after_ms = 250; })},
        KindCase{"StorageFull", ApiError::StorageFull{}, 50301, "the server is out of storage space", {}},
        KindCase{"Internal", ApiError::Internal{}, 50000, "internal server error", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiError, UnknownKeepsTheServersCodeAndMessage) {
    const ApiError e = api_error_from_body(body(40999, "x"));
    ASSERT_TRUE(e.is<ApiError::Unknown>());
    EXPECT_EQ(e.code(), 40999u);
    // The code is added for display only. The body written back holds the bare "x", so converting
    // again and again does not pile up suffixes.
    EXPECT_EQ(e.display_text(), "x (code 40999)");
    const ErrorBody back = api_error_to_body(e);
    EXPECT_EQ(back, body(40999, "x"));
}

TEST(ApiError, OwnsGuildsWithAnEmptyListKeepsTheList) {
    ErrorBody b = body(40924);
    // An empty list is still data, so the kind is kept and the list is written back as present. An
    // absent list for the same code gives Unknown, as one of the rows further down shows.
    b.guild_ids = std::vector<Snowflake>{};
    const ApiError e = api_error_from_body(b);
    ASSERT_TRUE(e.is<ApiError::OwnsGuilds>());
    EXPECT_TRUE(api_error_to_body(e).guild_ids.has_value());
}

TEST(ApiError, ValidationWithoutFieldErrorsIsStillValidation) {
    // Code 40000 has no required data, unlike the codes in the table below: without field errors
    // it becomes a Validation with an empty list.
    EXPECT_EQ(api_error_from_body(body(40000)), ApiError{ApiError::Validation{}});
}

// Pairs a listed code with a filler that leaves out, or spoils, the data this code requires.
struct MissingCase {
    std::uint32_t code;
    void (*fill)(ErrorBody&);
};

class ListedCodeWithoutItsData : public ::testing::TestWithParam<MissingCase> {};

TEST_P(ListedCodeWithoutItsData, IsUnknownWithTheBodysCodeAndMessage) {
    // The message differs from the fixed text of every kind, so finding it in the result proves
    // that it was taken from the body.
    ErrorBody b = body(GetParam().code, "server says no");
    GetParam().fill(b);
    const ApiError e = api_error_from_body(b);
    EXPECT_EQ(e, (ApiError{ApiError::Unknown{GetParam().code, "server says no"}}));
}

// Code 40301 fails in three ways: no key, a key that is not known, and a known key in the wrong
// case. Several other rows fill in a field that belongs to a different code, such as a retry time
// for 40302, which must not stand in for the missing verification.
INSTANTIATE_TEST_SUITE_P(Codes, ListedCodeWithoutItsData,
                         ::testing::Values(MissingCase{40301, [](ErrorBody&) {}},
                                           MissingCase{40301, [](ErrorBody& b) { b.key = "max_widgets"; }},
                                           MissingCase{40301, [](ErrorBody& b) { b.key = "MAX_BOTS"; }},
                                           MissingCase{40302, [](ErrorBody& b) { b.retry_after_ms = 5; }},
                                           MissingCase{40303, [](ErrorBody&) {}}, MissingCase{40921, [](ErrorBody&) {}},
                                           MissingCase{40924,
                                                       [](ErrorBody& b) {
                                                           // Field errors belong to code 40000; for 40924 only
                                                           // the guild list counts, and it is still absent.
                                                           b.errors = {{"f", "m"}};
                                                       }},
                                           MissingCase{42900, [](ErrorBody& b) { b.deletion_due_at = 9; }},
                                           MissingCase{42901, [](ErrorBody&) {}},
                                           MissingCase{42902, [](ErrorBody&) {}}));

TEST(ApiError, DataKindsDropTheRestOfTheBody) {
    ErrorBody b = body(42900, "slow down");
    b.retry_after_ms = 3000;
    b.key = "max_bots";
    b.errors = {{"f", "m"}};
    const ApiError e = api_error_from_body(b);
    // Only the retry time survives. The key, the field errors and the message "slow down" are not
    // kept, so the body written back gets the fixed text built from 3000.
    EXPECT_EQ(e, ApiError{ApiError::RateLimited{3000}});
    const ErrorBody back = api_error_to_body(e);
    EXPECT_FALSE(back.key.has_value());
    EXPECT_TRUE(back.errors.empty());
    EXPECT_EQ(back.message, "rate limited, retry after 3000 ms");
}

TEST(ApiError, FieldValidationErrorHoldsOneFieldError) {
    const ApiError e = field_validation_error("content", "must not be blank");
    const auto* v = e.get_if<ApiError::Validation>();
    // get_if gives null for any other kind. The ASSERT ends the test here, before the pointer is
    // used.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->errors, (std::vector<FieldError>{{"content", "must not be blank"}}));
    EXPECT_EQ(e.code(), 40000u);
}

}  // namespace

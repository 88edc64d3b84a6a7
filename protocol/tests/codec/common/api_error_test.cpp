/*
 * Checks error conversion in both directions: client errors written as the JSON reply for the
 * front end, and the service's error bodies read into ErrorBody. Replies are compared as exact
 * text, so key order and left-out keys count, while the value-tree functions are compared with
 * their keys sorted. The two directions meet in api_error_from_body, which turns a body into an
 * ApiError, and in protocol_error, which turns a reader's failure into a ClientError. The tests
 * share no state and can run in any order.
 */
#include "oru/codec/common/api_error.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
namespace codec = oru::codec;
using m::ApiError;
using m::ClientError;

// The writer fills the local string it is built on, so the string is declared first and returned
// once the reply is complete.
std::string reply_text(const ClientError& e) {
    std::string out;
    json::Writer w(out);
    codec::write_error_reply_json(w, e);
    return out;
}

TEST(ErrorReply, EachErrorGivesItsCodeMessageAndOnlyItsOwnExtraKey) {
    // The ticket's own text contains the word ticket, so the search in the loop below catches a
    // leaked key as well as a leaked value. The last member is false here and the expected reply
    // has no verified key; a later test covers true.
    const m::EmailVerification verification{"ticket-secret", "a@b.c", 1000, 60000, false};
    // Empty extras follow different rules: a Validation without entries drops the errors key,
    // while OwnsGuilds without ids still writes an empty guildIds. A wait of 0 ms is written too,
    // not treated as absent. Where the message quotes a number or name, as in 1500 ms or max_bots,
    // the extra key repeats it in a form the front end can use without parsing text.
    const std::vector<std::pair<ClientError, std::string>> cases = {
        {ClientError::timeout(), R"({"code":10002,"message":"request timed out"})"},
        {ClientError::gateway_closed(4000),
         R"j({"code":10010,"message":"gateway closed the connection (code 4000)"})j"},
        {ClientError::protocol("x \"y\""), R"({"code":10005,"message":"unexpected server response: x \"y\""})"},
        {ClientError::from_api(ApiError::Validation{}), R"({"code":40000,"message":"invalid request"})"},
        {ClientError::from_api(ApiError::Validation{{{"name", "too long"}, {"bio", "bad"}}}),
         R"({"code":40000,"message":"invalid request","errors":[{"field":"name","message":"too long"},)"
         R"({"field":"bio","message":"bad"}]})"},
        {ClientError::from_api(ApiError::PlanLimitReached{m::LimitKey::max_bots}),
         R"({"code":40301,"message":"plan limit reached: max_bots","key":"max_bots"})"},
        // The verification goes to the front end without its ticket.
        {ClientError::from_api(ApiError::EmailNotVerified{verification}),
         R"({"code":40302,"message":"email not verified","verification":{"email":"a@b.c","expiresAt":1000,)"
         R"("resendAfterMs":60000}})"},
        {ClientError::from_api(ApiError::AccountPendingDeletion{77}),
         R"({"code":40303,"message":"the account is to be deleted","deletionDueAt":77})"},
        {ClientError::from_api(ApiError::OtherDeviceInRoom{m::VoiceDevice::mobile}),
         R"({"code":40921,"message":"the account is in this room on another device","otherDevice":"mobile"})"},
        {ClientError::from_api(ApiError::OwnsGuilds{}),
         R"({"code":40924,"message":"the account owns guilds","guildIds":[]})"},
        {ClientError::from_api(ApiError::OwnsGuilds{{m::Snowflake{1}, m::Snowflake{18446744073709551615ull}}}),
         R"({"code":40924,"message":"the account owns guilds","guildIds":["1","18446744073709551615"]})"},
        {ClientError::from_api(ApiError::RateLimited{1500}),
         R"({"code":42900,"message":"rate limited, retry after 1500 ms","retryAfterMs":1500})"},
        {ClientError::from_api(ApiError::UploadsBusy{0}),
         R"({"code":42902,"message":"too many uploads at once, retry after 0 ms","retryAfterMs":0})"},
        {ClientError::from_api(ApiError::StorageFull{}),
         R"({"code":50301,"message":"the server is out of storage space"})"},
        {ClientError::from_api(ApiError::Unknown{40999, "x"}), R"({"code":40999,"message":"x"})"},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(reply_text(error), expected);
        // This holds apart from the expected strings: if one of them were edited to include the
        // ticket, the comparison above would pass and this check would still fail.
        EXPECT_EQ(reply_text(error).find("ticket"), std::string::npos);
    }
}

TEST(ErrorReply, ServiceBodiesThatDoNotMapReachTheFrontEndAsTheServerSaidThem) {
    // A 40301 whose key names no plan limit, and a failed reply without an error body.
    m::ErrorBody body{40301,        "limit",      std::nullopt, "max_unicorns", {},
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // PlanLimitReached needs a LimitKey, and max_unicorns gives none. The code and message survive
    // the mapping, but the unusable key is dropped from the reply instead of being passed on.
    EXPECT_EQ(reply_text(ClientError::from_api(m::api_error_from_body(body))), R"({"code":40301,"message":"limit"})");
    EXPECT_EQ(reply_text(ClientError::from_api(ApiError::Unknown{50200, "Bad Gateway"})),
              R"({"code":50200,"message":"Bad Gateway"})");
}

TEST(ErrorReply, ValueTreeHasTheSameKeysSortedAndTheEventKeepsTheWrittenOrder) {
    const ClientError error = ClientError::from_api(ApiError::AccountPendingDeletion{5});
    // Sorting puts deletionDueAt before message; the written reply below has them the other way
    // round, so text from the two paths must not be compared directly.
    EXPECT_EQ(codec::error_reply_to_value(error).to_text(),
              R"({"code":40303,"deletionDueAt":5,"message":"the account is to be deleted"})");
    EXPECT_EQ(reply_text(error), R"({"code":40303,"message":"the account is to be deleted","deletionDueAt":5})");
    // A CommandError holds either a ClientError or a CommandLayerError, and both come out in the
    // same code and message shape, so the front end needs one reader for them.
    EXPECT_EQ(codec::command_error_to_value(m::CommandError{ClientError::timeout()}).to_text(),
              R"({"code":10002,"message":"request timed out"})");
    EXPECT_EQ(codec::command_error_to_value(m::CommandError{m::CommandLayerError{10101, "no viewer"}}).to_text(),
              R"({"code":10101,"message":"no viewer"})");
    const m::EmailVerification v{"secret", "e", 1, 2, true};
    // With the flag true the verified key appears. The ticket is missing from the tree as well, so
    // both ways of building the reply have to leave it out.
    EXPECT_EQ(codec::error_reply_to_value(ClientError::from_api(ApiError::EmailNotVerified{v})).to_text(),
              R"({"code":40302,"message":"email not verified","verification":{"email":"e","expiresAt":1,)"
              R"("resendAfterMs":2,"verified":true}})");
}

TEST(ErrorReply, MessageFailedCarriesTheNonceAndTheReply) {
    std::string out;
    json::Writer w(out);
    // The reply sits under error in the same shape it has on its own, next to the nonce that is
    // passed through unchanged.
    codec::write_message_failed_json(w, "01ARZ3NDEKTSV4RRFFQ69G5FAV", ClientError::not_signed_in());
    EXPECT_EQ(out, R"({"nonce":"01ARZ3NDEKTSV4RRFFQ69G5FAV","error":{"code":10003,"message":"not signed in"}})");
}

TEST(ErrorReply, AReaderFailureBecomesProtocolWithTheWholeText) {
    const auto bad = json::from_text<m::FieldError>(R"({"field":"a"})");
    ASSERT_FALSE(bad.has_value());
    const ClientError e = codec::protocol_error(bad.error());
    // The missing key is noticed at the closing brace, which is the 13th character of the document
    // counted from 1. Unlike message_of, which gives the bare message, this text keeps the
    // position.
    EXPECT_EQ(m::client_error_text(e), "unexpected server response: missing field `message` at line 1 column 13");
}

TEST(ErrorBody, ReadsTheServiceBodyAndKeepsAnEmptyIdListApartFromNone) {
    const auto body = must_read<m::ErrorBody>(R"({"code":40924,"message":"m","guildIds":[]})");
    // An empty list must stay a value: the writer puts out guildIds as [] for it and leaves the
    // key out for nullopt, so merging the two would change the rewritten body.
    EXPECT_EQ(body.guild_ids, std::vector<m::Snowflake>{});
    EXPECT_EQ(must_read<m::ErrorBody>(R"({"code":40924,"message":"m","guildIds":null})").guild_ids, std::nullopt);
    // By position the third element is retryAfterMs; the six after it may be missing.
    EXPECT_EQ(must_read<m::ErrorBody>(R"([42900,"slow",3000])").retry_after_ms, 3000u);
    // One element is too few because message, the second, is required. A null is refused for
    // errors, although guildIds and otherDevice accept it. A negative code has the right type but
    // lies out of range, hence invalid value and not invalid type.
    expect_errors<m::ErrorBody>({
        {"[42900]", "invalid length 1, expected struct ErrorBody with 9 elements"},
        {R"({"code":1,"message":"m","errors":null})", "invalid type: null, expected a sequence"},
        {R"({"code":1,"message":"m","otherDevice":"phone"})",
         "unknown variant `phone`, expected `desktop` or `mobile`"},
        {R"({"code":-1,"message":"m"})", "invalid value: integer `-1`, expected u32"},
    });
}

// The service's error body: required code and message, ranges, id lists, the other
// device's name and the array form.
TEST(ErrorBody, ReadFromEverySource) {
    // The code is tested at both sides of its upper bound: 4294967295 is the largest u32 and
    // reads, 4294967296 does not. A fraction is refused even when whole, as in 40000.0. Rewriting
    // also normalises: the id "+2" comes back as "2", an empty errors list disappears, and the
    // unlisted details key is skipped whatever it holds.
    expect_rewrites<m::ErrorBody>({
        {R"({"code":40400,"message":"m"})", R"({"code":40400,"message":"m"})"},
        {R"({"code":40400})", R"(error: missing field `message`)"},
        {R"({})", R"(error: missing field `code`)"},
        {R"({"code":"40000","message":"m"})", R"(error: invalid type: string "40000", expected u32)"},
        {R"({"code":40000.0,"message":"m"})", R"(error: invalid type: floating point `40000.0`, expected u32)"},
        {R"({"code":-1,"message":"m"})", R"(error: invalid value: integer `-1`, expected u32)"},
        {R"({"code":4294967296,"message":"m"})", R"(error: invalid value: integer `4294967296`, expected u32)"},
        {R"({"code":4294967295,"message":"m","errors":[]})", R"({"code":4294967295,"message":"m"})"},
        {R"({"code":1,"message":"m","errors":null})", R"(error: invalid type: null, expected a sequence)"},
        {R"({"code":1,"message":"m","errors":[{"field":"f"}]})", R"(error: missing field `message`)"},
        {R"({"code":1,"message":"m","guildIds":["1","+2"]})", R"({"code":1,"message":"m","guildIds":["1","2"]})"},
        {R"({"code":1,"message":"m","guildIds":[1,2]})",
         R"(error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"code":1,"message":"m","guildIds":[]})", R"({"code":1,"message":"m","guildIds":[]})"},
        {R"({"code":1,"message":"m","otherDevice":"mobile"})", R"({"code":1,"message":"m","otherDevice":"mobile"})"},
        {R"({"code":1,"message":"m","otherDevice":"tablet"})",
         R"(error: unknown variant `tablet`, expected `desktop` or `mobile`)"},
        {R"({"code":1,"message":"m","otherDevice":null})", R"({"code":1,"message":"m"})"},
        {R"({"code":1,"message":"m","retryAfterMs":1500.5})",
         R"(error: invalid type: floating point `1500.5`, expected u64)"},
        {R"({"code":1,"message":"m","verification":{"expiresAt":1,"resendAfterMs":2}})",
         R"(error: missing field `email`)"},
        {R"([42900,"slow",3000])", R"({"code":42900,"message":"slow","retryAfterMs":3000})"},
        {R"([42900])", R"(error: invalid length 1, expected struct ErrorBody with 9 elements)"},
        {R"({"code":1,"message":"m","details":{"a":[1]}})", R"({"code":1,"message":"m"})"},
    });
}

}  // namespace

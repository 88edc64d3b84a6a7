/*
 * Fixes the kind, numeric code, display text and debug form of the errors a client reports. Errors
 * raised locally have codes of their own, from 10001 to 10015, and hold no service error. An error
 * made with from_api instead passes on the code and text of the ApiError inside it and wraps that
 * error's debug form in `Api(...)`. Both groups are tables run through the same free functions,
 * and a last test checks that copies are independent.
 */
#include "oru/model/common/client_error.hpp"

#include <gtest/gtest.h>

namespace {

using oru::model::ClientError;
using oru::model::ClientErrorKind;

// Text and debug are separate expectations: the text puts the detail after a readable prefix,
// while the debug form names the kind and quotes the detail.
struct LocalCase {
    ClientError error;
    ClientErrorKind kind;
    std::uint32_t code;
    std::string text;
    std::string debug;
};

TEST(ClientError, LocalKindsCarryTheirCodeTextAndDebugForm) {
    // An empty detail keeps its prefix, giving "storage: ", and shows as a pair of quotes in the
    // debug form. The gateway kind appears twice to show that the close code changes the text but
    // not the error code, which stays 10010; 65535 is the largest 16-bit value and must come
    // through whole.
    const std::vector<LocalCase> cases = {
        {ClientError::network("connection refused"), ClientErrorKind::Network, 10001,
         "network error: connection refused", "Network(\"connection refused\")"},
        {ClientError::timeout(), ClientErrorKind::Timeout, 10002, "request timed out", "Timeout"},
        {ClientError::not_signed_in(), ClientErrorKind::NotSignedIn, 10003, "not signed in", "NotSignedIn"},
        {ClientError::invalid_server_url("no host"), ClientErrorKind::InvalidServerUrl, 10004,
         "invalid server URL: no host", "InvalidServerUrl(\"no host\")"},
        {ClientError::protocol("missing field `id` at line 1 column 2"), ClientErrorKind::Protocol, 10005,
         "unexpected server response: missing field `id` at line 1 column 2",
         "Protocol(\"missing field `id` at line 1 column 2\")"},
        {ClientError::storage(""), ClientErrorKind::Storage, 10006, "storage: ", "Storage(\"\")"},
        {ClientError::voice("room closed"), ClientErrorKind::Voice, 10007, "voice: room closed",
         "Voice(\"room closed\")"},
        {ClientError::audio("no audio engine with this audio backend"), ClientErrorKind::Audio, 10008,
         "audio: no audio engine with this audio backend", "Audio(\"no audio engine with this audio backend\")"},
        {ClientError::signed_out(), ClientErrorKind::SignedOut, 10009, "signed out", "SignedOut"},
        {ClientError::gateway_closed(4000), ClientErrorKind::GatewayClosed, 10010,
         "gateway closed the connection (code 4000)", "GatewayClosed(4000)"},
        {ClientError::gateway_closed(65535), ClientErrorKind::GatewayClosed, 10010,
         "gateway closed the connection (code 65535)", "GatewayClosed(65535)"},
        {ClientError::not_in_voice(), ClientErrorKind::NotInVoice, 10011, "not in voice", "NotInVoice"},
        {ClientError::cancelled(), ClientErrorKind::Cancelled, 10012, "cancelled", "Cancelled"},
        {ClientError::camera("device lost"), ClientErrorKind::Camera, 10013, "camera: device lost",
         "Camera(\"device lost\")"},
        {ClientError::camera_permission(), ClientErrorKind::CameraPermission, 10014, "camera access is not allowed",
         "CameraPermission"},
        {ClientError::camera_idle(), ClientErrorKind::CameraIdle, 10015, "the camera gives no picture", "CameraIdle"},
    };
    for (const auto& c : cases) {
        // Adds the row's text to each failure message, since the checks in the loop would
        // otherwise not tell which row failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(oru::model::error_code(c.error), c.code);
        EXPECT_EQ(oru::model::client_error_text(c.error), c.text);
        EXPECT_EQ(oru::model::debug_string(c.error), c.debug);
        // A local error has no service error to point to, so callers must expect null here.
        EXPECT_EQ(c.error.api(), nullptr);
    }
}

TEST(ClientError, DebugFormEscapesTheText) {
    EXPECT_EQ(oru::model::debug_string(ClientError::network("a\"b\\c\nd\x01")), "Network(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

TEST(ClientError, ApiKindTakesTheServiceErrorsCodeAndText) {
    using oru::model::ApiError;
    struct Case {
        ApiError api;
        std::uint32_t code;
        std::string text;
        std::string debug;
    };
    // The ticket has a recognisable text, so that a debug form that leaked it would differ from
    // the redacted one expected below.
    oru::model::EmailVerification verification{"secret-ticket", "a@b.c", 1000, 60000, false};
    // Kinds without data print as a bare name, the others as a name with their fields in braces.
    // Escaping applies at every depth, as the quoted word in the validation message shows, and ids
    // and enum values print in their own debug forms. The display text of a validation error
    // leaves the field errors out; only the debug form lists them.
    const std::vector<Case> cases = {
        {ApiError::RateLimited{1500}, 42900, "rate limited, retry after 1500 ms",
         "Api(RateLimited { retry_after_ms: 1500 })"},
        {ApiError::StorageFull{}, 50301, "the server is out of storage space", "Api(StorageFull)"},
        {ApiError::Internal{}, 50000, "internal server error", "Api(Internal)"},
        {ApiError::Unknown{41234, "teapot"}, 41234, "teapot (code 41234)",
         "Api(Unknown { code: 41234, message: \"teapot\" })"},
        {ApiError::Validation{{{"name", "too \"long\""}}}, 40000, "invalid request",
         "Api(Validation { errors: [FieldError { field: \"name\", message: \"too \\\"long\\\"\" }] })"},
        {ApiError::OwnsGuilds{{oru::model::Snowflake{1}, oru::model::Snowflake{22}}}, 40924, "the account owns guilds",
         "Api(OwnsGuilds { guild_ids: [Snowflake(1), Snowflake(22)] })"},
        {ApiError::OtherDeviceInRoom{oru::model::VoiceDevice::mobile}, 40921,
         "the account is in this room on another device", "Api(OtherDeviceInRoom { other_device: Mobile })"},
        // The ticket is a secret handle: the debug form never shows it.
        {ApiError::EmailNotVerified{verification}, 40302, "email not verified",
         "Api(EmailNotVerified { verification: EmailVerification { ticket: Some(<redacted>), "
         "email: \"a@b.c\", expires_at: Timestamp(1000), resend_after_ms: 60000, verified: false } })"},
    };
    for (const auto& c : cases) {
        const ClientError error = ClientError::from_api(c.api);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error.kind(), ClientErrorKind::Api);
        // Must be an ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(error.api(), nullptr);
        EXPECT_EQ(*error.api(), c.api);
        EXPECT_EQ(oru::model::error_code(error), c.code);
        EXPECT_EQ(oru::model::client_error_text(error), c.text);
        EXPECT_EQ(oru::model::debug_string(error), c.debug);
    }
}

TEST(ClientError, CopyKeepsAnOwnedVerificationWhole) {
    using oru::model::ApiError;
    // No ticket is given here, so this also covers a verification whose optional handle is empty.
    const ClientError original = ClientError::from_api(ApiError::EmailNotVerified{{std::nullopt, "x@y.z", 5, 6, true}});
    ClientError copy = original;
    EXPECT_EQ(copy, original);
    // Changes the copy in place. If the two objects shared the service error, the original would
    // turn into NotFound as well and the next check would fail. std::get throws unless the value
    // holds an ApiError, which from_api has ensured.
    std::get<ApiError>(copy.value).value = ApiError::NotFound{};
    EXPECT_TRUE(original.api()->is<ApiError::EmailNotVerified>());
    EXPECT_NE(copy, original);
}

}  // namespace

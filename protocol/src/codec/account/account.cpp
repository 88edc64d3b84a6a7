// Record tables of the account replies.

#include "oru/codec/account/account.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Each entry ties a JSON key to a member, such as expiresAt to expires_at. Only token names a
// codec of its own.
template <>
struct json::RecordTable<m::AuthResponse> {
    using R = m::AuthResponse;
    static constexpr std::string_view name = "AuthResponse";
    static constexpr auto fields = json::fields(field("token", &R::token).with<oru::codec::TokenCodec>(),
                                                field("user", &R::user), field("expiresAt", &R::expires_at));
};

template <>
struct json::RecordTable<m::EmailVerification> {
    using R = m::EmailVerification;
    static constexpr std::string_view name = "EmailVerification";
    // A reply without ticket or verified still reads: the first becomes none and the second false.
    // ticket is also marked never_written, so it is taken from a reply but not put back into JSON.
    // verified is left out when false, which reads back as the same value.
    static constexpr auto fields = json::fields(
        field("ticket", &R::ticket).default_none().with<oru::codec::SecretText>().never_written(),
        field("email", &R::email), field("expiresAt", &R::expires_at), field("resendAfterMs", &R::resend_after_ms),
        field("verified", &R::verified).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::PasswordReset> {
    using R = m::PasswordReset;
    static constexpr std::string_view name = "PasswordReset";
    // Unlike the ticket of EmailVerification, this one has no default_none, so a reply must carry
    // it.
    static constexpr auto fields =
        json::fields(field("ticket", &R::ticket).with<oru::codec::SecretText>().never_written(),
                     field("expiresAt", &R::expires_at), field("resendAfterMs", &R::resend_after_ms));
};

template <>
struct json::RecordTable<m::SessionsRevoked> {
    static constexpr std::string_view name = "SessionsRevoked";
    static constexpr auto fields = json::fields(field("revoked", &m::SessionsRevoked::revoked));
};

template <>
struct json::RecordTable<m::Consents> {
    using R = m::Consents;
    static constexpr std::string_view name = "Consents";
    // emailTransfer has no default and must be present. The version and the two times are left out
    // when empty and read back as empty. hasEmail may be absent too, yet without skip_if_false it
    // is written even when false.
    static constexpr auto fields =
        json::fields(field("emailTransfer", &R::email_transfer),
                     field("emailTransferVersion", &R::email_transfer_version).default_none().skip_if_none(),
                     field("emailTransferAt", &R::email_transfer_at).default_none().skip_if_none(),
                     field("emailTransferWithdrawnAt", &R::email_transfer_withdrawn_at).default_none().skip_if_none(),
                     field("hasEmail", &R::has_email).or_default());
};

template <>
struct json::RecordTable<m::Availability> {
    using R = m::Availability;
    static constexpr std::string_view name = "Availability";
    static constexpr auto fields = json::fields(field("username", &R::username), field("email", &R::email));
};

// C++ needs an explicit specialisation to be declared before a use that would instantiate it, so
// these lines stay below the tables. A new record takes both a table above and a line here.
ORU_JSON_DEFINE_RECORD(oru::model::AuthResponse)
ORU_JSON_DEFINE_RECORD(oru::model::EmailVerification)
ORU_JSON_DEFINE_RECORD(oru::model::PasswordReset)
ORU_JSON_DEFINE_RECORD(oru::model::SessionsRevoked)
ORU_JSON_DEFINE_RECORD(oru::model::Consents)
ORU_JSON_DEFINE_RECORD(oru::model::Availability)

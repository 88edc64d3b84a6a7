// Record tables of the account commands' request bodies.

#include "oru/codec/account/auth.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;
using oru::codec::SecretText;

template <>
struct json::RecordTable<m::RegisterRequest> {
    using R = m::RegisterRequest;
    static constexpr std::string_view name = "RegisterRequest";
    // username and password have no default, so a body without them does not read. displayName has
    // default_none but, unlike email, inviteCode and the two versions, no skip_if_none: an empty
    // one is still written, and adding the marker would change the body. abroadTransferConsent
    // appears only when true, since false is skipped and is also what its absence reads as.
    static constexpr auto fields = json::fields(
        field("username", &R::username), field("email", &R::email).default_none().skip_if_none(),
        field("password", &R::password).with<SecretText>(), field("displayName", &R::display_name).default_none(),
        field("inviteCode", &R::invite_code).default_none().skip_if_none(),
        field("termsVersion", &R::terms_version).default_none().skip_if_none(),
        field("privacyVersion", &R::privacy_version).default_none().skip_if_none(),
        field("abroadTransferConsent", &R::abroad_transfer_consent).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::LoginRequest> {
    static constexpr std::string_view name = "LoginRequest";
    // Only the password goes through SecretText; username is a plain field.
    static constexpr auto fields = json::fields(field("username", &m::LoginRequest::username),
                                                field("password", &m::LoginRequest::password).with<SecretText>());
};

template <>
struct json::RecordTable<m::VerifyEmailRequest> {
    static constexpr std::string_view name = "VerifyEmailRequest";
    static constexpr auto fields = json::fields(field("ticket", &m::VerifyEmailRequest::ticket).with<SecretText>(),
                                                field("code", &m::VerifyEmailRequest::code).with<SecretText>());
};

template <>
struct json::RecordTable<m::TicketRequest> {
    static constexpr std::string_view name = "TicketRequest";
    // The ticket is not marked never_written here, as it is in the EmailVerification and
    // PasswordReset tables: a request body has to carry it, and that marker would leave this one
    // empty.
    static constexpr auto fields = json::fields(field("ticket", &m::TicketRequest::ticket).with<SecretText>());
};

template <>
struct json::RecordTable<m::ChangePasswordRequest> {
    using R = m::ChangePasswordRequest;
    static constexpr std::string_view name = "ChangePasswordRequest";
    static constexpr auto fields = json::fields(field("currentPassword", &R::current_password).with<SecretText>(),
                                                field("newPassword", &R::new_password).with<SecretText>());
};

template <>
struct json::RecordTable<m::PasswordResetRequest> {
    static constexpr std::string_view name = "PasswordResetRequest";
    // login is this body's one field and, unlike the tickets, codes and passwords of the other
    // requests, does not go through SecretText.
    static constexpr auto fields = json::fields(field("login", &m::PasswordResetRequest::login));
};

template <>
struct json::RecordTable<m::PasswordResetConfirmRequest> {
    using R = m::PasswordResetConfirmRequest;
    static constexpr std::string_view name = "PasswordResetConfirmRequest";
    // All three fields are required and go through SecretText. The new password has the key
    // newPassword, as in ChangePasswordRequest, not password as in RegisterRequest.
    static constexpr auto fields =
        json::fields(field("ticket", &R::ticket).with<SecretText>(), field("code", &R::code).with<SecretText>(),
                     field("newPassword", &R::new_password).with<SecretText>());
};

// Each table above has its line here, and the list follows the tables because a specialisation
// must be declared before the use that would instantiate it.
ORU_JSON_DEFINE_RECORD(oru::model::RegisterRequest)
ORU_JSON_DEFINE_RECORD(oru::model::LoginRequest)
ORU_JSON_DEFINE_RECORD(oru::model::VerifyEmailRequest)
ORU_JSON_DEFINE_RECORD(oru::model::TicketRequest)
ORU_JSON_DEFINE_RECORD(oru::model::ChangePasswordRequest)
ORU_JSON_DEFINE_RECORD(oru::model::PasswordResetRequest)
ORU_JSON_DEFINE_RECORD(oru::model::PasswordResetConfirmRequest)

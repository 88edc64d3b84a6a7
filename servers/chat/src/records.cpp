#include "records.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/record_impl.hpp"

namespace oru::json {

using chat::ChangePasswordBody;
using chat::CreateInviteBody;
using chat::CreateMessageBody;
using chat::EditMessageBody;
using chat::LoginBody;
using chat::PasswordResetBody;
using chat::PasswordResetConfirmBody;
using chat::RegisterBody;
using chat::TicketBody;
using chat::VerifyEmailBody;

template <>
struct RecordTable<LoginBody> {
    static constexpr std::string_view name = "LoginRequest";
    static constexpr auto fields =
        json::fields(field("username", &LoginBody::username), field("password", &LoginBody::password));
};

template <>
struct RecordTable<RegisterBody> {
    using R = RegisterBody;
    static constexpr std::string_view name = "RegisterRequest";
    static constexpr auto fields = json::fields(
        field("username", &R::username), field("email", &R::email).default_none(), field("password", &R::password),
        field("displayName", &R::display_name).default_none(), field("inviteCode", &R::invite_code).default_none(),
        field("termsVersion", &R::terms_version).default_none(),
        field("privacyVersion", &R::privacy_version).default_none(),
        field("abroadTransferConsent", &R::abroad_transfer_consent).or_default());
};

template <>
struct RecordTable<VerifyEmailBody> {
    static constexpr std::string_view name = "VerifyEmailRequest";
    static constexpr auto fields =
        json::fields(field("ticket", &VerifyEmailBody::ticket), field("code", &VerifyEmailBody::code));
};

template <>
struct RecordTable<TicketBody> {
    static constexpr std::string_view name = "TicketRequest";
    static constexpr auto fields = json::fields(field("ticket", &TicketBody::ticket));
};

template <>
struct RecordTable<ChangePasswordBody> {
    static constexpr std::string_view name = "ChangePasswordRequest";
    static constexpr auto fields = json::fields(field("currentPassword", &ChangePasswordBody::current_password),
                                                field("newPassword", &ChangePasswordBody::new_password));
};

template <>
struct RecordTable<PasswordResetBody> {
    static constexpr std::string_view name = "PasswordResetRequest";
    static constexpr auto fields = json::fields(field("login", &PasswordResetBody::login));
};

template <>
struct RecordTable<PasswordResetConfirmBody> {
    using R = PasswordResetConfirmBody;
    static constexpr std::string_view name = "PasswordResetConfirmRequest";
    static constexpr auto fields = json::fields(field("ticket", &R::ticket), field("code", &R::code),
                                                field("newPassword", &R::new_password));
};

template <>
struct RecordTable<CreateMessageBody> {
    using R = CreateMessageBody;
    static constexpr std::string_view name = "CreateMessageRequest";
    static constexpr auto fields = json::fields(
        field("content", &R::content).or_default(), field("nonce", &R::nonce).default_none(),
        field("attachmentIds", &R::attachment_ids).or_default(), field("replyTo", &R::reply_to).default_none(),
        field("mentionReplied", &R::mention_replied).or_default(), field("plain", &R::plain).or_default());
};

template <>
struct RecordTable<EditMessageBody> {
    static constexpr std::string_view name = "MessageEditBody";
    static constexpr auto fields =
        json::fields(field("content", &EditMessageBody::content), field("plain", &EditMessageBody::plain).or_default());
};

template <>
struct RecordTable<CreateInviteBody> {
    using R = CreateInviteBody;
    static constexpr std::string_view name = "CreateInviteRequest";
    static constexpr auto fields =
        json::fields(field("maxAgeSecs", &R::max_age_secs).default_none(),
                     field("maxUses", &R::max_uses).default_none(), field("channelId", &R::channel_id).default_none());
};

}  // namespace oru::json

ORU_JSON_DEFINE_RECORD(oru::chat::LoginBody)
ORU_JSON_DEFINE_RECORD(oru::chat::RegisterBody)
ORU_JSON_DEFINE_RECORD(oru::chat::VerifyEmailBody)
ORU_JSON_DEFINE_RECORD(oru::chat::TicketBody)
ORU_JSON_DEFINE_RECORD(oru::chat::ChangePasswordBody)
ORU_JSON_DEFINE_RECORD(oru::chat::PasswordResetBody)
ORU_JSON_DEFINE_RECORD(oru::chat::PasswordResetConfirmBody)
ORU_JSON_DEFINE_RECORD(oru::chat::CreateMessageBody)
ORU_JSON_DEFINE_RECORD(oru::chat::EditMessageBody)
ORU_JSON_DEFINE_RECORD(oru::chat::CreateInviteBody)

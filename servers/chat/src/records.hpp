#pragma once

// Request bodies the service reads that the protocol module does not describe yet.
// Kept here, private to the server, until the protocol module carries them.

#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/common/ids.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oru::chat {

struct LoginBody {
    std::string username;
    std::string password;
};

struct RegisterBody {
    std::string username;
    std::optional<std::string> email;
    std::string password;
    std::optional<std::string> display_name;
    std::optional<std::string> invite_code;
    std::optional<std::string> terms_version;
    std::optional<std::string> privacy_version;
    bool abroad_transfer_consent = false;
};

struct VerifyEmailBody {
    std::string ticket;
    std::string code;
};

struct TicketBody {
    std::string ticket;
};

struct ChangePasswordBody {
    std::string current_password;
    std::string new_password;
};

struct PasswordResetBody {
    std::string login;
};

struct PasswordResetConfirmBody {
    std::string ticket;
    std::string code;
    std::string new_password;
};

struct CreateMessageBody {
    std::string content;
    std::optional<std::string> nonce;
    std::vector<model::Snowflake> attachment_ids;
    std::optional<model::Snowflake> reply_to;
    bool mention_replied = false;
    bool plain = false;
};

struct EditMessageBody {
    std::string content;
    bool plain = false;
};

struct CreateInviteBody {
    std::optional<std::uint64_t> max_age_secs;
    std::optional<std::uint32_t> max_uses;
    std::optional<model::Snowflake> channel_id;
};

}  // namespace oru::chat

ORU_JSON_DECLARE_RECORD(oru::chat::LoginBody)
ORU_JSON_DECLARE_RECORD(oru::chat::RegisterBody)
ORU_JSON_DECLARE_RECORD(oru::chat::VerifyEmailBody)
ORU_JSON_DECLARE_RECORD(oru::chat::TicketBody)
ORU_JSON_DECLARE_RECORD(oru::chat::ChangePasswordBody)
ORU_JSON_DECLARE_RECORD(oru::chat::PasswordResetBody)
ORU_JSON_DECLARE_RECORD(oru::chat::PasswordResetConfirmBody)
ORU_JSON_DECLARE_RECORD(oru::chat::CreateMessageBody)
ORU_JSON_DECLARE_RECORD(oru::chat::EditMessageBody)
ORU_JSON_DECLARE_RECORD(oru::chat::CreateInviteBody)

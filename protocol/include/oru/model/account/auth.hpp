#pragma once

// The bodies the account commands send to the service's authentication endpoints.
// Passwords, codes and tickets are secrets: their diagnostic forms never show them.

#include <optional>
#include <string>
#include <string_view>

namespace oru::model {

// The version of the terms of use and of the privacy notice that a sign-up accepts.
inline constexpr std::string_view accepted_terms_version = "2026-11-15";

struct RegisterRequest {
    std::string username;
    std::optional<std::string> email;
    std::string password;
    std::optional<std::string> display_name;
    std::optional<std::string> invite_code;
    std::optional<std::string> terms_version;
    std::optional<std::string> privacy_version;
    bool abroad_transfer_consent = false;

    friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

// A sign-up of the name, address and password, accepting the current terms and privacy
// notice. Consent to the transfer of data abroad is never assumed: the register
// command sets it only when the user gave it.
RegisterRequest register_request(std::string username, std::optional<std::string> email, std::string password);

struct LoginRequest {
    std::string username;
    std::string password;
    friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

struct VerifyEmailRequest {
    std::string ticket;
    std::string code;
    friend bool operator==(const VerifyEmailRequest&, const VerifyEmailRequest&) = default;
};

struct TicketRequest {
    std::string ticket;
    friend bool operator==(const TicketRequest&, const TicketRequest&) = default;
};

struct ChangePasswordRequest {
    std::string current_password;
    std::string new_password;
    friend bool operator==(const ChangePasswordRequest&, const ChangePasswordRequest&) = default;
};

struct PasswordResetRequest {
    std::string login;
    friend bool operator==(const PasswordResetRequest&, const PasswordResetRequest&) = default;
};

struct PasswordResetConfirmRequest {
    std::string ticket;
    std::string code;
    std::string new_password;
    friend bool operator==(const PasswordResetConfirmRequest&, const PasswordResetConfirmRequest&) = default;
};

}  // namespace oru::model

#pragma once

// Replies of the account endpoints (sign-in, password reset, sessions, consents and
// the availability check). EmailVerification stands with ApiError in api_error.hpp.

#include <cstdint>
#include <optional>
#include <string>

#include "oru/model/account/user.hpp"
#include "oru/model/common/token.hpp"

namespace oru::model {

// A successful sign-in.
struct AuthResponse {
    Token token;
    User user;
    std::uint64_t expires_at = 0;  // Unix milliseconds
    friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

// A pending password reset; the ticket is the server's handle of it.
struct PasswordReset {
    std::string ticket;
    std::uint64_t expires_at = 0;
    std::uint64_t resend_after_ms = 0;
    friend bool operator==(const PasswordReset&, const PasswordReset&) = default;
};

struct SessionsRevoked {
    std::uint32_t revoked = 0;
    friend bool operator==(const SessionsRevoked&, const SessionsRevoked&) = default;
};

// The e-mail transfer consent.
struct Consents {
    bool email_transfer = false;
    std::optional<std::string> email_transfer_version;
    std::optional<std::uint64_t> email_transfer_at;
    std::optional<std::uint64_t> email_transfer_withdrawn_at;
    bool has_email = false;
    friend bool operator==(const Consents&, const Consents&) = default;
};

// Whether a user name and an e-mail address are still free; none: no answer.
struct Availability {
    std::optional<bool> username;
    std::optional<bool> email;
    friend bool operator==(const Availability&, const Availability&) = default;
};

}  // namespace oru::model

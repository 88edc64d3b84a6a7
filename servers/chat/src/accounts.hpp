#pragma once

// Account operations shared by the auth routes, the seed data and the tests' set-up.

#include "app.hpp"

#include "oru/model/account/user.hpp"

#include <string>
#include <string_view>

namespace oru::chat {

inline constexpr std::uint64_t session_lifetime_ms = 30ull * 24 * 3600 * 1000;

std::string hash_password(App& app, std::string_view password);
bool check_password(std::string_view hash, std::string_view password);
// Whether a user name keeps to the service's rules (length and characters).
bool username_allowed(std::string_view name);

// Creates an account; the caller checked that name and e-mail are free.
model::User create_account(App& app, std::string username, std::string email, std::string_view password, bool verified,
                           std::optional<std::string> display_name = std::nullopt);
// Removes the verification and reset tickets that have expired.
void purge_expired_tickets(App& app);
// A new session: the token, given out once; only its hash is stored.
std::string open_session(App& app, model::Snowflake user);

}  // namespace oru::chat

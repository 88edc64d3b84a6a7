/*
 * Builds a registration request from the caller's strings, moving them in; an absent email stays
 * absent, and accepted_terms_version supplies the version fields.
 */
#include "oru/model/account/auth.hpp"

namespace oru::model {

RegisterRequest register_request(std::string username, std::optional<std::string> email, std::string password) {
    RegisterRequest r;
    r.username = std::move(username);
    r.email = std::move(email);
    r.password = std::move(password);
    r.terms_version = std::string(accepted_terms_version);
    r.privacy_version = std::string(accepted_terms_version);
    return r;
}

}  // namespace oru::model

#pragma once

// The session token: a secret that no debug form or log line may show.

#include <string>

namespace oru::model {

struct Token {
    std::string value;

    friend bool operator==(const Token&, const Token&) = default;
};

// Always "Token(<redacted>)", whatever the token holds.
[[nodiscard]] std::string debug_string(const Token& token);

}  // namespace oru::model

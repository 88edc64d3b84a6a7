#include "oru/model/common/ids.hpp"

#include <charconv>
#include <limits>

#include "oru/model/common/permissions.hpp"
#include "oru/model/common/token.hpp"

namespace oru::model {

std::optional<std::uint64_t> decimal_u64_from_str(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<Snowflake> parse_snowflake(std::string_view text) {
    const auto value = decimal_u64_from_str(text);
    if (!value) return std::nullopt;
    return Snowflake{*value};
}

std::string fmt_snowflake(Snowflake id) { return std::to_string(id.value); }

std::optional<std::uint64_t> parse_id_segment(std::string_view text) {
    if (text.empty() || text.size() > 20 || text.front() == '+') return std::nullopt;
    const auto value = decimal_u64_from_str(text);
    if (!value || *value == 0) return std::nullopt;
    return value;
}

std::string debug_string(Snowflake id) { return "Snowflake(" + std::to_string(id.value) + ")"; }

std::string debug_string(Timestamp t) { return "Timestamp(" + std::to_string(t.ms) + ")"; }

std::string debug_string(const Token&) { return "Token(<redacted>)"; }

std::string debug_string(Permissions p) { return "Permissions(" + std::to_string(p.bits) + ")"; }

}  // namespace oru::model

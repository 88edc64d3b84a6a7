#include "oru/codec/rest_text_values.hpp"

#include "oru/base/whitespace.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

namespace oru::codec {

namespace {

std::expected<std::optional<std::uint32_t>, std::string> refuse() {
    return std::unexpected(std::string(color_error_text));
}

int digit_value(char c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned base) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        value = value * base + static_cast<unsigned>(d);
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::expected<std::optional<std::uint32_t>, std::string> color_from_text(std::string_view text) {
    text = oru::base::trim_whitespace(text);
    if (text.empty()) return std::nullopt;
    std::optional<std::uint32_t> value;
    if (text.front() == '#') {
        value = parse_u32(text.substr(1), 16);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        value = parse_u32(text.substr(2), 16);
    } else {
        value = parse_u32(text, 10);
    }
    if (!value) return refuse();
    return value;
}

}  // namespace

std::optional<std::string> nonblank_text(const model::Stringish& value) {
    std::string text = model::stringish_to_string(value);
    if (oru::base::trim_whitespace(text).empty()) return std::nullopt;
    return text;
}

std::expected<std::optional<std::uint32_t>, std::string> color_from_stringish(
    const model::Stringish& value) {
    return std::visit(
        [](const auto& v) -> std::expected<std::optional<std::uint32_t>, std::string> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return color_from_text(v);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (v > 0xFFFFFFFFull) return refuse();
                return static_cast<std::uint32_t>(v);
            } else if constexpr (std::is_same_v<T, double>) {
                if (!(v >= 0 && v <= 4294967295.0) || std::trunc(v) != v) return refuse();
                return static_cast<std::uint32_t>(v);
            } else {
                return refuse();  // a negative integer or a boolean
            }
        },
        value);
}

}  // namespace oru::codec

#include "oru/codec/rest_text_values.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

namespace oru::codec {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The scalar starting at `pos` and its length in bytes; a malformed sequence counts as
// one byte that is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

// Start of the scalar that ends just before `end`.
std::size_t scalar_start_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    for (std::size_t back = 0; back < 3 && start > 0 &&
                               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
         ++back) {
        --start;
    }
    return start;
}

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
    text = trim_white_space(text);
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

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, len] = decode_at(text, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = scalar_start_before(text, end);
        const auto [c, len] = decode_at(text, start);
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> nonblank_text(const model::Stringish& value) {
    std::string text = model::stringish_to_string(value);
    if (trim_white_space(text).empty()) return std::nullopt;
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

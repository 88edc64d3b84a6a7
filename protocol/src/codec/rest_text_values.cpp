#include "oru/codec/rest_text_values.hpp"

#include "oru/base/whitespace.hpp"
#include "oru/codec/support.hpp"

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

namespace {

using Stringish = model::Stringish;
using StringishCodec = json::Codec<Stringish>;

json::Result<std::optional<std::string>> nonblank_of(json::Result<Stringish>&& text) {
    if (!text) return std::unexpected(std::move(text.error()));
    return nonblank_text(*text);
}

json::Result<std::optional<std::uint32_t>> color_of(json::Result<Stringish>&& text) {
    if (!text) return std::unexpected(std::move(text.error()));
    auto color = color_from_stringish(*text);
    if (!color) return json::fail(std::move(color.error()));
    return *color;
}

}  // namespace

json::Result<std::optional<std::string>> OptNonblankText::read(json::JsonReader& r) {
    if (r.peek() == 'n') {
        if (auto n = r.consume_null(); !n) return std::unexpected(std::move(n.error()));
        return std::nullopt;
    }
    return nonblank_of(StringishCodec::read(r));
}

json::Result<std::optional<std::string>> OptNonblankText::read(json::Value&& v) {
    if (v.is_null()) return std::nullopt;
    return nonblank_of(StringishCodec::read(std::move(v)));
}

json::Result<std::optional<std::string>> OptNonblankText::read(json::Content&& c) {
    if (c.is_unit()) return std::nullopt;
    return nonblank_of(StringishCodec::read(std::move(c)));
}

void OptNonblankText::write(json::Writer& w, const type& v) {
    if (v) {
        w.string(*v);
    } else {
        w.null();
    }
}

json::Value OptNonblankText::to_value(const type& v) { return v ? json::Value::string(*v) : json::Value(); }

void OptNonblankText::debug(std::string& out, const type& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    json::debug_quoted(out, *v);
    out += ')';
}

json::Result<std::optional<std::uint32_t>> OptColor::read(json::JsonReader& r) {
    if (r.peek() == 'n') {
        if (auto n = r.consume_null(); !n) return std::unexpected(std::move(n.error()));
        return std::nullopt;
    }
    auto color = color_of(StringishCodec::read(r));
    if (!color && !color.error().has_position()) return std::unexpected(r.error(std::move(color.error().message)));
    return color;
}

json::Result<std::optional<std::uint32_t>> OptColor::read(json::Value&& v) {
    if (v.is_null()) return std::nullopt;
    return color_of(StringishCodec::read(std::move(v)));
}

json::Result<std::optional<std::uint32_t>> OptColor::read(json::Content&& c) {
    if (c.is_unit()) return std::nullopt;
    return color_of(StringishCodec::read(std::move(c)));
}

void OptColor::write(json::Writer& w, const type& v) {
    if (v) {
        w.u64(*v);
    } else {
        w.null();
    }
}

json::Value OptColor::to_value(const type& v) { return v ? json::Value::u64(*v) : json::Value(); }

void OptColor::debug(std::string& out, const type& v) { out += v ? "Some(" + std::to_string(*v) + ")" : "None"; }

}  // namespace oru::codec

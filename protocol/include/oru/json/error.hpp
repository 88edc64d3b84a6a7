#pragma once

// The one error of every JSON reader: a message and, for JSON text, the line and
// column at which the reader stood. Readers of value trees and buffered content give
// the message alone (line 0).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace oru::json {

struct JsonError {
    std::string message;
    std::uint32_t line = 0;    // 1-based; 0 when the error has no position
    std::uint32_t column = 0;  // bytes after the last line feed, up to and including the byte

    bool has_position() const { return line != 0; }

    // The message, followed by " at line L column C" when the error has a position.
    std::string text() const;

    friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using Result = std::expected<T, JsonError>;

// The value of a successful result passed through f; an error passes unchanged.
template <class T, class F>
auto map_result(Result<T>&& r, F&& f) -> Result<decltype(f(std::move(*r)))> {
    if (!r) return std::unexpected(std::move(r.error()));
    return f(std::move(*r));
}

// An error without a position (value tree and buffered content readers).
inline std::unexpected<JsonError> fail(std::string message) {
    return std::unexpected(JsonError{std::move(message), 0, 0});
}

// Describes a value found where something else was expected, as the messages show it.
std::string describe_bool(bool value);
std::string describe_integer(std::uint64_t value);
std::string describe_integer(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view text);
inline constexpr std::string_view describe_null = "null";
inline constexpr std::string_view describe_sequence = "sequence";
inline constexpr std::string_view describe_map = "map";

// "invalid type: {found}, expected {expected}" and its siblings.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `{name}`, expected {list}" with the names in declaration order.
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);
// "struct Name with N elements" ("1 element" for one field).
std::string struct_length_text(std::string_view struct_text, std::size_t fields);
std::string untagged_mismatch(std::string_view enum_name);

// Shortest text that reads back as the same number: digits with ".0" for whole
// numbers, exponent form ("1e30", "1.5e-7") outside the plain range; "NaN", "inf",
// "-inf" for the non-finite values.
std::string format_float(double value);
std::string format_float(float value);

}  // namespace oru::json

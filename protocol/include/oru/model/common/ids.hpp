#pragma once

// Identifiers, permission sets and times of the chat service.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oru::model {

// Milliseconds since the Unix epoch at which the service's ids start counting
// (2026-01-01T00:00:00Z).
inline constexpr std::uint64_t snowflake_epoch_ms = 1767225600000ULL;

// The id of every record: an unsigned 64-bit number, carried in JSON as a decimal
// string. Its bits above the lowest 22 hold the creation time in milliseconds since
// the service's epoch; below them sit a 10-bit worker number and a 12-bit sequence.
struct Snowflake {
    std::uint64_t value = 0;

    constexpr Snowflake() = default;
    constexpr explicit Snowflake(std::uint64_t v) : value(v) {}

    // Unix milliseconds of the id's creation.
    [[nodiscard]] constexpr std::uint64_t created_at_ms() const { return (value >> 22) + snowflake_epoch_ms; }
    [[nodiscard]] constexpr std::uint32_t worker() const { return static_cast<std::uint32_t>((value >> 12) & 0x3FF); }
    [[nodiscard]] constexpr std::uint32_t sequence() const { return static_cast<std::uint32_t>(value & 0xFFF); }

    friend constexpr bool operator==(Snowflake, Snowflake) = default;
    friend constexpr auto operator<=>(Snowflake, Snowflake) = default;
};

// Reads decimal text: one optional leading "+", then one or more digits, no overflow
// of 64 bits. Anything else (empty text, a lone sign, "-", other characters) fails.
[[nodiscard]] std::optional<std::uint64_t> decimal_u64_from_str(std::string_view text);
[[nodiscard]] std::optional<Snowflake> parse_snowflake(std::string_view text);
// The decimal digits, no sign, no leading zeros.
[[nodiscard]] std::string fmt_snowflake(Snowflake id);
// A path segment that must be a non-zero id of 1 to 20 plain digits (no sign).
[[nodiscard]] std::optional<std::uint64_t> parse_id_segment(std::string_view text);

// "Snowflake(42)".
[[nodiscard]] std::string debug_string(Snowflake id);

// A time as Unix milliseconds.
struct Timestamp {
    std::int64_t ms = 0;

    friend constexpr bool operator==(Timestamp, Timestamp) = default;
    friend constexpr auto operator<=>(Timestamp, Timestamp) = default;
};

// "Timestamp(1767225600000)".
[[nodiscard]] std::string debug_string(Timestamp t);

}  // namespace oru::model

template <>
struct std::hash<oru::model::Snowflake> {
    std::size_t operator()(oru::model::Snowflake id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

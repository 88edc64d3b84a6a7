#pragma once

// RFC 3339 times, the wall clock in Unix milliseconds, and message nonces (ULIDs).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oru::base {
class Clock;
class Random;
}  // namespace oru::base

namespace oru::model {

// An RFC 3339 date-time read to Unix milliseconds: YYYY-MM-DD, "T", "t" or a space,
// hh:mm:ss (seconds up to 60, which counts as 59), an optional "." and one or more
// digits (the first three give the milliseconds), then "Z", "z" or +hh:mm / -hh:mm
// ending the text. The whole text is 20 to 40 bytes. An instant before 1970 gives 0.
[[nodiscard]] std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text);

// The same grammar without the upper bound on length; an instant before 1970 is
// refused instead of giving 0. Embed timestamps use this form.
[[nodiscard]] std::optional<std::uint64_t> parse_rfc3339_ms_strict(std::string_view text);

// Unix milliseconds as "YYYY-MM-DDThh:mm:ssZ", with ".mmm" before the Z when the
// milliseconds are not 0. Never fails (the year is written with at least four digits,
// with a minus sign before 1 CE).
[[nodiscard]] std::string format_rfc3339_ms(std::int64_t unix_ms);

// Milliseconds since the Unix epoch from the system clock; 0 before the epoch.
[[nodiscard]] std::uint64_t now_millis();
[[nodiscard]] std::uint64_t now_millis(const base::Clock& clock);

// The Crockford base-32 alphabet of ULIDs.
inline constexpr std::string_view ulid_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A 128-bit value (high and low halves) as 26 ULID characters, 5 bits each, most
// significant first.
[[nodiscard]] std::string ulid_text(std::uint64_t high, std::uint64_t low);

// A ULID of the given Unix milliseconds (the low 48 bits are kept) and 80 random bits.
[[nodiscard]] std::string new_ulid(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random);

// A ULID of the clock's wall time (0 before the epoch) and 80 bits of the random source.
[[nodiscard]] std::string new_ulid(const base::Clock& clock, base::Random& random);

// A ULID of the system clock and the system's random source.
[[nodiscard]] std::string new_ulid();

}  // namespace oru::model

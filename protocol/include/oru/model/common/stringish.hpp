#pragma once

// Stringish: a value accepted where text is expected.

#include <cstdint>
#include <string>
#include <variant>

namespace oru::model {

// A text, a boolean, an unsigned or a signed 64-bit integer, or a 64-bit float, in the
// order a reader tries them.
using Stringish = std::variant<std::string, bool, std::uint64_t, std::int64_t, double>;

// A text unchanged; "true" / "false"; integers in decimal ("-" before a negative one);
// a float in the shortest decimal form that reads back to the same value, never in
// exponent form and without a fraction when whole (2.0 gives "2", 1e21 gives "1"
// followed by 21 zeros). Never fails.
[[nodiscard]] std::string stringish_to_string(const Stringish& value);

}  // namespace oru::model

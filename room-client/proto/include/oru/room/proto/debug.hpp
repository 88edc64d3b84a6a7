#pragma once

// The pieces of the room client's debug texts that are the same everywhere: a quoted
// text, a received packet's byte string, a 32-bit float.

#include "oru/room/proto/data_packet.hpp"

#include <string>
#include <string_view>

namespace oru::room::proto {

// How whole numbers print in a debug form: the formatter's decimal or hexadecimal
// (lower or upper case, no prefix) debug flag.
enum class DebugIntegers : std::uint8_t { decimal, lower_hex, upper_hex };

// A whole number in the chosen base.
std::string debug_integer(std::uint64_t value, DebugIntegers integers);

// Between double quotes; \" \\ \t \r \n \0 escaped, other unprintable characters and
// grapheme-extending marks as \u{hex}.
std::string debug_quoted(std::string_view text);

// b"..." with printable ASCII as itself and other bytes as \0 \t \n \r \" \\ or \xNN.
std::string debug_byte_string(std::span<const std::uint8_t> bytes);

// The shortest digits that read back, at least one after the point; exponent form
// below 1e-4 and from 1e16; NaN, inf, -inf.
std::string debug_float(float value);

}  // namespace oru::room::proto

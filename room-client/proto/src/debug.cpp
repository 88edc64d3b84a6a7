/*
 * Renders strings, byte runs, integers and floats as readable text. Strings and floats go through
 * the engine's own text helpers, so they print as they do inside a record's text form, while bytes
 * and integers are formatted here.
 */
#include "oru/room/proto/debug.hpp"

#include "engine.hpp"

#include <fmt/format.h>

namespace oru::room::proto {

std::string debug_quoted(std::string_view text) {
    std::string out;
    detail::text_quoted(out, text);
    return out;
}

std::string debug_byte_string(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "b\"";
    for (const std::uint8_t b : bytes) {
        switch (b) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // Printable ASCII is kept and other bytes become two lowercase hex digits: the
                // bytes 0, 65, 255 print as b"\0A\xff".
                if (b >= 0x20 && b <= 0x7E) {
                    out += static_cast<char>(b);
                } else {
                    out += "\\x";
                    out += digits[b >> 4];
                    out += digits[b & 15];
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_integer(std::uint64_t value, DebugIntegers integers) {
    switch (integers) {
        case DebugIntegers::lower_hex: return fmt::format("{:x}", value);
        case DebugIntegers::upper_hex: return fmt::format("{:X}", value);
        // Decimal leaves the switch for the shared return below: 255 prints as ff, FF or 255.
        case DebugIntegers::decimal: break;
    }
    return fmt::format("{}", value);
}

std::string debug_float(float value) {
    std::string out;
    detail::text_float(out, value);
    return out;
}

}  // namespace oru::room::proto

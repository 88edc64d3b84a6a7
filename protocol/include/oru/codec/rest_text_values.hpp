#pragma once

// Lenient text and colour values of embeds: text keys take a string, number or bool
// and drop text that is only white space; a colour is a number or a colour text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "oru/json/codec.hpp"
#include "oru/model/stringish.hpp"

namespace oru::codec {

// The one message of every refused colour.
inline constexpr std::string_view color_error_text = "color: a number, or \"#rrggbb\"";

// The value as text, or none when that text is empty or only white space. A text that
// says something is kept untrimmed.
[[nodiscard]] std::optional<std::string> nonblank_text(const model::Stringish& value);

// A colour from a text value: an integer 0 to 4294967295; a whole float in that
// range; a text that is, after trimming, "#" and hexadecimal digits, "0x"/"0X" and
// hexadecimal digits, or decimal digits (one leading "+" allowed after the prefix,
// leading zeros allowed). A blank text gives none. Anything else fails with
// color_error_text.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> color_from_stringish(
    const model::Stringish& value);

// The embed key readers, over the whole optional value: null gives none; otherwise
// the value is read as text (a string, a boolean or a number; an array or an object
// fails with "data did not match any variant of untagged enum Stringish") and then
// judged as above. A refused colour fails the record being read.
struct OptNonblankText {
    using type = std::optional<std::string>;
    static json::Result<type> read(json::JsonReader& r);
    static json::Result<type> read(json::Value&& v);
    static json::Result<type> read(json::Content&& c);
    static void write(json::Writer& w, const type& v);
    static json::Value to_value(const type& v);
    static void debug(std::string& out, const type& v);
};

struct OptColor {
    using type = std::optional<std::uint32_t>;
    static json::Result<type> read(json::JsonReader& r);
    static json::Result<type> read(json::Value&& v);
    static json::Result<type> read(json::Content&& c);
    static void write(json::Writer& w, const type& v);
    static json::Value to_value(const type& v);
    static void debug(std::string& out, const type& v);
};

}  // namespace oru::codec

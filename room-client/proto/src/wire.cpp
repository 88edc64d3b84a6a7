// Wire primitives shared by every record: varints, keys, skipping of unknown fields,
// the UTF-8 check, the decode error's texts and the value texts of the text forms.

#include "engine.hpp"

#include "oru/base/float_text.hpp"

#include "oru/base/utf8.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace oru::room::proto {

// Reads the low-level pieces of the Protobuf wire format and renders decode errors and field
// values as text. The Reader methods move a cursor towards the end of the input and stop at the
// first failure. skip_field is built on them and calls itself for nested groups. The text
// functions append to a string the caller passes in, so a record's text is assembled piece by
// piece; debug borrows text_quoted from them. Here the stack comes before the description, giving
// for instance "failed to decode Protobuf message: A.b: invalid varint" for one entry.
std::string DecodeError::text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [record, field] : stack) {
        out += record;
        out += '.';
        out += field;
        out += ": ";
    }
    out += description;
    return out;
}

// Gives a structured form, such as DecodeError { description: "invalid varint", stack: [("A",
// "b")] }. The description passes through text_quoted, so quotes and control characters in it are
// escaped. An empty stack prints as [].
std::string DecodeError::debug() const {
    std::string out = "DecodeError { description: ";
    detail::text_quoted(out, description);
    out += ", stack: [";
    bool first = true;
    for (const auto& [record, field] : stack) {
        if (!first) out += ", ";
        first = false;
        out += "(\"";
        out += record;
        out += "\", \"";
        out += field;
        out += "\")";
    }
    out += "] }";
    return out;
}

}  // namespace oru::room::proto

namespace oru::room::proto::detail {

bool Reader::fail_wire(Wire got, Wire expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_name(got), wire_name(expected)));
}

// Collects seven bits per byte, lowest group first: dc 0b gives 92 + (11 << 7) = 1500. The result
// is stored only on success, though the cursor has moved past the bytes read even when the varint
// is refused.
bool Reader::varint_slow(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (p == end) return fail("invalid varint");
        const std::uint8_t b = *p++;
        // Nine bytes supply 63 bits, so the tenth has room for bit 63 alone. A larger value would
        // overflow 64 bits or ask for an eleventh byte.
        if (i == 9 && b > 1) return fail("invalid varint");
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
            out = v;
            return true;
        }
    }
    return fail("invalid varint");
}

// Splits a key into field number (upper bits) and wire type (low three bits): 92 01 reads as 146,
// which is field 18 with wire type 2. Both outputs are written only after every check has passed.
bool Reader::key(std::uint32_t& number, Wire& wire) {
    std::uint64_t k;
    if (!varint(k)) return false;
    // Holding the key to 32 bits also keeps the field number within 29 bits, so the narrowing cast
    // below loses nothing.
    if (k > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", k));
    const auto w = static_cast<std::uint32_t>(k & 7);
    if (w > 5) return fail(fmt::format("invalid wire type value: {}", w));
    if ((k >> 3) == 0) return fail("invalid tag value: 0");
    number = static_cast<std::uint32_t>(k >> 3);
    wire = static_cast<Wire>(w);
    return true;
}

// Moves the reader past one field whose key has already been read. The number matters only for
// groups, whose end key must repeat it. The depth falls by one per nested group, which bounds the
// recursion on hostile nesting.
bool skip_field(Reader& r, Wire wire, std::uint32_t number, std::uint32_t depth) {
    if (depth == 0) return r.fail("recursion limit reached");
    switch (wire) {
        case Wire::Varint: {
            std::uint64_t v;
            return r.varint(v);
        }
        case Wire::SixtyFourBit:
            // The remaining length is checked before the cursor moves, so it cannot pass the end
            // of the input.
            if (r.remaining() < 8) return r.fail("buffer underflow");
            r.p += 8;
            return true;
        case Wire::ThirtyTwoBit:
            if (r.remaining() < 4) return r.fail("buffer underflow");
            r.p += 4;
            return true;
        case Wire::LengthDelimited: {
            const std::uint8_t* data;
            std::size_t n;
            return r.span(data, n);
        }
        // A group has no length, so its fields are skipped one by one until the matching end key.
        // Input that runs out first fails in key.
        case Wire::StartGroup:
            for (;;) {
                std::uint32_t inner;
                Wire w;
                if (!r.key(inner, w)) return false;
                if (w == Wire::EndGroup) {
                    if (inner != number) return r.fail("unexpected end group tag");
                    return true;
                }
                if (!skip_field(r, w, inner, depth - 1)) return false;
            }
        case Wire::EndGroup: return r.fail("unexpected end group tag");
    }
    return r.fail("invalid wire type value: 6");
}

bool is_utf8(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t* end = p + n;
    while (p < end) {
        // Eight ASCII bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            // Copying into a word avoids an unaligned read. The mask tests the top bit of each
            // byte, so byte order does not matter.
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const std::uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is refused before its continuation bytes are
        // read.
        if (static_cast<std::size_t>(end - p) < len) return false;
        for (std::size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Refuses what the lead byte alone cannot rule out: overlong forms, surrogates and values
        // above 10FFFF. E0 80 80, for example, assembles to 0 and fails the 0x800 limit.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        p += len;
    }
    return true;
}

// ---- Value texts ----------------------------------------------------------------------

namespace {

// Characters that print as a \u{...} escape: controls, format and separator characters
// that are not printable, and the common marks that extend a grapheme.
bool escapes_as_unicode(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xAD || c == 0x034F || c == 0x061C || c == 0x180E) return true;
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
        (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
        (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
        (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF)) {
        return true;
    }
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
        (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F)) {
        return true;
    }
    // Private use and unassigned planes.
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
    return false;
}

}  // namespace

void text_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            if (b == '"' || b == '\\') out += '\\';
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        const auto unit = base::decode_utf8_at(text, i);
        const char32_t c = unit.scalar;
        switch (c) {
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (!unit.valid) {
                    base::append_utf8(out, base::replacement_character);  // never raw invalid bytes in a log line
                } else if (escapes_as_unicode(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(text.substr(i, unit.length));
                }
        }
        i += unit.length;
    }
    out += '"';
}

void text_float(std::string& out, float value) {
    // NaN is the one value unequal to itself. It and the infinities are handled first because they
    // have no decimal digits.
    if (value != value) {
        out += "NaN";
        return;
    }
    if (value == std::numeric_limits<float>::infinity()) {
        out += "inf";
        return;
    }
    if (value == -std::numeric_limits<float>::infinity()) {
        out += "-inf";
        return;
    }
    const auto d = base::shortest_decimal(value);
    if (d.negative) out += '-';
    const float magnitude = value < 0 ? -value : value;
    // Zero is excluded here, as it would otherwise fall below the lower limit and take the
    // exponent form.
    if (magnitude != 0 && (magnitude < 1e-4f || magnitude >= 1e16f)) {
        // d.ddd e exp
        out += d.digits[0];
        // Digits "15" with exponent 20 become 1.5e20; a single digit gets no point, as in 1e20.
        if (d.digits.size() > 1) {
            out += '.';
            out.append(d.digits, 1);
        }
        out += 'e';
        out += std::to_string(d.exponent);
        return;
    }
    // Three layouts follow. Digits "25" with exponent -4 give 0.00025, "15" with exponent 3 gives
    // 1500.0, and "125" with exponent 1 gives 12.5.
    const int point = d.exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d.digits;
    } else if (static_cast<std::size_t>(point) >= d.digits.size()) {
        out += d.digits;
        out.append(static_cast<std::size_t>(point) - d.digits.size(), '0');
        out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(point));
    }
}

void text_bytes(std::string& out, const Bytes& bytes) {
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        text_unsigned(out, bytes[i]);
    }
    out += ']';
}

void text_enum(std::string& out, const EnumDesc& desc, std::int32_t number) {
    if (const auto name = desc.name_of(number)) {
        out += *name;
    } else {
        // A number the description has no name for is printed as the number, so it stays visible.
        text_signed(out, number);
    }
}

void text_unsigned(std::string& out, std::uint64_t v) {
    // The longest 64-bit value takes 20 characters, sign included, so the conversion always fits.
    // to_chars writes no terminator; the returned pointer marks the end.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void text_signed(std::string& out, std::int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace oru::room::proto::detail

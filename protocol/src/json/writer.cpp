/*
 * Appends JSON scalars, strings and keys to an output string. A value or key runs prefix() ahead
 * of its own text, and key() then clears need_comma_ so that its value follows the colon directly.
 */
#include "oru/json/writer.hpp"

#include "oru/json/error.hpp"

#include "oru/base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace oru::json {

// Text that is not UTF-8 is written with U+FFFD in place of each maximal invalid
// subpart (as a lossy decoder reads it): a record stays readable as a whole and
// nothing this writer emits can make a reader refuse the document.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the bytes not copied yet. Plain text is appended in one piece when an escape, an
    // invalid sequence or the end is reached.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const auto unit = base::decode_utf8_at(text, i);
            if (!unit.valid) {
                out.append(text.data() + run, i - run);
                base::append_utf8(out, base::replacement_character);
                run = i + unit.length;
            }
            // The loop's ++i takes the last step, so a three-byte unit adds 2 here.
            i += unit.length - 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                // The remaining control characters: 0x1f ends in hex[1] and hex[15], giving 001f
                // after the u.
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void Writer::u64(std::uint64_t v) {
    prefix();
    // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run out of
    // room and its error goes unchecked.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t v) {
    prefix();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f64(double v) {
    // JSON has no literal for NaN or infinity, so null stands in for them.
    if (!std::isfinite(v)) return null();
    prefix();
    out_->append(format_float(v));
}

void Writer::f32(float v) {
    if (!std::isfinite(v)) return null();
    prefix();
    out_->append(format_float(v));
}

void Writer::string(std::string_view v) {
    prefix();
    append_escaped(*out_, v);
}

void Writer::decimal_string(std::uint64_t v) {
    prefix();
    char buf[24];
    buf[0] = '"';
    // The range stops one short of the end to leave room for the closing quote.
    const auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, v);
    *r.ptr = '"';
    out_->append(buf, static_cast<std::size_t>(r.ptr + 1 - buf));
}

void Writer::key(std::string_view k) {
    prefix();
    append_escaped(*out_, k);
    out_->push_back(':');
    need_comma_ = false;
}

}  // namespace oru::json

/*
 * Percent-encodes text for URLs and form bodies one byte at a time, so a multi-byte character
 * yields several escapes. The path and query encoders share one loop and differ in the predicate
 * that names the bytes kept. The form encoder has its own loop because it turns a space into a
 * plus.
 */
#include "oru/base/percent_encoding.hpp"

namespace oru::base {

namespace {

bool is_ascii_alphanumeric(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Takes the byte unsigned, since a negative char would index before the table: 0xC3 gives %C3.
void append_escape(std::string& out, unsigned char byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0F]);
}

template <typename Keep>
std::string encode(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keep(byte)) {
            out.push_back(c);
        } else {
            append_escape(out, byte);
        }
    }
    return out;
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
    return encode(
        text, [](unsigned char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

std::string encode_query_component(std::string_view text) { return encode(text, is_ascii_alphanumeric); }

// A space becomes + here but %20 in the other two encoders; a literal + is escaped as %2B, which
// keeps the two apart.
std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ') {
            out.push_back('+');
        } else if (is_ascii_alphanumeric(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(c);
        } else {
            append_escape(out, byte);
        }
    }
    return out;
}

}  // namespace oru::base

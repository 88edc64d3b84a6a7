#include "oru/model/common/media_names.hpp"

#include <algorithm>

#include "common/text_util.hpp"

namespace oru::model {

using oru::wire::enum_from_wire_exact;

namespace {

bool is_invisible(char32_t c) {
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || c == 0x200B || c == 0x200C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
           c == 0x2800 || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x1D159 ||
           (c >= 0x1D173 && c <= 0x1D17A);
}

bool is_reserved(char32_t c) {
    return c == U':' || c == U'*' || c == U'?' || c == U'"' || c == U'<' || c == U'>' || c == U'|';
}

}  // namespace

std::optional<MediaKind> media_kind_from_name(std::string_view segment) {
    return enum_from_wire_exact<MediaKind>(segment);
}

bool is_lower_hex16(std::string_view text) {
    return text.size() == 16 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char32_t c : text::scalars(name)) {
        if (is_invisible(c)) continue;
        if (text::is_c0_or_c1(c) || is_reserved(c)) {
            out.push_back('_');
        } else {
            text::append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace oru::model

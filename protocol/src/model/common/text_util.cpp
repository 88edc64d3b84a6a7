#include "common/text_util.hpp"

#include "oru/base/utf8.hpp"
#include "oru/base/whitespace.hpp"

namespace oru::model::text {

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = base::decode_utf8_at(text, i);
        out.push_back(unit.scalar);
        i += unit.length;
    }
    return out;
}

std::size_t scalar_count(std::string_view text) { return base::count_scalars(text); }

bool is_white_space(char32_t c) { return base::is_unicode_whitespace(c); }

std::string_view trim(std::string_view text) { return base::trim_whitespace(text); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool has_any(std::string_view text, bool (*pred)(char32_t)) {
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = base::decode_utf8_at(text, i);
        if (pred(unit.scalar)) return true;
        i += unit.length;
    }
    return false;
}

void append_utf8(std::string& out, char32_t c) { base::append_utf8(out, c); }

}  // namespace oru::model::text

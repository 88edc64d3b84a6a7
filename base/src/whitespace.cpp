#include "oru/base/whitespace.hpp"

#include "oru/base/utf8.hpp"

namespace oru::base {

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:  // tab to carriage return
        case 0x0020:  // space
        case 0x0085:  // next line
        case 0x00A0:  // no-break space
        case 0x1680:  // ogham space mark
        case 0x2000:
        case 0x2001:
        case 0x2002:
        case 0x2003:
        case 0x2004:
        case 0x2005:
        case 0x2006:
        case 0x2007:
        case 0x2008:
        case 0x2009:
        case 0x200A:  // en quad to hair space
        case 0x2028:  // line separator
        case 0x2029:  // paragraph separator
        case 0x202F:  // narrow no-break space
        case 0x205F:  // medium mathematical space
        case 0x3000:  // ideographic space
            return true;
        default: return false;
    }
}

std::string_view trim_whitespace_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto unit = decode_utf8_at(text, i);
        if (!unit.valid || !is_unicode_whitespace(unit.scalar)) break;
        i += unit.length;
    }
    return text.substr(i);
}

std::string_view trim_whitespace_end(std::string_view text) {
    // Decoding runs forward, so the end of the last unit that is not white space
    // is tracked along the way.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = decode_utf8_at(text, i);
        i += unit.length;
        if (!unit.valid || !is_unicode_whitespace(unit.scalar)) keep = i;
    }
    return text.substr(0, keep);
}

std::string_view trim_whitespace(std::string_view text) { return trim_whitespace_end(trim_whitespace_start(text)); }

}  // namespace oru::base

// Server and peer texts made safe for a log line.

#include "oru/client_core/log_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "oru/base/log_limit.hpp"
#include "oru/base/utf8.hpp"

namespace oru::client_core {

namespace {

// Characters that do not draw but change how a viewer shows the rest: C1 controls (0x9B
// is a terminal's one-character CSI), the line and paragraph separators (a line break in
// some viewers), and the bidirectional embeddings, overrides and isolates (they reorder
// what follows).
bool hides_in_log(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string server_text_for_log(std::string_view text, const std::optional<std::string>& token, LogTextForm form) {
    constexpr std::string_view mark = "<redacted>";
    // Longer than a peer's text in a log line: an error's text is read whole there.
    constexpr std::size_t shown = 512;
    std::string plain(text);
    // A session's token is long; a short one would mark ordinary words instead.
    if (token && token->size() >= 8)
        for (auto at = plain.find(*token); at != std::string::npos; at = plain.find(*token, at + mark.size()))
            plain.replace(at, token->size(), mark);
    // Cut after the redaction, so that no part of the token can show, but never inside a
    // mark nor inside a character.
    std::string_view kept = plain;
    if (plain.size() > shown) {
        std::size_t cut = shown;
        if (const auto at = plain.rfind(mark, cut - 1); at != std::string::npos && at + mark.size() > cut) cut = at;
        // Back to the first byte of a character cut in two; a run of stray continuation
        // bytes starts none, and is cut where it is (each is escaped on its own).
        for (std::size_t back = 1; back <= 3 && back <= cut; ++back)
            if (const auto unit = base::decode_utf8_at(plain, cut - back); unit.valid && unit.length > back) {
                cut -= back;
                break;
            }
        kept = std::string_view(plain).substr(0, cut);
    }
    std::string out;
    out.reserve(kept.size());
    // Inside a string a reader's fault quotes: its escapes are written as they are.
    constexpr std::string_view quote_opens = "string \"";
    bool quoted = false;
    for (std::size_t i = 0; i < kept.size();) {
        if (form == LogTextForm::reader_fault) {
            if (!quoted && kept.substr(i).starts_with(quote_opens)) {
                out += quote_opens;
                i += quote_opens.size();
                quoted = true;
                continue;
            }
            if (quoted && kept[i] == '"') {
                quoted = false;
            } else if (quoted && kept[i] == '\\' && i + 1 < kept.size() && kept[i + 1] > 0x20 && kept[i + 1] < 0x7F) {
                out.append(kept.substr(i, 2));  // an escape of the reader's own, one backslash
                i += 2;
                continue;
            }
        }
        const auto unit = base::decode_utf8_at(kept, i);
        const auto c = unit.scalar;
        if (!unit.valid) {
            // Not text: a lone byte, which an 8-bit terminal may still take as a control.
            // A cut or overlong sequence is written byte by byte.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(kept[i]));
            ++i;
            continue;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\' && form != LogTextForm::debug_form)
            out += "\\\\";  // else a server's own "\n" would read as an escaped line break
        else if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
        else if (hides_in_log(c))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
            out.append(kept.substr(i, unit.length));
        i += unit.length;
    }
    if (kept.size() < plain.size()) return base::cut_peer_text(out, plain.size());
    return out;
}

std::string server_error_for_log(const model::ClientError& error, const std::optional<std::string>& token) {
    const auto form = error.kind() == model::ClientErrorKind::Protocol ? LogTextForm::reader_fault : LogTextForm::raw;
    return server_text_for_log(model::client_error_text(error), token, form);
}

}  // namespace oru::client_core

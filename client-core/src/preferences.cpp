// The text of the two local files: the protocol's records, pretty-printed.

#include "oru/client_core/preferences.hpp"

#include "oru/codec/account/local_files.hpp"
#include "oru/json/document.hpp"

namespace json = oru::json;

namespace oru::client_core {

// Lays out compact JSON with two spaces per level, and turns the two local records, preferences
// and session file, into such text and back. Writing goes through the codec and then the
// formatter; reading goes straight to the codec, since JSON ignores the added whitespace. The
// formatter does not validate: it only tracks string state and depth, and relies on balanced
// input.
std::string pretty_json(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    bool in_string = false;
    auto newline = [&] {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (in_string) {
            out.push_back(c);
            // The character after a backslash is copied along with it, so an escaped quote does
            // not end the string.
            if (c == '\\' && i + 1 < compact.size()) {
                out.push_back(compact[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                out.push_back(c);
                break;
            case '{':
            case '[':
                out.push_back(c);
                // An empty object or array stays on one line as {} or [], and the depth is left
                // alone because its closer is consumed here.
                if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    out.push_back(compact[++i]);
                    break;
                }
                ++depth;
                newline();
                break;
            case '}':
            case ']':
                // The depth drops before the line break, so the closer lines up with the line that
                // opened it.
                --depth;
                newline();
                out.push_back(c);
                break;
            case ',':
                out.push_back(c);
                newline();
                break;
            case ':': out.append(": "); break;
            default: out.push_back(c); break;
        }
    }
    return out;
}

std::string preferences_file_text(const Preferences& p) { return pretty_json(json::to_text(p)); }

std::string session_file_text(const SessionFile& file) { return pretty_json(json::to_text(file)); }

// A parse failure comes back as the codec's error text.
[[nodiscard]] std::expected<Preferences, std::string> read_preferences_text(std::string_view text) {
    auto f = json::from_text<Preferences>(text);
    if (!f) return std::unexpected(f.error().text());
    return std::move(*f);
}

[[nodiscard]] std::expected<SessionFile, std::string> read_session_file_text(std::string_view text) {
    auto f = json::from_text<SessionFile>(text);
    if (!f) return std::unexpected(f.error().text());
    return std::move(*f);
}

}  // namespace oru::client_core

/*
 * Registers the program as the desktop's handler for its link scheme. register_scheme_handler
 * writes the desktop entry, then adds a default to the user's mimeapps file, unless
 * with_default_handler finds that the file already has a line for the scheme.
 */
#include "oru/desktop/scheme_handler.hpp"

#include <fmt/format.h>

#include "oru/base/atomic_file.hpp"
#include "oru/desktop/autostart.hpp"

namespace oru::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view mime = "x-scheme-handler/vell";
constexpr std::string_view section = "[Default Applications]";

}  // namespace

// %u stands outside the quoted path, so the desktop replaces it with the one link being opened.
std::string scheme_handler_entry(const fs::path& program) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Vell\nExec={} %u\nMimeType={};\nNoDisplay=true\n"
        "Terminal=false\n",
        quote_exec_path(program), mime);
}

// Returns the whole new text, or nothing when the file must stay as it is.
std::optional<std::string> with_default_handler(std::string_view mimeapps) {
    // Any line for the scheme, in any section, is the user's (or a tool's) choice.
    std::size_t at = 0;
    while (at < mimeapps.size()) {
        auto end = mimeapps.find('\n', at);
        if (end == std::string_view::npos) end = mimeapps.size();
        std::string_view line = mimeapps.substr(at, end - at);
        if (line.starts_with(mime)) {
            // The name must be followed by optional blanks and then an equals sign, so a longer
            // scheme name that merely begins the same does not count.
            const std::string_view rest = line.substr(mime.size());
            const auto key_end = rest.find_first_not_of(" \t");
            if (key_end != std::string_view::npos && rest[key_end] == '=') return std::nullopt;
        }
        at = end + 1;
    }
    const std::string entry = fmt::format("{}={}\n", mime, scheme_handler_file);
    std::string out(mimeapps);
    // Without this, an entry added at the end would join an unfinished last line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (auto s = out.find(section); s != std::string::npos) {
        auto line_end = out.find('\n', s);
        // Placed right below the section's heading, so it falls in that section whatever others
        // follow.
        out.insert(line_end == std::string::npos ? out.size() : line_end + 1, entry);
    } else {
        out += fmt::format("{}\n{}", section, entry);
    }
    return out;
}

[[nodiscard]] std::expected<void, std::string> register_scheme_handler(const fs::path& applications,
                                                                       const fs::path& mimeapps_path,
                                                                       const fs::path& program) {
    std::error_code ec;
    fs::create_directories(applications, ec);
    // Written first, so the default never names an entry that failed to be written. It is
    // rewritten on each call, which keeps Exec at the current program path even when the default
    // is left alone.
    if (auto w = base::write_file_atomic(applications / scheme_handler_file, scheme_handler_entry(program)); !w)
        return std::unexpected(w.error().message());
    std::string current;
    // A missing file counts as empty text and gets created; one that exists but cannot be read
    // stops here, because writing would replace its content.
    if (auto text = base::read_file(mimeapps_path))
        current = std::move(*text);
    else if (fs::exists(mimeapps_path, ec))
        return std::unexpected(text.error().message());  // never lose the file
    auto updated = with_default_handler(current);
    if (!updated) return {};
    fs::create_directories(mimeapps_path.parent_path(), ec);
    if (auto w = base::write_file_atomic(mimeapps_path, *updated); !w) return std::unexpected(w.error().message());
    return {};
}

}  // namespace oru::desktop

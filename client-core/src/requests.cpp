// Argument checks, paths and queries, and saving a download.

#include "oru/client_core/requests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "oru/base/utf8.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/model/message/reactions.hpp"
#include "oru/wire/guild.hpp"

namespace oru::client_core {

namespace m = oru::model;

namespace {

// Checks arguments and builds request paths and queries from them, and turns an offered file name
// into one that can be used on disk. The small helpers work either on bytes, for percent-encoding
// and ASCII tests, or on decoded code points, for trimming and cutting without splitting a
// character. Saving a download first cleans the name, then tries numbered variants of it until one
// is free.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so a character outside ASCII becomes several escapes: "é" gives "%C3%A9".
std::string percent(std::string_view text, bool (*keep)(unsigned char)) {
    std::string out;
    for (unsigned char c : text) {
        if (keep(c))
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Invalid input becomes U+FFFD, and the index moves by at least one byte, so the loop ends on any
// input.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        auto u = base::decode_utf8_at(text, i);
        out.push_back(u.valid ? u.scalar : 0xFFFD);
        i += u.length == 0 ? 1 : u.length;
    }
    return out;
}

std::string encode(const std::vector<char32_t>& s, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to && i < s.size(); ++i) base::append_utf8(out, s[i]);
    return out;
}

// Drops whitespace and dots from the ends that the flags select; a text made only of these becomes
// empty, which callers must handle.
std::string trim_chars(std::string_view text, bool dots_start, bool dots_end) {
    auto s = scalars(text);
    auto drop = [](char32_t c) { return base::is_unicode_whitespace(c) || c == '.'; };
    std::size_t a = 0, b = s.size();
    if (dots_start)
        while (a < b && drop(s[a])) ++a;
    if (dots_end)
        while (b > a && drop(s[b - 1])) --b;
    return encode(s, a, b);
}

std::string lower(std::string_view t) {
    std::string out(t);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view t) {
    std::string out(t);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Parses the text, then applies stricter rules to Unicode emoji: whitespace, control characters
// and ASCII letters are refused. Digits are not, because keycap emoji begin with one.
[[nodiscard]] std::expected<m::EmojiRef, m::ClientError> reaction_emoji_path(std::string_view text) {
    auto parsed = m::parse_reaction_emoji(text);
    auto refuse = [] { return std::unexpected(field_error("emoji", "not a single emoji")); };
    if (!parsed) return refuse();
    if (const auto* unicode = std::get_if<m::UnicodeEmoji>(&*parsed)) {
        for (char32_t c : scalars(unicode->name)) {
            if (base::is_unicode_whitespace(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return refuse();
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return refuse();
        }
    }
    return *parsed;
}

std::string reactions_path(m::Snowflake channel_id, m::Snowflake message_id, const std::optional<m::EmojiRef>& emoji,
                           std::optional<std::string_view> user) {
    std::string path = fmt::format("/v1/channels/{}/messages/{}/reactions", channel_id.value, message_id.value);
    // Without an emoji the path ends here and a given user is ignored, since the user segment only
    // has a place after the emoji.
    if (!emoji) return path;
    path += "/" + m::reaction_emoji_key(*emoji);
    if (user) path += fmt::format("/{}", *user);
    return path;
}

std::string emoji_name_query(std::string_view name) { return "name=" + percent(name, unreserved); }

std::string build_audit_log_query(m::Snowflake guild_id, const m::AuditLogQuery& query) {
    std::string path = fmt::format("/v1/guilds/{}/audit-log", guild_id.value);
    std::vector<std::string> pairs;
    if (query.limit) pairs.push_back(fmt::format("limit={}", *query.limit));
    // The position text comes from outside: it is encoded so that it cannot add pairs.
    if (query.before) pairs.push_back("before=" + percent(*query.before, alnum));
    if (query.user) pairs.push_back(fmt::format("user={}", query.user->value));
    if (query.group) pairs.push_back(fmt::format("group={}", oru::wire::wire_name(*query.group)));
    for (std::size_t i = 0; i < pairs.size(); ++i) path += (i == 0 ? "?" : "&") + pairs[i];
    return path;
}

// Accepts a path only in full: the prefix, a known kind, one numeric id (two for member avatars
// and banners), then a last segment that passes is_lower_hex16. Extra segments fail that last
// test.
std::optional<m::MediaKind> media_path_kind(std::string_view path) {
    constexpr std::string_view prefix = "/v1/media/";
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto kind = m::media_kind_from_name(path.substr(0, slash));
    if (!kind) return std::nullopt;
    path.remove_prefix(slash + 1);
    const int ids = (*kind == m::MediaKind::memberAvatars || *kind == m::MediaKind::memberBanners) ? 2 : 1;
    for (int i = 0; i < ids; ++i) {
        const auto end = path.find('/');
        // Twenty digits is the length of the largest 64-bit unsigned number; this bounds the
        // length, not the value.
        if (end == std::string_view::npos || end == 0 || end > 20) return std::nullopt;
        if (!std::all_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(end),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        path.remove_prefix(end + 1);
    }
    if (!m::is_lower_hex16(path)) return std::nullopt;
    return kind;
}

// True only for a validation error with at least one entry for the field "ticket"; errors that
// carry no API error give false.
bool is_ticket_error(const m::ClientError& error) {
    const auto* api = error.api();
    if (!api) return false;
    const auto* v = api->get_if<m::ApiError::Validation>();
    if (!v) return false;
    return std::any_of(v->errors.begin(), v->errors.end(), [](const m::FieldError& f) { return f.field == "ticket"; });
}

std::string gateway_http_error_text(std::optional<unsigned> refused_status, std::string_view message) {
    if (refused_status) return fmt::format("HTTP {}", *refused_status);
    return std::string(message);
}

// Reduces an offered name to a single usable file name. The order matters: the path is cut first,
// then the characters are cleaned, then the length, and the extension and device checks run last
// on the shortened name.
std::string safe_download_name(std::string_view offered) {
    // Both separators count on every platform, so "C:\dir\a.txt" gives "a.txt".
    const auto cut = offered.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? offered : offered.substr(cut + 1));
    name = m::sanitize_file_name(name);
    name = trim_chars(name, true, true);
    // A name of nothing but dots and spaces is empty by now and gets a stand-by name.
    if (name.empty()) name = "file";
    auto s = scalars(name);
    if (s.size() > 200) {
        std::vector<char32_t> stem = s, ext;
        auto dot = std::find(s.rbegin(), s.rend(), U'.');
        if (dot != s.rend()) {
            const std::size_t pos = static_cast<std::size_t>(s.rend() - dot - 1);
            // The extension survives the cut only if the dot is not the first character and at
            // most 32 code points follow it; otherwise the whole name is cut as a stem.
            if (pos > 0 && s.size() - pos - 1 <= 32) {
                stem.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(pos));
                ext.assign(s.begin() + static_cast<std::ptrdiff_t>(pos), s.end());
            }
        }
        // The extension's length, dot included, comes off the 200: with ".jpeg" the stem keeps 195
        // code points. Trimming its end again avoids a space or dot left by the cut.
        std::string cut_stem = trim_chars(encode(stem, 0, 200 - ext.size()), false, true);
        if (cut_stem.empty()) cut_stem = "file";
        name = cut_stem + encode(ext, 0, ext.size());
    }
    static constexpr std::string_view risky[] = {"lnk",
                                                 "url",
                                                 "scf",
                                                 "theme",
                                                 "search-ms",
                                                 "themepack",
                                                 "library-ms",
                                                 "deskthemepack",
                                                 "settingcontent-ms",
                                                 "searchconnector-ms"};
    const auto last_dot = name.rfind('.');
    const std::string extension = last_dot == std::string::npos ? "" : lower(name.substr(last_dot + 1));
    // The added suffix changes the last extension, so "a.lnk" becomes "a.lnk.download" and is no
    // longer opened as a shortcut.
    if (lower(name) == "desktop.ini" ||
        (last_dot != std::string::npos && std::find(std::begin(risky), std::end(risky), extension) != std::end(risky)))
        name += ".download";
    // Windows reserves device names even with an extension, so only the part before the first dot
    // counts: "con.txt" gives "CON" and ends up as "_con.txt".
    std::string head = name.substr(0, name.find('.'));
    head = upper(base::trim_whitespace_end(head));
    static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    bool device = std::find(std::begin(devices), std::end(devices), head) != std::end(devices);
    if (!device && (head.starts_with("COM") || head.starts_with("LPT"))) {
        const std::string rest = head.substr(3);
        // Windows also takes the superscript digits one to three as port numbers, hence the three
        // extra comparisons.
        device = (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') || rest == "¹" || rest == "²" || rest == "³";
    }
    if (device) name = "_" + name;
    return name;
}

// Writes bytes already held in memory to a new file and returns its path. A failed write or close
// removes the partial file and ends the search for a name.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> save_download(const std::filesystem::path& folder,
                                                                                  std::string_view offered,
                                                                                  std::string_view bytes) {
    const std::string name = safe_download_name(offered);
    std::string stem = name, extension;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    for (int counter = 1; counter <= 9999; ++counter) {
        const std::string candidate = counter == 1 ? name : fmt::format("{} ({}){}", stem, counter, extension);
        const auto path = folder / candidate;
        // O_EXCL makes the creation fail if the name exists, so no other file is overwritten; mode
        // 0600 limits access to the owner.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // On the last number a taken name is returned as the error instead of being skipped.
            if (errno == EEXIST && counter < 9999) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // errno is saved first because close and unlink may overwrite it.
                const std::error_code ec(errno, std::generic_category());
                ::close(fd);
                ::unlink(path.c_str());
                return std::unexpected(ec);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) {
            const std::error_code ec(errno, std::generic_category());
            ::unlink(path.c_str());
            return std::unexpected(ec);
        }
        return path;
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace oru::client_core

// Attachment addresses of the signed-in server.

#include "oru/client_core/server_urls.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "oru/base/whitespace.hpp"
#include "oru/client_core/config.hpp"

namespace oru::client_core {

namespace {

// Decides which attachment addresses belong to the signed-in server and rewrites them onto its
// base address, and judges whether a voice server's address is acceptable. resolve_server_url
// trims, completes, parses and normalises an address, then hands it to rebase_attachment_url,
// which accepts it only under the base or one of the further origins. alternate_server_origins can
// build that list of origins from recorded server moves. The functions keep no state, and a
// refused address comes back as an empty optional rather than an error.
constexpr std::string_view attachments_prefix = "/v1/attachments/";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 may have.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// "." or "%2e"; ".." in any mix of the two spellings.
int dot_count(std::string_view segment) {
    // Gives 1 for ".", 2 for "..", "%2E." or "%2e%2E", and 0 for an ordinary segment, including an
    // empty one.
    int dots = 0;
    while (!segment.empty()) {
        if (segment.front() == '.') {
            segment.remove_prefix(1);
        } else if (segment.size() >= 3 && equals_ignoring_case(segment.substr(0, 3), "%2e")) {
            segment.remove_prefix(3);
        } else {
            return 0;
        }
        // Three or more dots form an ordinary name, so "..." is kept as it is.
        if (++dots > 2) return 0;
    }
    return dots;
}

bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find('/', start);
        if (dot_count(path.substr(start, end == std::string_view::npos ? end : end - start)) > 0) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

}  // namespace

// Works on segments as a stack: "/v1/attachments/../x" pushes "v1" and "attachments", pops the
// latter, pushes "x" and gives "/v1/x".
std::string remove_dot_segments(std::string_view path) {
    const bool absolute = path.starts_with('/');
    // The leading slash is taken off here and put back at the end; otherwise it would add an empty
    // first segment that a ".." could pop.
    if (absolute) path.remove_prefix(1);
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find('/', start);
        const bool last = end == std::string_view::npos;
        const auto segment = path.substr(start, last ? end : end - start);
        switch (dot_count(segment)) {
            case 1:
                // A dot segment at the end stands for a folder, so an empty segment keeps the
                // closing slash: "/a/b/.." becomes "/a/".
                if (last) out.emplace_back();
                break;
            case 2:
                // A ".." above the root has nothing to pop and simply vanishes.
                if (!out.empty()) out.pop_back();
                if (last) out.emplace_back();
                break;
            default: out.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) result += '/';
        result += out[i];
    }
    return result;
}

std::optional<std::string> rebase_attachment_url(std::string_view address, std::string_view base,
                                                 const std::vector<std::string>& further) {
    auto try_candidate = [&](std::string_view candidate) -> std::optional<std::string> {
        if (!address.starts_with(candidate)) return std::nullopt;
        const auto rest = address.substr(candidate.size());
        if (!rest.starts_with(attachments_prefix)) return std::nullopt;
        // Only the path is examined; dots in a query or fragment cannot lead out of the
        // attachments folder.
        if (has_dot_segment(rest.substr(0, rest.find_first_of("?#")))) return std::nullopt;
        std::string result;
        result.reserve(base.size() + rest.size());
        result.append(base).append(rest);
        return result;
    };
    if (auto r = try_candidate(base)) return r;
    for (const auto& candidate : further)
        if (auto r = try_candidate(candidate)) return r;
    return std::nullopt;
}

// Moves are followed in both directions but only one step: with moves A to B and B to C, base C
// yields B and not A. Pairs with an address that does not parse are skipped.
std::vector<std::string> alternate_server_origins(const std::vector<std::pair<std::string, std::string>>& moves,
                                                  std::string_view base) {
    std::vector<std::string> out;
    for (const auto& [from, to] : moves) {
        auto earlier = parse_server_url(from);
        auto later = parse_server_url(to);
        if (!earlier || !later) continue;
        if (*later == base)
            out.push_back(std::move(*earlier));
        else if (*earlier == base)
            out.push_back(std::move(*later));
    }
    return out;
}

std::optional<std::string> resolve_server_url(std::string_view base, const std::vector<std::string>& further,
                                              std::string_view address) {
    std::string text(base::trim_whitespace(address));
    // Even "//host/x" is appended to the base, so it cannot name another host, and it then fails
    // the prefix check.
    if (text.starts_with('/')) text = std::string(base) + text;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const boost::urls::url_view url(*parsed);
    // Rebuilt from the encoded parts so that an escaped slash in a file name stays escaped and
    // does not become a separator.
    std::string written(url.scheme());
    written += "://";
    written += url.encoded_authority();
    written += remove_dot_segments(url.encoded_path());
    if (url.has_query()) written.append("?").append(url.encoded_query());
    if (url.has_fragment()) written.append("#").append(url.encoded_fragment());
    return rebase_attachment_url(written, base, further);
}

// Encrypted schemes are accepted for any base. Plain ws or http passes only when the base itself
// is plain http, so a session over https is not led to an unencrypted voice connection.
bool voice_server_url(std::string_view base, std::string_view media_url) {
    auto parsed = boost::urls::parse_uri(base::trim_whitespace(media_url));
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
    const auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::wss || scheme == boost::urls::scheme::https) return true;
    if (scheme == boost::urls::scheme::ws || scheme == boost::urls::scheme::http) return base.starts_with("http://");
    return false;
}

}  // namespace oru::client_core

/*
 * Decides by URL which pages the window may show and which may call commands. Both checks rest on
 * is_app_url, which compares parsed parts rather than text prefixes.
 */
#include "oru/desktop/navigation.hpp"

#include <boost/url/parse.hpp>

#include "oru/base/log.hpp"

namespace oru::desktop {

// Empty when the text doesn't parse as an absolute URI, so a relative path matches no scheme.
std::string url_scheme(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    std::string scheme(parsed->scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

bool is_app_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return false;
    const std::string scheme = url_scheme(url);
    const auto host = parsed->encoded_host();
    if (scheme == "http" || scheme == "https") {
        if (parsed->has_port()) {
            // A port equal to the scheme's default is no port.
            const std::string_view port = parsed->port();
            // Port 443 passes for https but not for http.
            if (port != (scheme == "http" ? "80" : "443")) return false;
        }
        return host == app_host;
    }
    if (scheme == app_scheme) return !parsed->has_port() && host == "localhost";
    return false;
}

// Stricter than navigation: an http or https page on app_host may be shown, yet only app_scheme
// pages pass here.
bool may_call_commands(std::string_view page_url) { return url_scheme(page_url) == app_scheme && is_app_url(page_url); }

bool allow_navigation(std::string_view url) {
    if (is_app_url(url)) return true;
    base::logger("oru_desktop::navigation")->warn("refused to show a {} page in the window", url_scheme(url));
    return false;
}

}  // namespace oru::desktop

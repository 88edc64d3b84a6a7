// The client configuration and its defaults.

#include "oru/client_core/config.hpp"

#include <idn2.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "oru/base/log.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/client_core/server_urls.hpp"

namespace oru::client_core {

namespace fs = std::filesystem;

namespace {

// The struct starts zeroed, so the test for an empty name is well defined. The fixed name covers
// both a failing call and a blank answer.
std::string machine_name() {
    utsname u{};
    if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
    return "x86_64";
}

// Relative paths in either variable are ignored, as the result must not depend on the working
// directory; the test of the first character rejects an empty value as well. With the XDG variable
// unset and HOME set to /home/u, a fallback of ".config" gives /home/u/.config.
std::optional<fs::path> xdg_dir(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && v[0] == '/') return fs::path(v);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / fallback;
    return std::nullopt;
}

}  // namespace

// The result has the shape "oru-client/0.0.0 (linux; x86_64)", with the machine part taken from
// the running system.
std::string user_agent_for(std::string_view name, std::string_view version) {
    return fmt::format("{}/{} ({}; {})", name, version, "linux", machine_name());
}

// Builds the path without creating the directory. Having no base directory is an error here,
// whereas state_dir_for() just returns nothing.
[[nodiscard]] std::expected<fs::path, ClientError> config_dir_for(std::string_view application_name) {
    auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (!base) return std::unexpected(ClientError::storage("no config directory on this system"));
    return *base / std::string(application_name);
}

std::optional<fs::path> state_dir_for(std::string_view application_name) {
    auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
    if (!base) return std::nullopt;
    return *base / std::string(application_name);
}

// Uses the folder and the credential store exactly as given. The fallback for a null store is in
// client_config_new().
ClientConfig client_config_in(std::string_view application_name, fs::path data_folder,
                              std::shared_ptr<CredentialStore> credentials) {
    ClientConfig config;
    config.storage =
        std::make_shared<FileStorage>(std::string(application_name), std::move(data_folder), std::move(credentials));
    config.user_agent = user_agent_for("oru-client", "0.0.0");
    return config;
}

[[nodiscard]] std::expected<ClientConfig, ClientError> client_config_new(std::string_view application_name,
                                                                         std::shared_ptr<CredentialStore> credentials) {
    auto folder = config_dir_for(application_name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // A null store selects the desktop's Secret Service, so a caller that wants another one, such
    // as the in-memory store, has to pass it.
    if (!credentials) credentials = secret_service_credential_store();
    return client_config_in(application_name, std::move(*folder), std::move(credentials));
}

namespace {

// An internationalised host name in its ASCII form ("bücher.example" becomes
// "xn--bcher-kva.example"), in place inside the address; ASCII hosts stay as typed.
[[nodiscard]] std::expected<void, ClientError> host_to_ascii(std::string& address) {
    // Finds the host by position, since the address cannot be parsed before its host is ASCII. For
    // "bücher.example:8080" after the https prefix, with a path behind it, start is 8, the host
    // ends at the colon at 23 (ü takes two bytes) and end is 28.
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string::npos) return {};
    const auto start = scheme_end + 3;
    const auto end = std::min(address.find_first_of("/?#", start), address.size());
    // The search runs backwards from the end of the authority, so an "@" in the path does not
    // count. A hit before `start`, or none, means that there is no user part.
    auto host_start = address.rfind('@', end == 0 ? 0 : end - 1);
    host_start = (host_start == std::string::npos || host_start < start) ? start : host_start + 1;
    if (host_start < address.size() && address[host_start] == '[') return {};  // an IPv6 address
    auto host_end = address.rfind(':', end == 0 ? 0 : end - 1);
    // Without a port, the colon found is the one in the scheme, which lies before the host; then
    // the host runs to the end of the authority.
    if (host_end == std::string::npos || host_end < host_start) host_end = end;
    const std::string host = address.substr(host_start, host_end - host_start);
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return {};
    char* ascii = nullptr;
    // The input is normalised to NFC first, so composed and decomposed spellings of a name agree.
    // Nontransitional processing keeps letters such as ß distinct instead of turning them into
    // "ss".
    const int rc = idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return std::unexpected(ClientError::invalid_server_url(idn2_strerror(rc)));
    // replace() copies the characters, so the library's buffer can be freed right after it.
    address.replace(host_start, host_end - host_start, ascii);
    idn2_free(ascii);
    return {};
}

}  // namespace

// Accepts what a user types and returns the one text by which the server is known. An upper-case
// scheme and host, port 443 under https and a path of "/a/../" all vanish into the plain
// lower-case form without a trailing slash.
[[nodiscard]] std::expected<std::string, ClientError> parse_server_url(std::string_view text) {
    std::string address(base::trim_whitespace(text));
    if (address.empty()) return std::unexpected(ClientError::invalid_server_url("empty"));
    if (address.find("://") == std::string::npos) address = "https://" + address;
    // Must come before parse_uri(), which accepts ASCII only.
    if (auto ascii = host_to_ascii(address); !ascii) return std::unexpected(std::move(ascii.error()));
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return std::unexpected(ClientError::invalid_server_url(parsed.error().message()));
    const boost::urls::url_view url(*parsed);
    std::string scheme(url.scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return std::unexpected(ClientError::invalid_server_url(fmt::format("unsupported scheme {}", scheme)));
    if (url.host().empty()) return std::unexpected(ClientError::invalid_server_url("no host"));
    if (url.has_userinfo()) return std::unexpected(ClientError::invalid_server_url("credentials in the URL"));
    // The written-out form is canonical: host in lower case, no default port, no dot
    // segments, no query or fragment, so that equal servers give equal texts.
    std::string out = scheme + "://";
    for (char c : std::string_view(url.encoded_host_and_port().data(), url.encoded_host_and_port().size()))
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url.has_port()) {
        // A colon with nothing after it counts as a port, an empty one, and is removed like a
        // default port. The last colon is certain to be the port's own, even when the host is a
        // bracketed IPv6 address.
        const std::string_view port = url.port();
        if (port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
            out.erase(out.rfind(':'));
    }
    // The path keeps its letter case, unlike the scheme and host, because paths may be
    // case-sensitive.
    out += remove_dot_segments(url.encoded_path());
    while (out.size() > scheme.size() + 3 && out.back() == '/') out.pop_back();
    return out;
}

// Both sides of a move are brought into canonical form, so `server_url` must already be in the
// form parse_server_url() returns or it will not match. Entries that do not parse are skipped. The
// first usable match wins and is not followed further: with moves from A to B and B to C, A gives
// B.
std::string redirect_server_url(const ClientConfig& config, const std::string& server_url) {
    for (const auto& [from, to] : config.server_moves) {
        auto from_url = parse_server_url(from);
        if (!from_url || *from_url != server_url) continue;
        auto to_url = parse_server_url(to);
        if (!to_url) continue;
        base::logger("client_core::config")->info("the service moved: {} → {}", server_url, *to_url);
        return *to_url;
    }
    return server_url;
}

}  // namespace oru::client_core

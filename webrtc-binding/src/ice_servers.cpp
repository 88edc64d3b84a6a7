/*
 * Filters and limits lists of ICE servers. readable_ice_servers drops servers with an address
 * outside a strict grammar, or with TURN addresses but no full credentials, and rewrites the
 * addresses it keeps. bounded_ice_servers limits servers, addresses and text sizes, and records
 * the counts from which cut and cut_text tell what was lost. Both keep the order of the list. A
 * server over its own bounds passes through the first unread, and is counted and dropped by the
 * second.
 */
#include "oru/webrtc_binding/ice_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace oru::webrtc_binding {

std::size_t BoundedIceServers::urls() const {
    std::size_t n = 0;
    for (const auto& server : servers) n += server.urls.size();
    return n;
}

// The listed counts include everything that was dropped, so a loss shows as a shortfall: 3 servers
// with 5 addresses listed, and 3 with 4 kept, is a cut.
bool BoundedIceServers::cut() const { return servers.size() < listed || urls() < listed_urls; }

std::string BoundedIceServers::cut_text(std::string_view lister, std::string_view kind) const {
    return fmt::format("{} {} {} servers with {} addresses ({} over their own bounds); {} with {} are used", lister,
                       listed, kind, listed_urls, oversized, servers.size(), urls());
}

namespace {

bool within_its_bounds(const IceServer& server) {
    if (server.urls.size() > kMaxUrlsPerIceServer) return false;
    if (server.username.size() > kMaxIceServerTextBytes || server.password.size() > kMaxIceServerTextBytes)
        return false;
    return std::ranges::all_of(server.urls, [](const auto& url) { return url.size() <= kMaxIceServerTextBytes; });
}

// These helpers know ASCII only, whatever the locale, so a byte of a multi-byte character is
// neither digit nor letter.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

// Four decimal numbers 0 to 255 with no leading zero, between dots.
bool ipv4_address(std::string_view text) {
    int parts = 0;
    for (;;) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, is_digit)) return false;
        if (part.size() > 1 && part.front() == '0') return false;
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255 || ++parts > 4) return false;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// A DNS name: labels of letters, digits, '-' and '_' (none empty, none over 63 bytes,
// none starting or ending with '-'), 253 bytes at most, one final '.' allowed. A name
// whose last label is all digits would be an IPv4 address, and is read as one.
bool dns_name(std::string_view text) {
    // Just one dot is removed, so "a.." becomes "a." and fails on its empty last label.
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    std::string_view label;
    for (;;) {
        const auto dot = text.find('.');
        label = text.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::ranges::all_of(label, [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }))
            return false;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return !std::ranges::all_of(label, is_digit);
}

// What stands between an IPv6 address's brackets: the address, then optionally "%25"
// and a zone's name (letters, digits, '-', '.', '_', '~').
bool ipv6_literal(std::string_view text) {
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        // "%25" is the URL encoding of '%'. "fe80::1%25eth0" splits into the address "fe80::1" and
        // the zone "eth0"; a size of 3 means the zone's name is missing. The zone is cut off
        // because the parse below gets the address alone.
        const auto zone = text.substr(percent);
        if (!zone.starts_with("%25") || zone.size() == 3) return false;
        if (!std::ranges::all_of(zone.substr(3), [](char c) {
                return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
            }))
            return false;
        text = text.substr(0, percent);
    }
    // INET6_ADDRSTRLEN counts the terminating zero, hence >=. The copy that follows provides that
    // terminator, which inet_pton needs and a string_view doesn't promise.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    const std::string address(text);
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// 1 to 65535 in at most five digits.
bool port_number(std::string_view text) {
    // Five digits give at most 99999, which fits an int. Leading zeros are accepted: "00080" is
    // read as 80.
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_digit)) return false;
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value >= 1 && value <= 65535;
}

// Matches lower case only, so it is meant for addresses that readable_ice_url has already
// rewritten.
bool is_turn(std::string_view url) { return url.starts_with("turn:") || url.starts_with("turns:"); }

}  // namespace

// Returns the address with its scheme and query in lower case and the host as given, or none if it
// doesn't fit the grammar. "TURN:Host:3478?Transport=UDP" splits into "turn", "Host:3478" and
// "?transport=udp", and comes back as "turn:Host:3478?transport=udp".
std::optional<std::string> readable_ice_url(std::string_view url) {
    if (url.size() > kMaxIceServerTextBytes) return std::nullopt;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto scheme = lowered(url.substr(0, colon));
    if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") return std::nullopt;
    auto rest = url.substr(colon + 1);
    std::string transport;
    // The query is taken off first, so that what follows the host is the port alone. Only the TURN
    // schemes may have one.
    if (const auto query = rest.find('?'); query != std::string_view::npos) {
        transport = lowered(rest.substr(query + 1));
        if (!scheme.starts_with("turn") || (transport != "transport=udp" && transport != "transport=tcp"))
            return std::nullopt;
        transport.insert(0, "?");
        rest = rest.substr(0, query);
    }
    std::optional<std::string_view> port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || !ipv6_literal(rest.substr(1, close - 1))) return std::nullopt;
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // An IPv6 address without brackets fails here: "::1" has an empty host before its first
        // colon.
        const auto port_colon = rest.find(':');
        const auto host = rest.substr(0, port_colon);
        if (!ipv4_address(host) && !dns_name(host)) return std::nullopt;
        if (port_colon != std::string_view::npos) port = rest.substr(port_colon + 1);
    }
    // No port is fine, but a colon with nothing after it gives an empty port, which is refused.
    if (port && !port_number(*port)) return std::nullopt;
    return scheme + ":" + std::string(rest) + transport;
}

ReadableIceServers readable_ice_servers(std::vector<IceServer> servers) {
    ReadableIceServers out;
    out.servers.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto& server = servers[i];
        // A server over its bounds is kept as it is, so that bounded_ice_servers can still count
        // it as oversized.
        if (within_its_bounds(server)) {
            bool readable = !server.urls.empty();
            for (auto& url : server.urls) {
                auto read = readable_ice_url(url);
                // One unreadable address drops the whole server, so the addresses already
                // rewritten don't matter.
                if (!read) {
                    readable = false;
                    break;
                }
                url = std::move(*read);
            }
            if (readable && std::ranges::any_of(server.urls, is_turn) &&
                (server.username.empty() || server.password.empty()))
                readable = false;
            if (!readable) {
                // Positions count from 1 in the given list: if the second and fourth servers are
                // dropped, first_left_out is 2 and left_out ends at 2.
                if (out.left_out++ == 0) out.first_left_out = i + 1;
                continue;
            }
        }
        out.servers.push_back(std::move(server));
    }
    return out;
}

BoundedIceServers bounded_ice_servers(std::vector<IceServer> servers, std::size_t most_servers) {
    BoundedIceServers out;
    out.listed = servers.size();
    const auto most = std::min(most_servers, kMaxIceServerUrls);
    std::size_t urls = 0;
    for (auto& server : servers) {
        out.listed_urls += server.urls.size();
        if (!within_its_bounds(server)) {
            ++out.oversized;
            continue;
        }
        // Goes on instead of stopping, so the servers that no longer fit still enter listed_urls
        // and oversized.
        if (out.servers.size() >= most || urls >= kMaxIceServerUrls) continue;
        // The check above leaves room for at least one address. If the limit were 8, with 6
        // already kept, a server with 4 addresses would keep its first 2.
        if (server.urls.size() > kMaxIceServerUrls - urls) server.urls.resize(kMaxIceServerUrls - urls);
        urls += server.urls.size();
        out.servers.push_back(std::move(server));
    }
    return out;
}

}  // namespace oru::webrtc_binding

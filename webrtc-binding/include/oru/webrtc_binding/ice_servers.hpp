#pragma once

// The ICE servers a connection is given. The library gathers from each one and keeps
// every text for the connection's life, so a list that came from outside (a media
// server's answer, the service's voice grant) is cut to these bounds before it reaches
// the library: a list of thousands kept it busy for minutes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/webrtc_binding/records.hpp"

namespace oru::webrtc_binding {

// Servers, and their addresses in all, that one connection is given.
inline constexpr std::size_t kMaxIceServerUrls = 32;
// Addresses of one server (a STUN or TURN server lists a few: one per transport), and
// each of its texts (an address, the user name, the credential; short-lived TURN
// credentials are a few hundred bytes).
inline constexpr std::size_t kMaxUrlsPerIceServer = 16;
inline constexpr std::size_t kMaxIceServerTextBytes = 4096;

// What `bounded_ice_servers` kept of a list, and what the list held.
struct BoundedIceServers {
    std::vector<IceServer> servers;
    std::size_t listed = 0;       // servers in the list
    std::size_t listed_urls = 0;  // their addresses in all
    std::size_t oversized = 0;    // servers left out for a bound of their own
    std::size_t urls() const;
    // Whether anything of the list was left out.
    bool cut() const;
    // What was kept of what the list held, for one line: "<lister> 40 ICE servers with 80
    // addresses (0 over their own bounds); 16 with 32 are used". Counts only, never a text.
    std::string cut_text(std::string_view lister, std::string_view kind = "ICE") const;
};

// The servers of `servers` in their order, each within its own bounds (one over them
// is left out), up to `most_servers` servers and `kMaxIceServerUrls` addresses in all
// (the last one kept gives up what is beyond).
[[nodiscard]] BoundedIceServers bounded_ice_servers(std::vector<IceServer> servers,
                                                    std::size_t most_servers = kMaxIceServerUrls);

// An ICE server address as the library takes it, or none for an address of no known
// form: "stun:" or "stuns:" then a host and an optional port, or "turn:" or "turns:" then
// the same and an optional "?transport=udp" or "?transport=tcp". The host is a DNS name
// (letters, digits, '-' and '_' in labels of up to 63 bytes, no label empty or starting
// or ending with '-', one final '.' allowed), a dotted IPv4 address, or an IPv6 address in
// brackets, with a zone as "%25" and its name; the port is 1 to 65535. The scheme and the
// transport are read in any case and handed on in lower case: the library refuses a whole
// configuration for one address in another.
[[nodiscard]] std::optional<std::string> readable_ice_url(std::string_view url);

// What `readable_ice_servers` kept of a list.
struct ReadableIceServers {
    std::vector<IceServer> servers;
    std::size_t left_out = 0;        // servers the library could not take
    std::size_t first_left_out = 0;  // the place of the first of them in the list, from 1
};

// The servers of `servers` in their order, each address in the form the library takes.
// The library refuses a whole configuration for one server it cannot take, so such a
// server is left out and costs only itself: one with no address, one with an address of
// no known form, and one with a TURN address but no user name or no password. A server
// over its own bounds is kept as it was, for `bounded_ice_servers` to count: its
// addresses are not read.
[[nodiscard]] ReadableIceServers readable_ice_servers(std::vector<IceServer> servers);

}  // namespace oru::webrtc_binding

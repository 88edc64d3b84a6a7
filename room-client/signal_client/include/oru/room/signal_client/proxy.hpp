#pragma once

// The pieces of the built-in transport's proxy path that need no socket: which
// environment variable names the proxy, the tunnel it asks for, the CONNECT request
// and the reading of the proxy's answer.

#include "oru/net/tls.hpp"
#include "oru/room/signal_client/net.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct x509_store_st;

namespace oru::room::signal_client {

using net::EnvLookup;
using net::process_env;

// The proxy URL text for a websocket scheme: HTTPS_PROXY then https_proxy for "wss",
// HTTP_PROXY then http_proxy otherwise. Nothing when the chosen value is unset or
// empty (an empty upper-case value is used as found: it means no proxy).
std::optional<std::string> proxy_for_scheme(std::string_view scheme, const EnvLookup& env = process_env);

// Where and how to reach the proxy for one target.
struct ProxyPlan {
    std::string proxy_host;
    std::uint16_t proxy_port = 80;
    std::string tunnel_target;                 // "host:443"
    std::optional<std::string> authorization;  // "Basic ..." when the URL has a password
    std::string url_for_log;                   // the proxy URL without credentials, query, fragment
};

// Plans the tunnel to `target_host`:`target_port` (the port already defaulted by the
// caller, 0 when the scheme has none) through the proxy URL text.
[[nodiscard]] std::expected<ProxyPlan, TransportError> plan_proxy(std::string_view proxy_url,
                                                                  std::string_view target_host,
                                                                  std::uint16_t target_port);

// "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n[Proxy-Authorization: ...\r\n]\r\n"
std::string proxy_connect_request(const ProxyPlan& plan);

// Whether the collected reply holds its whole header (CR LF CR LF anywhere).
bool proxy_reply_complete(std::string_view reply);
// The tunnel's verdict on a complete reply: success when its first line contains
// "200", else `Connection` "Proxy connection failed: <first line>".
[[nodiscard]] std::expected<void, TransportError> proxy_reply_verdict(std::string_view reply);

// Standard base64 with "=" padding.
std::string base64_standard(std::string_view bytes);

// The operating system's root certificates (the bundle SSL_CERT_FILE names, else the
// TLS library's default bundle) added to `store`: how many were found, added and
// skipped as unreadable, and what could not be read. Connection with "Could not load
// any native root certificates: {}" when none was found.
using net::RootCertificateLoad;
[[nodiscard]] std::expected<RootCertificateLoad, TransportError> load_native_root_certificates(
    x509_store_st* store, const EnvLookup& env = process_env);
using net::debug_list;

}  // namespace oru::room::signal_client

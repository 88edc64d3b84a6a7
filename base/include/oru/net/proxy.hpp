#pragma once

// The HTTP CONNECT proxy path's pieces that need no socket: which environment variable
// names the proxy, the tunnel it asks for, the CONNECT request and the reading of the
// proxy's answer. Failures are texts; callers wrap them in their own error types.

#include "oru/net/tls.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace oru::net {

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
[[nodiscard]] std::expected<ProxyPlan, std::string> plan_proxy(std::string_view proxy_url, std::string_view target_host,
                                                               std::uint16_t target_port);

// "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n[Proxy-Authorization: ...\r\n]\r\n"
std::string proxy_connect_request(const ProxyPlan& plan);

// Whether the collected reply holds its whole header (CR LF CR LF anywhere).
bool proxy_reply_complete(std::string_view reply);
// The tunnel's verdict on a complete reply: success when its first line contains
// "200", else "Proxy connection failed: <first line>".
[[nodiscard]] std::expected<void, std::string> proxy_reply_verdict(std::string_view reply);

// Standard base64 with "=" padding.
std::string base64_standard(std::string_view bytes);

}  // namespace oru::net

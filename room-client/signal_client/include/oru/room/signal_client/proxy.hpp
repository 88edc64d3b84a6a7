#pragma once

// The built-in transport's proxy path and root certificates, in its own error type.

#include "oru/net/proxy.hpp"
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

using net::base64_standard;
using net::proxy_connect_request;
using net::proxy_for_scheme;
using net::proxy_reply_complete;
using net::ProxyPlan;

// The shared proxy pieces (oru/net/proxy.hpp), their failures as `Connection` errors.
[[nodiscard]] std::expected<ProxyPlan, TransportError> plan_proxy(std::string_view proxy_url,
                                                                  std::string_view target_host,
                                                                  std::uint16_t target_port);
[[nodiscard]] std::expected<void, TransportError> proxy_reply_verdict(std::string_view reply);

// The operating system's root certificates (the bundle SSL_CERT_FILE names, else the
// TLS library's default bundle) added to `store`: how many were found, added and
// skipped as unreadable, and what could not be read. Connection with "Could not load
// any native root certificates: {}" when none was found.
using net::RootCertificateLoad;
[[nodiscard]] std::expected<RootCertificateLoad, TransportError> load_native_root_certificates(
    x509_store_st* store, const EnvLookup& env = process_env);
using net::debug_list;

}  // namespace oru::room::signal_client

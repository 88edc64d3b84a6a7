#pragma once

// The TLS client settings every connection of the client uses: the operating
// system's root certificates (loaded once for the process) or only the roots a
// configuration names, peer verification and the host name checked and sent.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ssl_st;
struct x509_store_st;

namespace boost::asio::ssl {
class context;
}

namespace oru::net {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (values that are not valid UTF-8 read as unset).
std::optional<std::string> process_env(const char* name);

// The operating system's root certificates (the bundle SSL_CERT_FILE names, else the
// TLS library's default bundle) added to `store`: how many were found, added and
// skipped as unreadable, and what could not be read. Fails with "Could not load any
// native root certificates: {}" when none was found.
struct RootCertificateLoad {
    std::size_t loaded = 0, added = 0, ignored = 0;
    std::vector<std::string> errors;
};
[[nodiscard]] std::expected<RootCertificateLoad, std::string> load_native_root_certificates(
    x509_store_st* store, const EnvLookup& env = process_env);

// ["a", "b"]
std::string debug_list(const std::vector<std::string>& texts);

// The process's one client context trusting the system's roots, made at the first
// connection that finds them (one that finds none fails, and the next one looks
// again). The load is logged once, under `net::native::proxy`.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> system_tls_context();

// A client context trusting exactly the DER certificates of `roots` that parse;
// `accepted` is how many did.
struct ConfiguredRoots {
    std::shared_ptr<boost::asio::ssl::context> context;
    std::size_t accepted = 0;
};
[[nodiscard]] std::expected<ConfiguredRoots, std::string> tls_context_with_roots(const std::vector<std::string>& roots);

// Readies one connection's TLS session for `host`: the name sent (SNI), the peer's
// chain verified and its certificate checked against the host name (or address).
// False when the name cannot be sent.
[[nodiscard]] bool prepare_client_session(ssl_st* session, const std::string& host);

}  // namespace oru::net

/*
 * Builds client TLS contexts and readies single sessions for their handshake. Both context
 * builders start from the same base, which demands a verified peer, and differ in their trust: one
 * loads the system's certificate bundle, the other takes DER certificates from its caller. The
 * system context is made once and shared under a mutex, while the other is new on each call. A
 * session made from either still needs its host name set before the handshake, because the
 * contexts know nothing of the host.
 */
#include "oru/net/tls.hpp"

#include "oru/base/log.hpp"
#include "oru/base/utf8.hpp"
#include "proxy_log.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

namespace oru::net {

namespace ssl = boost::asio::ssl;

namespace {

using detail::proxy_log;

// TLS 1.0 and later with the library's defaults; the protocols broken beyond repair
// are refused whatever the library's build allows.
[[nodiscard]] std::shared_ptr<ssl::context> client_context() {
    // Creating the context can throw, which is why both callers wrap this call and turn the
    // exception into an error string.
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    // A value that is not valid UTF-8 is reported as if the variable were unset.
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string debug_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& text : texts) {
        // Every entry adds at least its two quotes, so a size above 1 means an entry came before,
        // even an empty one. An empty list gives "[]".
        if (out.size() > 1) out += ", ";
        out += '"';
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

[[nodiscard]] std::expected<RootCertificateLoad, std::string> load_native_root_certificates(x509_store_st* store,
                                                                                            const EnvLookup& env) {
    RootCertificateLoad load;
    std::string path = env("SSL_CERT_FILE").value_or(X509_get_default_cert_file());
    std::string bundle;
    if (std::ifstream in(path, std::ios::binary); in)
        bundle.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    else
        load.errors.push_back(fmt::format("could not open {}: {}", path, std::strerror(errno)));
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (std::size_t at = bundle.find(begin); at != std::string::npos; at = bundle.find(begin, at)) {
        auto stop = bundle.find(end, at);
        // A last block without its end marker stops the scan and is not counted.
        if (stop == std::string::npos) break;
        stop += end.size();
        // Counts the blocks found, whether or not they parse, so loaded is always added plus
        // ignored.
        ++load.loaded;
        const std::string_view block(bundle.data() + at, stop - at);
        // Moving on before the parse lets a bad block be skipped instead of being found again
        // forever.
        at = stop;
        // The BIO reads straight from bundle without copying, so bundle must stay unchanged while
        // it lives.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                      &BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
        // The store takes its own reference, so cert still releases ours.
        if (cert && X509_STORE_add_cert(store, cert.get()) == 1)
            ++load.added;
        else
            ++load.ignored;
        // OpenSSL keeps its errors in a per-thread queue; one left here could be taken for the
        // failure of a later TLS call.
        ERR_clear_error();
    }
    // Also reached when the file opened but held no complete block; the error list is then "[]".
    if (load.loaded == 0)
        return std::unexpected(fmt::format("Could not load any native root certificates: {}", debug_list(load.errors)));
    return load;
}

[[nodiscard]] std::expected<std::shared_ptr<ssl::context>, std::string> system_tls_context() {
    static std::mutex mutex;
    static std::shared_ptr<ssl::context> made;
    // Held through the whole load, so callers that arrive together wait for one context instead of
    // each building their own.
    std::lock_guard lock(mutex);
    if (made) return made;
    std::shared_ptr<ssl::context> ctx;
    try {
        ctx = client_context();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // The store belongs to the context and must not be freed here.
    auto loaded = load_native_root_certificates(SSL_CTX_get_cert_store(ctx->native_handle()));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!loaded->errors.empty())
        proxy_log()->warn("Native root CA certificate loading errors: {}", debug_list(loaded->errors));
    proxy_log()->debug("Added {}/{} native root certificates ({} ignored)", loaded->added, loaded->loaded,
                       loaded->ignored);
    // Set only after success, so a failed load is tried again on the next call.
    made = std::move(ctx);
    return made;
}

[[nodiscard]] std::expected<ConfiguredRoots, std::string> tls_context_with_roots(
    const std::vector<std::string>& roots) {
    ConfiguredRoots out;
    try {
        out.context = client_context();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    X509_STORE* store = SSL_CTX_get_cert_store(out.context->native_handle());
    for (const auto& der : roots) {
        // d2i_X509 advances the pointer it is given, hence a fresh local for each certificate.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                         &X509_free);
        // An entry that does not parse or is not added is skipped without an error; the caller can
        // compare accepted with the number of roots passed.
        if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++out.accepted;
        ERR_clear_error();
    }
    return out;
}

[[nodiscard]] bool prepare_client_session(ssl_st* session, const std::string& host) {
    // This only tells the server which name is wanted. Checking the certificate against the host
    // is set up separately below.
    if (!SSL_set_tlsext_host_name(session, host.c_str())) return false;
    X509_VERIFY_PARAM* param = SSL_get0_param(session);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(host, ec);
    // An address is matched against the certificate's IP entries, a name against its
    // DNS names.
    const int set = ec ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                       : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    if (set != 1) return false;
    SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
    return true;
}

}  // namespace oru::net

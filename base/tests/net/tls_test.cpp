#include "oru/net/tls.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace oru::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
    Cert cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (san) {
        add_extension(cert.get(), signer, NID_subject_alt_name, san);
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string der_of(X509* cert) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return der;
}

std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// A root, and a server certificate it signed for "localhost" and 127.0.0.1; a second
// root that signed nothing.
struct Pki {
    Key root_key = new_key();
    Cert root = make_cert(root_key.get(), "test root", nullptr, nullptr, nullptr);
    Key other_key = new_key();
    Cert other = make_cert(other_key.get(), "other root", nullptr, nullptr, nullptr);
    Key leaf_key = new_key();
    Cert leaf = make_cert(leaf_key.get(), "localhost", root.get(), root_key.get(), "DNS:localhost,IP:127.0.0.1");
};

// Whether a client on `client` settings, asking for `host`, completes a handshake
// with a loopback server presenting the PKI's server certificate.
bool handshake_succeeds(const Pki& pki, ssl::context& client, const std::string& host) {
    asio::io_context io;
    ssl::context server_ctx(ssl::context::tls_server);
    SSL_CTX_use_certificate(server_ctx.native_handle(), pki.leaf.get());
    SSL_CTX_use_PrivateKey(server_ctx.native_handle(), pki.leaf_key.get());
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread server([&] {
        ssl::stream<tcp::socket> peer(io, server_ctx);
        boost::system::error_code ec;
        acceptor.accept(peer.next_layer(), ec);
        if (!ec) peer.handshake(ssl::stream_base::server, ec);
    });
    ssl::stream<tcp::socket> stream(io, client);
    boost::system::error_code ec;
    stream.next_layer().connect(acceptor.local_endpoint(), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(prepare_client_session(stream.native_handle(), host));
    stream.handshake(ssl::stream_base::client, ec);
    stream.next_layer().close();
    server.join();
    return !ec;
}

TEST(ConfiguredRoots, OnlyTheRootsThatParseAreTrustedAndTheHostIsChecked) {
    Pki pki;
    auto made = tls_context_with_roots({der_of(pki.root.get()), "not a certificate", der_of(pki.other.get())});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->accepted, 2u);

    struct Case {
        const char* host;
        bool trusted;
    };
    for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"other.example", false},
                          Case{"127.0.0.2", false}, Case{"localhost.example", false}}) {
        EXPECT_EQ(handshake_succeeds(pki, *made->context, c.host), c.trusted) << c.host;
    }

    // A chain that ends at a root the configuration does not name is refused, whatever
    // else the machine trusts.
    auto other_only = tls_context_with_roots({der_of(pki.other.get())});
    ASSERT_TRUE(other_only);
    EXPECT_FALSE(handshake_succeeds(pki, *other_only->context, "localhost"));
}

TEST(SystemRoots, TheBundleTheEnvironmentNamesIsLoadedOnceForTheProcess) {
    Pki pki;
    auto dir = std::filesystem::temp_directory_path() / ("oru-net-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto bundle = dir / "bundle.pem";
    std::ofstream(bundle) << pem_of(pki.root.get());
    ASSERT_EQ(::setenv("SSL_CERT_FILE", bundle.c_str(), 1), 0);
    auto first = system_tls_context();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(handshake_succeeds(pki, **first, "localhost"));
    EXPECT_FALSE(handshake_succeeds(pki, **first, "other.example"));

    // Made once: a later connection gets the same settings without reading the bundle.
    std::filesystem::remove_all(dir);
    auto second = system_tls_context();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->get(), second->get());
}

}  // namespace
}  // namespace oru::net

/*
 * Judges client TLS contexts by running real handshakes against a loopback server that presents
 * the Pki leaf. Both tests go through handshake_succeeds, which prepares the client session for a
 * host and reports whether the client's side completed. One test builds its contexts from DER
 * roots passed in, the other from a PEM bundle named by an environment variable.
 */
#include "oru/net/tls.hpp"

#include "pki.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace oru::net {
namespace {

using namespace test_pki;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Whether a client on `client` settings, asking for `host`, completes a handshake
// with a loopback server presenting the PKI's server certificate.
bool handshake_succeeds(const Pki& pki, ssl::context& client, const std::string& host) {
    asio::io_context io;
    ssl::context server_ctx(ssl::context::tls_server);
    SSL_CTX_use_certificate(server_ctx.native_handle(), pki.leaf.get());
    SSL_CTX_use_PrivateKey(server_ctx.native_handle(), pki.leaf_key.get());
    // Already listening before the thread starts, so the client's connect can queue even if accept
    // has not run yet.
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
    // EXPECT rather than ASSERT from here on: leaving early would destroy a thread that was not
    // joined, which terminates the process.
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(prepare_client_session(stream.native_handle(), host));
    stream.handshake(ssl::stream_base::client, ec);
    // Closing first lets a server still waiting in its handshake fail and finish, so join returns.
    // This overload leaves `ec`, the handshake's result, untouched.
    stream.next_layer().close();
    server.join();
    return !ec;
}

TEST(ConfiguredRoots, OnlyTheRootsThatParseAreTrustedAndTheHostIsChecked) {
    Pki pki;
    // The middle entry is no DER; a count of 2 shows it is skipped without failing the whole call.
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
    // The temporary stream closes at the end of this statement, so the bundle is complete on disk
    // before it is read.
    std::ofstream(bundle) << pem_of(pki.root.get());
    // Must come before the process's first system_tls_context call, since later calls return the
    // context already made.
    ASSERT_EQ(::setenv("SSL_CERT_FILE", bundle.c_str(), 1), 0);
    auto first = system_tls_context();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(handshake_succeeds(pki, **first, "localhost"));
    EXPECT_FALSE(handshake_succeeds(pki, **first, "other.example"));

    // Made once: a later connection gets the same settings without reading the bundle.
    std::filesystem::remove_all(dir);
    auto second = system_tls_context();
    ASSERT_TRUE(second) << second.error();
    // Same pointer, so the context is shared rather than rebuilt with equal contents.
    EXPECT_EQ(first->get(), second->get());
}

}  // namespace
}  // namespace oru::net

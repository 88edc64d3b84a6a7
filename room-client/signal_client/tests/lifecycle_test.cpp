#include "oru/room/signal_client/lifecycle.hpp"
#include "oru/room/signal_client/proxy.hpp"

#include "fake_transport.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace oru::room::signal_client {
namespace {

using S = SignalLifecycleState::Kind;
using I = SignalLifecycleInput::Kind;

SignalStream make_stream(boost::asio::io_context& io) {
    return signal_stream_spawn(io.get_executor(), std::make_shared<testing::FakeConnection>()).first;
}

TEST(SignalLifecycle, TransitionTable) {
    boost::asio::io_context io;
    struct Case {
        S from;
        bool holds;
        I input;
        std::optional<S> to;  // none: refused
        bool hands_back;
    };
    const Case cases[] = {
        {S::Connecting, false, I::ConnectComplete, S::Connected, false},
        {S::Connecting, false, I::ConnectFailed, S::Closed, false},
        {S::Connecting, false, I::Close, std::nullopt, false},
        {S::Connected, true, I::Reconnect, S::Reconnecting, true},
        {S::Connected, true, I::TransportFailed, S::Offline, true},
        {S::Connected, true, I::Close, S::Disconnecting, true},
        {S::Connected, true, I::Reconnected, std::nullopt, false},
        {S::Reconnecting, false, I::ReconnectComplete, S::Reconnecting, false},
        {S::Reconnecting, true, I::ReconnectComplete, std::nullopt, false},
        {S::Reconnecting, false, I::Reconnected, std::nullopt, false},
        {S::Reconnecting, true, I::Reconnected, S::Connected, false},
        {S::Reconnecting, true, I::ReconnectFailed, S::Offline, true},
        {S::Reconnecting, false, I::TransportFailed, std::nullopt, false},
        {S::Reconnecting, true, I::TransportFailed, S::Offline, true},
        {S::Reconnecting, true, I::Close, S::Disconnecting, true},
        {S::Reconnecting, false, I::Close, S::Disconnecting, false},
        {S::Offline, false, I::TransportFailed, std::nullopt, false},
        {S::Offline, false, I::Reconnected, std::nullopt, false},
        {S::Offline, false, I::Reconnect, S::Reconnecting, false},
        {S::Offline, false, I::Close, S::Disconnecting, false},
        {S::Disconnecting, false, I::Close, std::nullopt, false},
        {S::Disconnecting, false, I::CloseComplete, S::Closed, false},
        {S::Closed, false, I::Close, std::nullopt, false},
        {S::Closed, false, I::Reconnect, S::Reconnecting, false},
        {S::Closed, false, I::CloseComplete, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SignalLifecycleState state{c.from, std::nullopt};
        if (c.holds) state.stream = make_stream(io);
        SignalLifecycleInput input{c.input, std::nullopt};
        if (c.input == I::ConnectComplete || c.input == I::ReconnectComplete) input.stream = make_stream(io);
        auto before = state.debug();
        auto outcome = signal_lifecycle_step(state, std::move(input));
        SCOPED_TRACE(before + " + " + std::to_string(static_cast<int>(c.input)));
        if (!c.to) {
            ASSERT_FALSE(accepted(outcome));
            EXPECT_EQ(state.debug(), before);
            // A refused input comes back whole, its stream included.
            const auto& back = std::get<LifecycleRefused>(outcome).input;
            EXPECT_EQ(back.kind, c.input);
            EXPECT_EQ(back.stream.has_value(), c.input == I::ConnectComplete || c.input == I::ReconnectComplete);
            continue;
        }
        ASSERT_TRUE(accepted(outcome));
        EXPECT_EQ(state.kind, *c.to);
        EXPECT_EQ(handed_back(outcome).has_value(), c.hands_back);
    }
}

TEST(SignalLifecycle, TextForms) {
    boost::asio::io_context io;
    SignalLifecycleState state{S::Reconnecting, std::nullopt};
    EXPECT_EQ(state.debug(), "Reconnecting(None)");
    state.stream = make_stream(io);
    EXPECT_EQ(state.debug(), "Reconnecting(Some(SignalStream))");
    state.kind = S::Connected;
    EXPECT_EQ(state.debug(), "Connected(SignalStream)");
    EXPECT_EQ((SignalLifecycleInput{I::Close, std::nullopt}.debug()), "Close");
}

TEST(TransportErrors, TextsAndConversion) {
    namespace te = transport_error;
    const struct {
        TransportError error;
        const char* text;
        const char* debug;
        const char* signal_text;
    } cases[] = {
        {{te::Timeout{}}, "transport timed out", "Timeout", "transport timed out"},
        {{te::Connection{"refused"}},
         "transport connection error: refused",
         "Connection(\"refused\")",
         "transport connection error: refused"},
        {{te::Http{401}},
         "transport http error: status 401",
         "Http { status: 401 }",
         "handshake error: 401 Unauthorized"},
        {{te::Http{404}}, "transport http error: status 404", "Http { status: 404 }", "handshake error: 404 Not Found"},
        {{te::Http{0}}, "transport http error: status 0", "Http { status: 0 }", "handshake error: 502 Bad Gateway"},
        {{te::Http{1000}},
         "transport http error: status 1000",
         "Http { status: 1000 }",
         "handshake error: 502 Bad Gateway"},
        {{te::Http{299}},
         "transport http error: status 299",
         "Http { status: 299 }",
         "handshake error: 299 <unknown status code>"},
        {{te::Closed{}}, "transport closed", "Closed", "transport closed"},
        {{te::Other{"x"}}, "transport error: x", "Other(\"x\")", "transport connection error: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(signal_error_from_transport(c.error).text(), c.signal_text);
    }
}

TEST(TransportRegistry, EmptySlotsShareTheBuiltInTransport) {
    auto connector = lookup_websocket_connector();
    auto http = lookup_http_client();
    EXPECT_EQ(dynamic_cast<void*>(connector.get()), dynamic_cast<void*>(http.get()));
    EXPECT_EQ(lookup_websocket_connector(), connector);
}

// A test's connector must not outlive it: only the one registered empties the slot,
// and once it is empty the built-in transport serves again and another may register.
TEST(TransportRegistry, OnlyTheRegisteredConnectorEmptiesItsSlot) {
    const auto built_in = lookup_websocket_connector();
    const auto first = std::make_shared<testing::StallingConnector>();
    const auto second = std::make_shared<testing::StallingConnector>();
    ASSERT_TRUE(register_websocket_connector(first));
    EXPECT_FALSE(register_websocket_connector(second));
    EXPECT_FALSE(unregister_websocket_connector(second));
    EXPECT_FALSE(unregister_websocket_connector(nullptr));
    EXPECT_EQ(lookup_websocket_connector(), first);
    EXPECT_TRUE(unregister_websocket_connector(first));
    EXPECT_EQ(lookup_websocket_connector(), built_in);
    {
        const testing::ScopedConnector scoped(second);
        EXPECT_TRUE(scoped.registered());
        EXPECT_EQ(lookup_websocket_connector(), second);
    }
    EXPECT_EQ(lookup_websocket_connector(), built_in);
    EXPECT_FALSE(unregister_websocket_connector(first));
}

TEST(ProxyPieces, ChoiceOfVariable) {
    std::map<std::string, std::string> env;
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    env = {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}, {"HTTP_PROXY", "http://plain:1"}};
    EXPECT_EQ(proxy_for_scheme("wss", lookup), "http://up:1");
    EXPECT_EQ(proxy_for_scheme("ws", lookup), "http://plain:1");
    env = {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}};
    EXPECT_EQ(proxy_for_scheme("wss", lookup), std::nullopt);  // empty upper case: no proxy
    env = {{"https_proxy", "http://low:1"}, {"http_proxy", "http://p:2"}};
    EXPECT_EQ(proxy_for_scheme("wss", lookup), "http://low:1");
    EXPECT_EQ(proxy_for_scheme("ws", lookup), "http://p:2");
}

TEST(ProxyPieces, PlanAndRequest) {
    auto plan = plan_proxy("http://user:pa%20ss@proxy.test:3128/x?q#f", "media.test", 443);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->proxy_host, "proxy.test");
    EXPECT_EQ(plan->proxy_port, 3128);
    EXPECT_EQ(plan->url_for_log, "http://proxy.test:3128/x");
    EXPECT_EQ(proxy_connect_request(*plan),
              "CONNECT media.test:443 HTTP/1.1\r\nHost: media.test:443\r\n"
              "Proxy-Authorization: Basic " +
                  base64_standard("user:pa%20ss") + "\r\n\r\n");
    auto no_password = plan_proxy("http://user@proxy.test", "h", 80);
    ASSERT_TRUE(no_password);
    EXPECT_EQ(no_password->proxy_port, 80);
    EXPECT_EQ(proxy_connect_request(*no_password), "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\n\r\n");
    EXPECT_EQ(plan_proxy("proxy.test:3128", "h", 80).error().text().rfind("transport connection error: ", 0), 0u);
    EXPECT_EQ(plan_proxy("http://p", "", 80).error().text(), "transport connection error: Target URL has no host");
    EXPECT_EQ(base64_standard("user:pass"), "dXNlcjpwYXNz");
    EXPECT_EQ(base64_standard("ab"), "YWI=");
}

TEST(ProxyPieces, Replies) {
    EXPECT_FALSE(proxy_reply_complete("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(proxy_reply_complete("HTTP/1.1 200 OK\r\n\r\nextra"));
    EXPECT_TRUE(proxy_reply_verdict("HTTP/1.1 200 Connection established\r\n\r\n"));
    EXPECT_EQ(proxy_reply_verdict("HTTP/1.1 407 Proxy Authentication Required\r\nX: 200\r\n\r\n").error().text(),
              "transport connection error: Proxy connection failed: HTTP/1.1 407 Proxy Authentication Required");
}

// A self-signed root, and a block that only looks like a certificate.
constexpr const char* test_root =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhjCCAS2gAwIBAgIUf9xqKSWAZ9TajRmsRidAFO+I1V8wCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNb3J1IHRlc3Qgcm9vdDAgFw0yNjEyMTkxMTA0MjNaGA8yMTI2\n"
    "MTEyNTExMDQyM1owGDEWMBQGA1UEAwwNb3J1IHRlc3Qgcm9vdDBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABL51tT8wrtPyPmnR2H7aARJD96twMSsc59bh4siXUqhH\n"
    "XHkl2Njq/sN94gJ1MN3+F9ymEirOUaTP3odd7bnqlG2jUzBRMB0GA1UdDgQWBBRE\n"
    "yZe0SWYMb0I2UqhldOIDikkDxDAfBgNVHSMEGDAWgBREyZe0SWYMb0I2UqhldOID\n"
    "ikkDxDAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIGkXCRj3oFPe\n"
    "2g0aBd6VZhuMAjlythmw0YWl8pWvIik3AiBsHTlAPE1qWSO6GO3tnfYqKIKyjQEP\n"
    "21WlIPfQqFhGLg==\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* broken_block =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

TEST(RootCertificates, ReadableOnesAreAddedAndTheRestCounted) {
    auto dir = std::filesystem::temp_directory_path() / ("oru-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto bundle = dir / "bundle.pem";
    std::ofstream(bundle) << "# roots\n" << test_root << broken_block << test_root;
    auto env = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "SSL_CERT_FILE") return bundle.string();
        return std::nullopt;
    };
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    auto load = load_native_root_certificates(store.get(), env);
    ASSERT_TRUE(load) << load.error().text();
    EXPECT_EQ(load->loaded, 3u);
    EXPECT_EQ(load->added, 2u);
    EXPECT_EQ(load->ignored, 1u);
    EXPECT_TRUE(load->errors.empty());
    EXPECT_EQ(X509_STORE_get0_objects(store.get()) ? sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) : 0, 1);

    // Nothing to be had: the failure names what could not be read.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> empty(X509_STORE_new(), &X509_STORE_free);
    std::filesystem::remove(bundle);
    auto none = load_native_root_certificates(empty.get(), env);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "transport connection error: Could not load any native root certificates: "
              "[\"could not open " +
                  bundle.string() + ": No such file or directory\"]");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace oru::room::signal_client

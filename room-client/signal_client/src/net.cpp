/*
 * Puts transport errors into words, keeps the process-wide choice of WebSocket connector and HTTP
 * client, and passes proxy questions to the shared proxy code. A lookup gives the registered
 * implementation or, if there is none, the native one. One mutex guards both registrations, and
 * results are shared pointers, so an implementation already looked up stays alive after it is
 * unregistered.
 */
#include "oru/room/signal_client/net.hpp"
#include "oru/room/signal_client/proxy.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace oru::room::signal_client {

namespace te = transport_error;

namespace {

// Joins the lambdas into one callable, from which std::visit picks by the type of the error. There
// is no catch-all among them, so a new kind of error does not compile until both texts handle it.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

std::string TransportError::text() const {
    return std::visit(Overload{
                          [](const te::Timeout&) { return std::string("transport timed out"); },
                          [](const te::Connection& e) { return fmt::format("transport connection error: {}", e.text); },
                          [](const te::Http& e) { return fmt::format("transport http error: status {}", e.status); },
                          [](const te::Closed&) { return std::string("transport closed"); },
                          [](const te::Other& e) { return fmt::format("transport error: {}", e.text); },
                      },
                      value);
}

// The {:?} format quotes and escapes the text, so line breaks in an error stay on one line; text()
// gives it as it is.
std::string TransportError::debug() const {
    return std::visit(Overload{
                          [](const te::Timeout&) { return std::string("Timeout"); },
                          [](const te::Connection& e) { return fmt::format("Connection({:?})", e.text); },
                          [](const te::Http& e) { return fmt::format("Http {{ status: {} }}", e.status); },
                          [](const te::Closed&) { return std::string("Closed"); },
                          [](const te::Other& e) { return fmt::format("Other({:?})", e.text); },
                      },
                      value);
}

// ---- Registry ----------------------------------------------------------------------

namespace {

// Has no data of its own, so one object can serve both interfaces and any number of callers.
class NativeTransport final : public WebSocketConnector, public HttpClient {
public:
    boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> connect(
        std::string url, HeaderList headers, std::uint64_t timeout_ms) override {
        // Not a coroutine itself: it hands on the awaitable of the native function, which receives
        // the arguments by move.
        return native_connect_websocket(std::move(url), std::move(headers), timeout_ms);
    }
    boost::asio::awaitable<std::expected<HttpResponse, TransportError>> request(HttpMethod method, std::string url,
                                                                                HeaderList headers,
                                                                                std::optional<Bytes> body) override {
        return native_http_request(method, std::move(url), std::move(headers), std::move(body));
    }
};

// The two slots are independent: either can be registered while the other falls back to the native
// transport.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<WebSocketConnector> connector;
    std::shared_ptr<HttpClient> http;
};

Registry& registry() {
    // Built on first use, which C++ makes thread-safe, so a registration made while other static
    // objects are being set up finds it ready.
    static Registry r;
    return r;
}

std::shared_ptr<NativeTransport> native_transport() {
    static const std::shared_ptr<NativeTransport> transport = std::make_shared<NativeTransport>();
    return transport;
}

}  // namespace

std::shared_ptr<WebSocketConnector> lookup_websocket_connector() {
    {
        // The pointer is copied under the lock, so an unregister on another thread cannot release
        // the object between the test and the return.
        std::lock_guard lock(registry().mutex);
        if (registry().connector) return registry().connector;
    }
    return native_transport();
}

std::shared_ptr<HttpClient> lookup_http_client() {
    {
        std::lock_guard lock(registry().mutex);
        if (registry().http) return registry().http;
    }
    return native_transport();
}

bool register_websocket_connector(std::shared_ptr<WebSocketConnector> connector) {
    std::lock_guard lock(registry().mutex);
    // The first registration stays until it is removed: a second one returns false and does not
    // replace it, even with the same object.
    if (registry().connector || !connector) return false;
    registry().connector = std::move(connector);
    return true;
}

bool unregister_websocket_connector(const std::shared_ptr<WebSocketConnector>& connector) {
    std::lock_guard lock(registry().mutex);
    // Only the very object that is registered can be removed. Without the null test, a null
    // argument would equal an empty slot and be reported as removed.
    if (!connector || registry().connector != connector) return false;
    registry().connector.reset();
    return true;
}

bool register_http_client(std::shared_ptr<HttpClient> client) {
    std::lock_guard lock(registry().mutex);
    // The same rule as for the connector: an occupied slot or a null client gives false and
    // changes nothing.
    if (registry().http || !client) return false;
    registry().http = std::move(client);
    return true;
}

bool unregister_http_client(const std::shared_ptr<HttpClient>& client) {
    std::lock_guard lock(registry().mutex);
    // Compares the pointers, not what the clients do, so one caller cannot remove a client that
    // another has registered.
    if (!client || registry().http != client) return false;
    registry().http.reset();
    return true;
}

// The client is held by reference while the request runs, so the caller has to keep the shared
// pointer from the lookup until the await is over.
boost::asio::awaitable<std::expected<HttpResponse, TransportError>> http_get(HttpClient& client, std::string url,
                                                                             HeaderList headers) {
    co_return co_await client.request(HttpMethod::Get, std::move(url), std::move(headers), std::nullopt);
}

// ---- Proxy pieces: the shared ones, failures as this transport's connection errors ---

[[nodiscard]] std::expected<ProxyPlan, TransportError> plan_proxy(std::string_view proxy_url,
                                                                  std::string_view target_host,
                                                                  std::uint16_t target_port) {
    // The net:: is needed: without it the name would mean this very function. Only the error
    // changes, from a bare text to a Connection error, so callers handle proxy failures like any
    // other failure to connect.
    auto plan = net::plan_proxy(proxy_url, target_host, target_port);
    if (!plan) return std::unexpected(TransportError{te::Connection{std::move(plan.error())}});
    return std::move(*plan);
}

// Success carries no value: it only says that the shared code accepted the proxy's reply. A
// refusal keeps that code's text.
[[nodiscard]] std::expected<void, TransportError> proxy_reply_verdict(std::string_view reply) {
    auto verdict = net::proxy_reply_verdict(reply);
    if (!verdict) return std::unexpected(TransportError{te::Connection{std::move(verdict.error())}});
    return {};
}

}  // namespace oru::room::signal_client

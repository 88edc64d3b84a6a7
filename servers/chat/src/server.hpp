#pragma once

// The HTTP side: accepts connections, reads requests (HTTP/1.1 keep-alive), applies
// the test-mode faults, routes to the handlers and hands websocket upgrades of the
// gateway address to the gateway.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>

namespace oru::chat {

class App;

// Starts accepting on the address; the bound endpoint (port 0 picks one).
[[nodiscard]] std::expected<boost::asio::ip::tcp::endpoint, std::string> start_http_server(App& app,
                                                                                           const std::string& host,
                                                                                           unsigned short port);

// Removes expired tickets and unused uploads now and then on a timer.
void start_maintenance(App& app);

}  // namespace oru::chat

#pragma once

// One gateway websocket, handed over by the HTTP server after the upgrade request.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace oru::chat {

class App;

boost::asio::awaitable<void> serve_gateway(App& app, boost::beast::tcp_stream stream,
                                           boost::beast::http::request<boost::beast::http::empty_body> req);

}  // namespace oru::chat

/*
 * Sends one HTTP POST over a fresh TCP connection and reports the status code of the answer.
 * post_json takes the address apart, builds the whole request as one string and races exchange
 * against a timer. Network failures come back as error text in the expected, not as exceptions.
 */
#include "oru/media_token/notify.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>

namespace oru::media_token {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Connects, sends and reads the status line: "HTTP/1.1 204 ...".
asio::awaitable<std::expected<unsigned, std::string>> exchange(asio::any_io_executor executor, std::string host,
                                                               std::string port, std::string request) {
    // Shared by the steps below: each one runs if ec is still clear, so the first failure skips
    // the rest and its message is what the caller gets.
    boost::system::error_code ec;
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    auto found = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    std::string reply;
    // Twelve bytes are enough for the status: "HTTP/1.1" is 8, the space 1 and the code 3. The
    // rest of the answer is not waited for.
    if (!ec)
        co_await asio::async_read(socket, asio::dynamic_buffer(reply, 4096), asio::transfer_at_least(12),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec && reply.size() < 12) co_return std::unexpected(ec.message());
    if (!reply.starts_with("HTTP/1.")) co_return std::unexpected(std::string("not an HTTP answer"));
    // The code starts at offset 9, and atoi stops at the first character that is no digit:
    // "HTTP/1.1 204 No Content" gives 204.
    co_return static_cast<unsigned>(std::atoi(reply.c_str() + 9));
}

}  // namespace

[[nodiscard]] asio::awaitable<std::expected<unsigned, std::string>> post_json(asio::any_io_executor executor,
                                                                              std::string address, std::string body,
                                                                              std::chrono::milliseconds bound) {
    using namespace asio::experimental::awaitable_operators;
    // The parsed url is a view into address, which the coroutine holds by value, so it stays valid
    // while the parts are copied out.
    auto url = boost::urls::parse_uri(address);
    if (!url || url->scheme() != "http") co_return std::unexpected("not an http address: " + address);
    std::string host(url->encoded_host());
    std::string port = url->has_port() ? std::string(url->port()) : std::string("80");
    const std::string target = url->encoded_path().empty() ? std::string("/") : std::string(url->encoded_path());
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    asio::steady_timer deadline(executor, bound);
    boost::system::error_code ec;
    // Whichever side finishes first cancels the other. A refused connection is also a finish for
    // exchange, so it is reported at once and not after the full bound. Index 1 means the timer
    // won.
    auto first = co_await (exchange(executor, std::move(host), std::move(port), std::move(request)) ||
                           deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (first.index() == 1) co_return std::unexpected(std::string("no answer in time"));
    co_return std::get<0>(std::move(first));
}

}  // namespace oru::media_token

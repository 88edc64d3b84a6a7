#pragma once

// A test server on a loopback port of its own: it accepts connections one at a time on
// a thread and hands each to `serve`, until it is stopped.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <string>
#include <thread>

namespace oru::net::testing {

// A derived server calls start() once it is ready to serve and stop() in its destructor,
// before anything `serve` uses goes. A connection made only to wake the accept ends it.
class LoopbackServer {
public:
    using tcp = boost::asio::ip::tcp;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string port_text() const { return std::to_string(port()); }

protected:
    LoopbackServer() = default;
    ~LoopbackServer() = default;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void start() {
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket peer(io_);
                boost::system::error_code ec;
                acceptor_.accept(peer, ec);
                if (ec || stopping_) return;
                serve(std::move(peer));
            }
        });
    }
    void stop() {
        stopping_ = true;
        boost::asio::io_context wake;
        tcp::socket poke(wake);
        boost::system::error_code ec;
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    virtual void serve(tcp::socket peer) = 0;

    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};

private:
    std::thread thread_;
    std::atomic<bool> stopping_ = false;
};

}  // namespace oru::net::testing

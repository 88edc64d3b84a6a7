/*
 * Serves HTTP with blocking socket calls on plain threads; the io_context is never run. One thread
 * accepts connections and starts a worker for each, which loops over that connection's requests
 * until a read or write fails or a reply asks for the end. The accept thread and the destructor
 * share the socket list under a mutex, while the counters are atomics that a test may read at any
 * time.
 */
#pragma once

// A small blocking HTTP/1.1 server on a loopback port for client tests: each request
// (head and body) goes to a handler that gives the raw reply bytes, or nothing to
// keep the connection silent; a reply that starts with `hang_up` ends the connection
// after the rest of it is written.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace oru::test {

class RawServer {
public:
    using Handler = std::function<std::optional<std::string>(const std::string& head, const std::string& body)>;
    static constexpr std::string_view hang_up = "\x01hang up\x01";

    explicit RawServer(Handler handler)
        : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~RawServer() {
        // Must be set before the wake-up connection, or the accept loop would take that one for a
        // client and block again.
        stopping_ = true;
        boost::system::error_code ec;
        {
            // A blocking accept is woken by one more connection, blocking reads by a shutdown.
            boost::asio::ip::tcp::socket wake(io_);
            wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
        }
        {
            std::lock_guard lock(mutex_);
            for (auto& s : sockets_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
        // The accept thread goes first: once it has ended, nothing adds to workers_ and the list
        // can be walked without the lock.
        thread_.join();
        for (auto& t : workers_) t.join();
        acceptor_.close(ec);
    }

    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int connections() const { return connections_; }
    int requests() const { return requests_; }
    // Connections the server has ended (both directions shut).
    int hang_ups() const { return hang_ups_; }

private:
    void accept_loop() {
        for (;;) {
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            // Tested before the count, so the destructor's own connection does not show in
            // connections().
            if (ec || stopping_) return;
            ++connections_;
            std::lock_guard lock(mutex_);
            sockets_.push_back(socket);
            workers_.emplace_back([this, socket] { serve(*socket); });
        }
    }

    void serve(boost::asio::ip::tcp::socket& socket) {
        boost::asio::streambuf buffer;
        for (;;) {
            boost::system::error_code ec;
            // n counts up to and including the blank line; the buffer may already hold part of the
            // body or the next request, which stays there for the following steps.
            const std::size_t n = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
            if (ec) return;
            std::string head(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + n);
            buffer.consume(n);
            std::size_t length = 0;
            std::string lower = head;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto p = lower.find("content-length:"); p != std::string::npos)
                length = std::stoul(lower.substr(p + 15));
            // With a length of 10 and 4 bytes already buffered, only the missing 6 are read;
            // asking for more would block.
            if (buffer.size() < length)
                boost::asio::read(socket, buffer, boost::asio::transfer_exactly(length - buffer.size()), ec);
            if (ec) return;
            std::string body(boost::asio::buffers_begin(buffer.data()),
                             boost::asio::buffers_begin(buffer.data()) + length);
            buffer.consume(length);
            // Counted before the handler runs, so requests left without a reply are included.
            ++requests_;
            auto reply = handler_(head, body);
            if (!reply) continue;  // silent: the client waits
            const bool end = reply->starts_with(hang_up);
            if (end) reply->erase(0, hang_up.size());
            boost::asio::write(socket, boost::asio::buffer(*reply), ec);
            if (ec) return;
            if (end) {
                socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
                ++hang_ups_;
                return;
            }
        }
    }

    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> hang_ups_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// Each extra header must bring its own CRLF, because the blank line that ends the head follows
// directly.
inline std::string reply(int status, std::string_view body, std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace oru::test

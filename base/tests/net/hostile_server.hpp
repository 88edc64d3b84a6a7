#pragma once

// A server on a loopback port that misbehaves in one chosen way, for the tests that
// show a client ends what it started within its bound whatever the network does.
// Every connection is served on a thread of its own and ends by itself (when the
// client goes, when its life bound passes, or when the server is stopped), and no
// connection sends more than `send_cap` bytes, so a client that kept reading cannot
// make the test take the machine's memory.
//
// What it counts lets a test see more than the client's answer: how many requests
// arrived (a retry shows), how much the client took in before it stopped, and whether
// it closed every connection it made (nothing left open once it answered).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace oru::net::testing {

enum class Hostile {
    BlackHole,         // listens and never accepts: the handshake never completes
    Silent,            // accepts, reads what comes, answers nothing
    HeadThenStall,     // a reply head announcing 1000 bytes, then nothing
    Trickle,           // a chunked reply, one byte every `trickle_every`, never ending
    HugeLength,        // announces a body of 2^62 bytes, sends a few, then nothing
    EndlessBody,       // a chunked reply whose chunks never end, as fast as they are read
    EndlessChunkLine,  // a chunked reply whose first chunk-size line never ends
    CloseMidBody,      // announces 1000 bytes, sends 10, closes
    TlsGarbage,        // answers the TLS hello with bytes that are no TLS, then closes
    TlsStall,          // takes the TLS hello and says nothing
    WsHugeFrame,       // completes the websocket upgrade, then a frame header of 2^62 bytes
    WsStalledFrame,    // the upgrade, then a frame header of 1000 bytes, 10 of them, nothing
    WsCloseMidFrame,   // the upgrade, then a frame header of 1000 bytes, 10 of them, a close
    WsUpgradeStall,    // reads the upgrade request, answers half a head, then nothing
    WsDeaf,            // the upgrade (and its first message), then takes none of the client's bytes
    WsSlowReader,      // the upgrade, then takes the client's bytes, 64 KiB every `trickle_every`
};

inline const char* hostile_name(Hostile h) {
    constexpr const char* names[] = {"BlackHole",       "Silent",         "HeadThenStall",    "Trickle",
                                     "HugeLength",      "EndlessBody",    "EndlessChunkLine", "CloseMidBody",
                                     "TlsGarbage",      "TlsStall",       "WsHugeFrame",      "WsStalledFrame",
                                     "WsCloseMidFrame", "WsUpgradeStall", "WsDeaf",           "WsSlowReader"};
    return names[static_cast<int>(h)];
}

class HostileServer {
public:
    using tcp = boost::asio::ip::tcp;
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds trickle_every{50};
        std::chrono::milliseconds life{30000};  // the longest a connection is kept
        std::uint64_t send_cap = std::uint64_t{256} << 20;
        // A text message sent right after a websocket upgrade (at most 125 bytes); the
        // misbehaviour then waits for the client's first message.
        std::string ws_first;
        // Raw bytes sent once the client's first message begins to arrive (a close
        // frame, say), before the misbehaviour.
        std::string ws_then;
    };

    explicit HostileServer(Hostile how) : HostileServer(how, Options{}) {}
    HostileServer(Hostile how, Options options) : how_(how), options_(options), acceptor_(io_) {
        const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol());
        acceptor_.bind(at);
        if (how_ == Hostile::BlackHole) {
            // A queue of one, filled by connections of the server's own that nobody
            // takes: the kernel then drops every further handshake.
            acceptor_.listen(0);
            const auto at_port = acceptor_.local_endpoint();
            for (int i = 0; i < 3; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                fillers_.push_back(fd);
                (void)::connect(fd, at_port.data(), static_cast<socklen_t>(at_port.size()));
            }
            return;
        }
        if (how_ == Hostile::WsDeaf) {
            // A small receive buffer, so that a client's write fills the way to the server
            // in moments. Set before the handshakes (the connections take it from here),
            // so that the window never shrinks under bytes already sent.
            const int size = 256 * 1024;
            (void)::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        acceptor_.listen();
        accepting_ = std::thread([this] { accept_loop(); });
    }

    ~HostileServer() {
        stopping_ = true;
        boost::system::error_code ec;
        if (accepting_.joinable()) {
            boost::asio::io_context wake;
            tcp::socket poke(wake);
            poke.connect(acceptor_.local_endpoint(), ec);
            accepting_.join();
        }
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
        for (const int fd : fillers_) ::close(fd);
    }

    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string origin(std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
    }

    int connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    int requests() const { return requests_; }
    std::uint64_t bytes_sent() const { return bytes_sent_; }

    // Waits until every connection the server accepted has ended (true) or the bound
    // passed first (false). A connection ends when the client closes it, or when the
    // server's behaviour is to close it itself; one the client keeps open past its
    // operation ends only at its life bound, and does not count.
    bool all_ended(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return ended_ == connections_; });
    }

private:
    void accept_loop() {
        for (;;) {
            tcp::socket peer(io_);
            boost::system::error_code ec;
            acceptor_.accept(peer, ec);
            if (ec || stopping_) return;
            std::lock_guard lock(mutex_);
            ++connections_;
            workers_.emplace_back([this, socket = std::make_shared<tcp::socket>(std::move(peer))] {
                const bool ended = serve(*socket);
                std::lock_guard done(mutex_);
                if (ended) ++ended_;
                changed_.notify_all();
            });
        }
    }

    bool over(Clock::time_point deadline) const { return stopping_ || Clock::now() >= deadline; }

    // Waits for the client's bytes, up to `wait`; false once the client closed (or the
    // connection failed), true when it is still there.
    static bool still_there(tcp::socket& s, std::chrono::milliseconds wait) {
        pollfd p{s.native_handle(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (ready <= 0) return true;
        char sink[16384];
        const auto n = ::recv(s.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }

    // Reads on (and drops) what the client sends until it closes (true) or the
    // connection's life ends (false).
    bool wait_for_close(tcp::socket& s, Clock::time_point deadline) const {
        while (!over(deadline))
            if (!still_there(s, std::chrono::milliseconds(20))) return true;
        return false;
    }

    // Sends all of `bytes` at the client's pace, counting; false when the client is
    // gone, the cap is reached or the connection's life ends first.
    bool send(tcp::socket& s, std::string_view bytes, Clock::time_point deadline) {
        if (sent_here_ + bytes.size() > options_.send_cap) return false;
        while (!bytes.empty()) {
            const auto n = ::send(s.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            if (n > 0) {
                sent_here_ += static_cast<std::uint64_t>(n);
                bytes_sent_ += static_cast<std::uint64_t>(n);
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (over(deadline)) return false;
            pollfd p{s.native_handle(), POLLOUT, 0};
            (void)::poll(&p, 1, 20);
        }
        return true;
    }

    // The head of one request; false when the client went first.
    bool read_head(tcp::socket& s, Clock::time_point deadline, std::string* head = nullptr) {
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            if (over(deadline)) return false;
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char chunk[4096];
            const auto n = ::recv(s.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
            if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
            if (got.size() > (1u << 20)) return false;
        }
        ++requests_;
        if (head) *head = std::move(got);
        return true;
    }

    // A websocket upgrade answered properly, so that what follows is framing.
    bool upgrade(tcp::socket& s, Clock::time_point deadline) {
        std::string head;
        if (!read_head(s, deadline, &head)) return false;
        namespace http = boost::beast::http;
        http::request_parser<http::string_body> parser;
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(head), ec);
        if (ec || !parser.is_header_done()) return false;
        boost::beast::websocket::stream<tcp::socket&> ws(s);
        ws.accept(parser.get(), ec);
        if (ec) return false;
        if (options_.ws_first.empty()) return true;
        if (!send(s, std::string{'\x81', static_cast<char>(options_.ws_first.size())} + options_.ws_first, deadline))
            return false;
        while (!over(deadline)) {
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (!still_there(s, std::chrono::milliseconds(0))) return false;
            return options_.ws_then.empty() || send(s, options_.ws_then, deadline);
        }
        return false;
    }

    static std::string frame_header(std::uint64_t length) {
        std::string h = "\x81\x7f";
        for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
        return h;
    }

    // Serves one connection; true when it ended before its life bound (the client
    // closed it, or the behaviour ends it).
    bool serve(tcp::socket& s) {
        const auto deadline = Clock::now() + options_.life;
        sent_here_ = 0;
        const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        switch (how_) {
            case Hostile::BlackHole: return false;
            case Hostile::Silent:
                if (!read_head(s, deadline)) return true;
                return wait_for_close(s, deadline);
            case Hostile::TlsStall: return wait_for_close(s, deadline);
            case Hostile::HeadThenStall:
                if (!read_head(s, deadline)) return true;
                if (!send(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", deadline)) return true;
                return wait_for_close(s, deadline);
            case Hostile::Trickle:
                if (!read_head(s, deadline)) return true;
                if (!send(s, chunked_head, deadline)) return true;
                while (!over(deadline)) {
                    if (!send(s, "1\r\nx\r\n", deadline)) return true;
                    if (!still_there(s, options_.trickle_every)) return true;
                }
                return false;
            case Hostile::HugeLength:
                if (!read_head(s, deadline)) return true;
                if (!send(s, "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\n0123456789", deadline))
                    return true;
                return wait_for_close(s, deadline);
            case Hostile::EndlessBody:
            case Hostile::EndlessChunkLine: {
                if (!read_head(s, deadline)) return true;
                if (!send(s, how_ == Hostile::EndlessBody ? chunked_head : chunked_head + "1;x=", deadline))
                    return true;
                const std::string piece = how_ == Hostile::EndlessBody
                                              ? "10000\r\n" + std::string(0x10000, 'x') + "\r\n"
                                              : std::string(0x10000, 'y');
                // Blocking sends: the pace is the client's.
                while (!over(deadline)) {
                    if (sent_here_ + piece.size() > options_.send_cap) return wait_for_close(s, deadline);
                    if (!send(s, piece, deadline)) return !over(deadline);
                }
                return false;
            }
            case Hostile::CloseMidBody:
                if (!read_head(s, deadline)) return true;
                (void)send(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", deadline);
                // The server ends this one; the client's side is then all that is left.
                return true;
            case Hostile::TlsGarbage: {
                if (!still_there(s, std::chrono::milliseconds(2000))) return true;
                (void)send(s, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n" + std::string(512, '\x17'),
                           deadline);
                return true;
            }
            case Hostile::WsHugeFrame:
                if (!upgrade(s, deadline)) return true;
                if (!send(s, frame_header(std::uint64_t{1} << 62), deadline)) return true;
                return wait_for_close(s, deadline);
            case Hostile::WsStalledFrame:
            case Hostile::WsCloseMidFrame:
                if (!upgrade(s, deadline)) return true;
                if (!send(s, frame_header(1000) + "0123456789", deadline)) return true;
                if (how_ == Hostile::WsCloseMidFrame) return true;
                return wait_for_close(s, deadline);
            case Hostile::WsUpgradeStall:
                if (!read_head(s, deadline)) return true;
                if (!send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", deadline)) return true;
                return wait_for_close(s, deadline);
            case Hostile::WsDeaf:
                if (!upgrade(s, deadline)) return true;
                // A client whose bytes wait unsent ends with a reset, or not at all.
                while (!over(deadline)) {
                    pollfd p{s.native_handle(), POLLRDHUP, 0};
                    if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
                }
                return false;
            case Hostile::WsSlowReader: {
                if (!upgrade(s, deadline)) return true;
                std::size_t taken = 0;
                while (!over(deadline)) {
                    pollfd p{s.native_handle(), POLLIN, 0};
                    if (::poll(&p, 1, 20) <= 0) continue;
                    char sink[16384];
                    const auto n = ::recv(s.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
                    if (n < 0) continue;
                    taken += static_cast<std::size_t>(n);
                    // Steady, small reads: a burst would let the small buffer overflow
                    // and the client's bytes wait for their resending.
                    if (taken >= 64 * 1024) {
                        taken = 0;
                        std::this_thread::sleep_for(options_.trickle_every);
                    }
                }
                return false;
            }
        }
        return false;
    }

    const Hostile how_;
    const Options options_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<int> fillers_;
    std::thread accepting_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::atomic<std::uint64_t> bytes_sent_{0};
    static thread_local inline std::uint64_t sent_here_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connections_ = 0;
    int ended_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace oru::net::testing

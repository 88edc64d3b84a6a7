#pragma once

// A member that speaks the signalling protocol by hand: it sends whatever a test
// gives it, however a well-behaved client would never send it, and records what the
// server answers. One websocket on a thread of its own.

#include "oru/room/proto/signal.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace oru::media_server::testing {

class RawMember {
public:
    struct Options {
        bool reading = true;                        // false: never reads (a client that stalled)
        std::string target = "/rtc";                // the upgrade's path and query
        std::size_t read_limit = 64 * 1024 * 1024;  // a longer message ends the connection
    };
    // Joins on /rtc with the token; a member that is not `reading` never reads what
    // the server sends (a client that stalled). Throws when the upgrade fails.
    RawMember(unsigned short port, const std::string& token, bool reading = true);
    RawMember(unsigned short port, const std::string& token, const Options& options);
    ~RawMember();
    RawMember(const RawMember&) = delete;
    RawMember& operator=(const RawMember&) = delete;

    void send(const room::proto::SignalRequest& request);
    // Sends `bytes` as one binary message, whatever they are.
    void send_bytes(std::string bytes);
    // The first message of that kind (a signal_response index) not yet taken, within
    // the bound.
    std::optional<room::proto::SignalResponse> next(std::size_t kind,
                                                    std::chrono::milliseconds bound = std::chrono::seconds(10));
    // How many messages of that kind came so far.
    std::size_t count(std::size_t kind);
    // Waits (bounded) until `count(kind)` reaches `n`.
    bool wait_count(std::size_t kind, std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Whether the server ended the connection, waiting up to the bound for it.
    bool closed(std::chrono::milliseconds bound = std::chrono::milliseconds(0));
    // The longest message read so far, in bytes, and how many could not be decoded.
    std::size_t largest();
    std::size_t undecodable();

private:
    void read_next();
    void write_next();

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> writes_;  // touched on the member's thread only
    bool writing_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::size_t, std::deque<room::proto::SignalResponse>> untaken_;  // a few of each kind
    std::map<std::size_t, std::size_t> counts_;
    bool closed_ = false;
    std::size_t largest_ = 0;
    std::size_t undecodable_ = 0;
    std::thread thread_;
};

}  // namespace oru::media_server::testing

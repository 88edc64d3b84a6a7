/*
 * Runs a websocket client on its own thread, so that a test can send messages and wait for the
 * replies from another thread. The constructor connects and upgrades synchronously, then starts
 * the thread, on which reads and writes each continue from their own completion handler. Sending
 * posts bytes to that thread, while received messages are decoded, counted and queued by kind
 * under the mutex that the waiting calls share.
 */
#include "raw_member.hpp"

#include "oru/room/proto/codec.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <stdexcept>

namespace oru::media_server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
// Enough of each kind for any test to look at; a flood only grows the counts.
constexpr std::size_t kKeptPerKind = 64;
}  // namespace

RawMember::RawMember(unsigned short port, const std::string& token, bool reading)
    : RawMember(port, token, Options{.reading = reading}) {}

RawMember::RawMember(unsigned short port, const std::string& token, const Options& options) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    ws_.read_message_max(options.read_limit);
    ws_.handshake("127.0.0.1", options.target);
    ws_.binary(true);
    // Queued before the thread exists, so no handler can run yet. Without this read nothing ever
    // sets `closed_`, so `closed` stays false.
    if (options.reading) read_next();
    thread_ = std::thread([this] {
        // Keeps `run` from returning while no read or write is pending, as with a member that does
        // not read.
        auto work = asio::make_work_guard(io_);
        io_.run();
    });
}

RawMember::~RawMember() {
    // The socket is closed on the thread that uses it, with no websocket close handshake; `stop`
    // then lets `join` return.
    asio::post(io_, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        io_.stop();
    });
    thread_.join();
}

void RawMember::read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            std::lock_guard lock(mutex_);
            closed_ = true;
            changed_.notify_all();
            return;
        }
        auto data = buffer_.cdata();
        auto decoded = room::proto::decode<room::proto::SignalResponse>(
            std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
        // Taken before `consume`, which empties the buffer for the next message.
        const auto size = buffer_.size();
        buffer_.consume(size);
        {
            std::lock_guard lock(mutex_);
            largest_ = std::max(largest_, size);
            if (!decoded) ++undecodable_;
        }
        if (decoded) {
            std::lock_guard lock(mutex_);
            const auto kind = decoded->message.index();
            ++counts_[kind];
            auto& kept = untaken_[kind];
            // Past the limit a message is counted but not kept: after 70 untaken ones, `count`
            // gives 70 and `next` yields the first 64.
            if (kept.size() < kKeptPerKind) kept.push_back(std::move(*decoded));
            changed_.notify_all();
        }
        read_next();
    });
}

void RawMember::send(const room::proto::SignalRequest& request) {
    auto bytes = room::proto::encode(request);
    send_bytes(std::string(bytes.begin(), bytes.end()));
}

void RawMember::send_bytes(std::string bytes) {
    asio::post(io_, [this, bytes = std::move(bytes)]() mutable {
        writes_.push_back(std::move(bytes));
        if (!writing_) write_next();
    });
}

void RawMember::write_next() {
    if (writes_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    // The buffer only refers to the front string, so it stays queued until the write completes.
    // The stream allows one such write at a time, which `writing_` ensures.
    ws_.async_write(asio::buffer(writes_.front()), [this](beast::error_code ec, std::size_t) {
        writes_.pop_front();
        if (ec) {
            writes_.clear();
            writing_ = false;
            return;
        }
        write_next();
    });
}

std::optional<room::proto::SignalResponse> RawMember::next(std::size_t kind, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    auto& kept = untaken_[kind];
    // A closed connection does not cut this wait short; only a message of this kind or the bound
    // ends it.
    if (!changed_.wait_for(lock, bound, [&] { return !kept.empty(); })) return std::nullopt;
    auto first = std::move(kept.front());
    kept.pop_front();
    return first;
}

std::size_t RawMember::count(std::size_t kind) {
    std::lock_guard lock(mutex_);
    return counts_[kind];
}

bool RawMember::wait_count(std::size_t kind, std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return counts_[kind] >= n; });
}

std::size_t RawMember::largest() {
    std::lock_guard lock(mutex_);
    return largest_;
}

std::size_t RawMember::undecodable() {
    std::lock_guard lock(mutex_);
    return undecodable_;
}

bool RawMember::closed(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // With a zero bound this only checks the present state. Any failed read counts, including a
    // message over `read_limit`.
    return changed_.wait_for(lock, bound, [&] { return closed_; });
}

}  // namespace oru::media_server::testing

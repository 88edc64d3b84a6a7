#pragma once

// An in-memory websocket for the stream and client tests: what the client sends is
// collected, what the "server" pushes is received, and sends can be held or failed.

#include "oru/room/signal_client/net.hpp"

#include "oru/base/channel.hpp"
#include "oru/base/notify.hpp"
#include "oru/room/proto/codec.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace oru::room::signal_client::testing {

class FakeConnection final : public WebSocketConnection {
public:
    FakeConnection() {
        auto [tx, rx] = base::make_channel<std::optional<Bytes>>();
        incoming_tx_.emplace(std::move(tx));
        incoming_rx_.emplace(std::move(rx));
    }

    boost::asio::awaitable<std::expected<void, TransportError>> send(Bytes bytes) override {
        ++sends_running;
        struct Ended {
            std::atomic<int>& running;
            ~Ended() { --running; }
        } ended{sends_running};
        while (hold_sends && !aborted) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        if (const auto delay = std::chrono::milliseconds(send_delay_ms.load()); delay.count() > 0) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        std::lock_guard lock(mutex_);
        if (fail_sends || closed_)
            co_return std::unexpected(TransportError{transport_error::Connection{"broken pipe"}});
        sent_.push_back(std::move(bytes));
        co_return std::expected<void, TransportError>{};
    }
    boost::asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> recv() override {
        auto next = co_await incoming_rx_->receive();
        if (!next || !*next) co_return std::optional<Bytes>{};
        ++received;
        co_return std::optional<Bytes>(std::move(**next));
    }
    boost::asio::awaitable<void> close() override {
        while (hold_close && !aborted) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        close_calls_++;
        co_return;
    }
    void abort() override {
        aborted = true;
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    // Server side.
    void push(const proto::SignalResponse& response) { (void)incoming_tx_->send(proto::encode(response)); }
    void push_raw(Bytes bytes) { (void)incoming_tx_->send(std::move(bytes)); }
    void end() { (void)incoming_tx_->send(std::nullopt); }

    std::vector<proto::SignalRequest> sent() const {
        std::lock_guard lock(mutex_);
        std::vector<proto::SignalRequest> out;
        for (const auto& b : sent_) out.push_back(*proto::decode<proto::SignalRequest>(b));
        return out;
    }
    int close_calls() const {
        std::lock_guard lock(mutex_);
        return close_calls_;
    }

    std::atomic<int> received{0};       // messages the client has read off the socket
    std::atomic<int> sends_running{0};  // sends begun and not yet ended
    std::atomic<bool> hold_sends{false};
    std::atomic<int> send_delay_ms{0};  // each send takes this long (a slow link)
    std::atomic<bool> hold_close{false};
    std::atomic<bool> fail_sends{false};
    std::atomic<bool> aborted{false};

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> sent_;
    bool closed_ = false;
    int close_calls_ = 0;
    std::optional<base::ChannelSender<std::optional<Bytes>>> incoming_tx_;
    std::optional<base::ChannelReceiver<std::optional<Bytes>>> incoming_rx_;
};

// Connections to the host "stalled.invalid" go to a fake whose writes never complete;
// every other connection is the built-in transport's, as it would be without this.
class StallingConnector final : public WebSocketConnector {
public:
    boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> connect(
        std::string url, HeaderList headers, std::uint64_t timeout_ms) override {
        if (url.find("://stalled.invalid") == std::string::npos)
            co_return co_await native_connect_websocket(std::move(url), std::move(headers), timeout_ms);
        auto connection = std::make_shared<FakeConnection>();
        connection->hold_sends = true;
        last = connection;
        co_return std::shared_ptr<WebSocketConnection>(connection);
    }
    std::shared_ptr<FakeConnection> last;
};

// Every connection goes to an in-memory one that takes writes at once; the last is kept.
class FakeConnector final : public WebSocketConnector {
public:
    boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> connect(
        std::string, HeaderList, std::uint64_t) override {
        auto connection = std::make_shared<FakeConnection>();
        last = connection;
        co_return std::shared_ptr<WebSocketConnection>(connection);
    }
    std::shared_ptr<FakeConnection> last;
};

// A connector registered for one test only: the slot is process-wide, and a connector
// left in it would decide what a later test in the same binary connects to.
class ScopedConnector {
public:
    explicit ScopedConnector(std::shared_ptr<WebSocketConnector> connector)
        : connector_(std::move(connector)), registered_(register_websocket_connector(connector_)) {}
    ~ScopedConnector() {
        if (registered_) (void)unregister_websocket_connector(connector_);
    }
    ScopedConnector(const ScopedConnector&) = delete;
    ScopedConnector& operator=(const ScopedConnector&) = delete;
    bool registered() const { return registered_; }

private:
    std::shared_ptr<WebSocketConnector> connector_;
    bool registered_;
};

// The client's log tells a burst of like failures in two lines: the first as it happens,
// then one with how many more there were. These read the whole number back from what a
// log capture holds.
inline std::uint64_t count_told(const std::string& lines, const std::string& first, const std::regex& more) {
    std::uint64_t n = 0;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.find(first) != std::string::npos)
            ++n;
        else if (std::regex_search(line, m, more))
            n += std::stoull(m[1].str());
    }
    return n;
}
// Queue entries a flush lost.
inline std::uint64_t lost_from_queue(const std::string& lines) {
    static const std::regex more("failed to send queued signals, ([0-9]+) more lost: ");
    return count_told(lines, "failed to send queued signal: ", more);
}
// Requests dropped because the pending queue was full.
inline std::uint64_t dropped_for_full_queue(const std::string& lines) {
    static const std::regex more("dropped ([0-9]+) more signals, pending queue full");
    return count_told(lines, "dropping signal, pending queue full: ", more);
}

inline proto::SignalRequest mute_request(std::string sid) {
    proto::SignalRequest r;
    r.message.emplace<proto::signal_request::Mute>(proto::MuteTrackRequest{std::move(sid), true});
    return r;
}

inline proto::SignalRequest trickle_request(std::string candidate) {
    proto::SignalRequest r;
    r.message.emplace<proto::signal_request::Trickle>(proto::TrickleRequest{std::move(candidate), 0, false});
    return r;
}

}  // namespace oru::room::signal_client::testing

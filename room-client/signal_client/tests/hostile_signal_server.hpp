#pragma once

// A signalling server of our own on loopback for the tests of what a hostile server
// makes the client do: it sends each connection the messages it was given.

#include "../../../base/tests/net/loopback_server.hpp"
#include "oru/room/proto/codec.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace oru::room::signal_client::testing {

// Takes each websocket upgrade in turn and sends it `messages`, then reads until the
// client goes.
class HostileSignalServer final : public ::oru::net::testing::LoopbackServer {
public:
    explicit HostileSignalServer(std::vector<proto::Bytes> messages) : messages_(std::move(messages)) { start(); }
    ~HostileSignalServer() { stop(); }
    std::string url() const { return "ws://127.0.0.1:" + port_text(); }
    int upgrades() const { return upgrades_; }

private:
    void serve(tcp::socket peer) override {
        boost::beast::websocket::stream<tcp::socket> ws(std::move(peer));
        boost::system::error_code ec;
        ws.accept(ec);
        if (ec) return;
        ++upgrades_;
        ws.binary(true);
        for (const auto& message : messages_) {
            ws.write(boost::asio::buffer(message), ec);
            if (ec) return;
        }
        boost::beast::flat_buffer buffer;
        while (!ec) ws.read(buffer, ec);
    }

    std::vector<proto::Bytes> messages_;
    std::atomic<int> upgrades_ = 0;
};

inline std::vector<proto::ParticipantInfo> participants(std::size_t count) {
    std::vector<proto::ParticipantInfo> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i].sid = "PA_" + std::to_string(i);
        out[i].identity = "p" + std::to_string(i);
    }
    return out;
}

// A join answer's record with `others` participants besides the joining one.
inline proto::JoinResponse join_record(std::size_t others) {
    proto::JoinResponse join;
    join.room.emplace().name = "r";
    join.participant.emplace().sid = "PA_self";
    join.participant->identity = "self";
    join.other_participants = participants(others);
    join.ping_interval = 10;
    join.ping_timeout = 20;
    return join;
}

inline proto::Bytes join_answer(proto::JoinResponse join) {
    proto::SignalResponse response;
    response.message.emplace<proto::signal_response::Join>(std::move(join));
    return proto::encode(response);
}

// A join answer of `others` participants besides the joining one.
inline proto::Bytes join_answer(std::size_t others) { return join_answer(join_record(others)); }

}  // namespace oru::room::signal_client::testing

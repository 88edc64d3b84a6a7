#pragma once

// The gateway's websocket and the task that reads its messages ahead of the loop that
// handles them, within a fixed number of credits. Internal to the gateway (and its tests).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oru/base/channel.hpp"
#include "oru/base/semaphore.hpp"
#include "oru/net/websocket.hpp"

namespace oru::client_core::gateway {

struct Incoming {
    // `unreadable`: the socket failed on a frame the server sent (see
    // Connection::on_unreadable_frame); `failure`: any other failure.
    enum class Kind { text, closed, end, failure, unreadable } kind = Kind::text;
    std::string text;  // the message, the close reason or the failure
    std::optional<std::uint16_t> code;
    // The reader's place in the bounded queue, freed once the message is handled.
    std::optional<base::SemaphorePermit> credit;
};

using Socket = net::WebSocket;

// Reads every message into the channel until the socket ends, never more than the
// credits allow ahead of the loop that handles them: a server that sends faster than
// the client applies waits in its socket, not in this process's memory.
boost::asio::awaitable<void> read_frames(std::shared_ptr<Socket> socket, std::shared_ptr<base::Semaphore> credits,
                                         base::ChannelSender<Incoming> out);

}  // namespace oru::client_core::gateway

#pragma once

// Read-state acknowledgements waiting to be sent: at most one per channel (its newest
// message), gathered for a short while and sent by the session's task, passing
// failures tried again after the server's wait. The task runs on the client's executor.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/base/notify.hpp"
#include "oru/base/watch.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/events.hpp"
#include "oru/client_core/parts/session_part.hpp"
#include "oru/client_core/parts/store_part.hpp"

namespace oru::client_core {

// How sending what is pending ended within a deadline.
struct ReadAckFlush {
    enum class Kind : std::uint8_t { Finished, RetryLater, TimedOut };
    Kind kind = Kind::Finished;
    Duration wait{};  // with RetryLater
};

class ReadAckPart {
public:
    using Batch = std::vector<std::pair<model::Snowflake, model::Snowflake>>;

    ReadAckPart(const ClientConfig& config, boost::asio::any_io_executor executor, SessionPart& session,
                StorePart& store, EventHub& events);

    void queue(model::Snowflake channel_id, model::Snowflake message_id);
    // Ordered by channel id.
    Batch take();
    void clear();
    // The server's read state for a sent acknowledgement, for the session of `generation`.
    void acknowledged(std::uint64_t generation, model::ReadState state);

    // Sends what is pending now, within the deadline.
    boost::asio::awaitable<ReadAckFlush> flush(std::uint64_t generation,
                                               std::chrono::steady_clock::time_point deadline);
    // The session's task, until `stop` turns.
    boost::asio::awaitable<void> run(std::uint64_t generation, base::WatchReceiver<bool> stop);

private:
    // One batch in order; the wait before the next try when a passing failure put the
    // rest back.
    boost::asio::awaitable<std::optional<Duration>> send(const RestHandle& handle, const Batch& batch);

    Duration gather_;
    Duration retry_;
    boost::asio::any_io_executor executor_;
    SessionPart& session_;
    StorePart& store_;
    EventHub& events_;
    std::map<model::Snowflake, model::Snowflake> pending_;
    base::Notify wake_;
};

}  // namespace oru::client_core

#pragma once

// The two tasks that carry the data-track managers' outputs, and the engine as they
// see it. Signalling outputs (publish, unpublish and subscription requests) wait out
// a running reconnect and go in the order they came; frames never wait: they go
// straight to the session's data-track queue. A reader blocked behind a reconnect
// would let frames fill the manager's output queue, the manager would then stop
// answering, and the recovery waiting on it while it holds the reconnect gate would
// never end.

#include "oru/base/async_rw_lock.hpp"
#include "oru/room/data_track/local.hpp"
#include "oru/room/data_track/remote.hpp"
#include "oru/room/proto/signal.hpp"
#include "oru/room/room/events.hpp"
#include "oru/room/rtc_engine/engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace oru::room::room {

class DataTrackTransport {
public:
    virtual ~DataTrackTransport() = default;
    // Waits out a running reconnect; fails once the engine is closed.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<base::AsyncRwLock::ReadGuard, rtc_engine::EngineError>>
    wait_for_reconnect_gate() = 0;
    // Waits (bounded) until the current session's "_data_track" channel is open. Not
    // under the reconnect gate: a channel that cannot open over a lost connection must
    // not hold off the recovery that would open it.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, rtc_engine::EngineError>>
    open_data_track_channel() = 0;
    // Sends on the current session's signalling at once; the caller holds the gate.
    virtual boost::asio::awaitable<void> send_signal(proto::SignalRequest request) = 0;
    // Queues one frame's packets for the current session's data-track channel, or
    // drops them when there is no session or the engine is closed.
    virtual void enqueue_frame(std::vector<std::vector<std::uint8_t>> packets) = 0;
    [[nodiscard]] virtual bool closed() const = 0;
};

// The engine's side; holds the engine only weakly.
std::shared_ptr<DataTrackTransport> engine_data_track_transport(std::weak_ptr<rtc_engine::RtcEngine> engine);

// Both end when their manager's outputs end, after every signalling output already
// taken has been sent or dropped (dropped silently when the engine is closed).
boost::asio::awaitable<void> local_data_track_output_task(
    std::shared_ptr<DataTrackTransport> transport, data_track::QueueReceiver<data_track::LocalDataTrackOutput> outputs);
boost::asio::awaitable<void> remote_data_track_output_task(
    std::shared_ptr<DataTrackTransport> transport, std::shared_ptr<EventDispatcher> dispatcher,
    data_track::QueueReceiver<data_track::RemoteDataTrackOutput> outputs);

}  // namespace oru::room::room

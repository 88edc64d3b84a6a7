#pragma once

// The room's data plumbing: the incoming and outgoing stream managers with their room
// tasks, the RPC client state and handler registry, and the RPC transport over the
// room's engine. The room hands it the engine's data events and the departures of
// participants, and closes it when the room closes.

#include "oru/base/task.hpp"
#include "oru/room/rpc/client.hpp"

#include <mutex>
#include <optional>
#include "oru/room/rpc/server.hpp"
#include "oru/room/rtc_engine/engine.hpp"

namespace oru::room::rpc {

// A value that several holders share and only the first to ask gets: an opened
// stream's reader goes to every subscriber of the room's events, and one reads it.
template <class T>
class TakeOnce {
public:
    explicit TakeOnce(T value) : value_(std::move(value)) {}
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        auto out = std::move(value_);
        value_.reset();
        return out;
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
};

namespace room_data_event {
struct IncomingTextStream {
    std::shared_ptr<TakeOnce<data_stream::TextStreamReader>> reader;
    std::string topic, participant_identity;
};
struct IncomingByteStream {
    std::shared_ptr<TakeOnce<data_stream::ByteStreamReader>> reader;
    std::string topic, participant_identity;
};
struct ChunkReceived {
    proto::Chunk chunk;
    std::string participant_identity;
    std::shared_ptr<data_stream::StreamCharge> held;  // the copy's count in the incoming total
};
struct TrailerReceived {
    proto::Trailer trailer;
    std::string participant_identity;
    std::shared_ptr<data_stream::StreamCharge> held;  // the copy's count in the incoming total
};
// The header of a stream of a topic other than the two RPC topics, as the manager took
// it: before the stream itself, and also when it opens none.
struct HeaderReceived {
    data_stream::Header header;
    std::string participant_identity;
    std::shared_ptr<data_stream::StreamCharge> held;  // the copy's count in the incoming total
};
}  // namespace room_data_event

// What the room reports to the application about data streams.
using RoomDataEvent =
    std::variant<room_data_event::IncomingTextStream, room_data_event::IncomingByteStream,
                 room_data_event::ChunkReceived, room_data_event::TrailerReceived, room_data_event::HeaderReceived>;

// Sends packets through the room's engine on the reliable channel.
class EngineRpcTransport final : public RpcTransport {
public:
    EngineRpcTransport(std::shared_ptr<rtc_engine::RtcEngine> engine, data_stream::OutgoingStreamManager outgoing)
        : engine_(std::move(engine)), outgoing_(std::move(outgoing)) {}
    boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(proto::DataPacket packet) override;
    boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::StreamError>> send_text(
        std::string text, data_stream::TextStreamOptions options) override;

private:
    std::shared_ptr<rtc_engine::RtcEngine> engine_;
    data_stream::OutgoingStreamManager outgoing_;
};

class RoomData {
public:
    struct Options {
        std::optional<std::uint64_t> incoming_stream_max_payload;  // 5,000,000,000 bytes when unset
        data_stream::IncomingStreamLimits limits;
    };

    // Builds the managers and starts their tasks on the engine's executor.
    static std::shared_ptr<RoomData> start(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                           std::shared_ptr<const data_stream::ParticipantDirectory> directory,
                                           Options options);
    ~RoomData();

    // Takes the engine's data events (RPC packets, stream header, chunk and trailer);
    // false for any other event, which stays with the caller. `sid_held_elsewhere`: the
    // room holds the session stamped on the packet under another identity than the one
    // it credits the packet to.
    bool handle_engine_event(rtc_engine::EngineEvent& event, bool sid_held_elsewhere);
    // The first record of the session `sid`, under `identity`.
    void participant_joined(const std::string& identity, const std::string& sid);
    // A member that left: `sid`, its session, when the room knew it. Only that session's
    // streams and requests go with it (and those of no known session under its
    // identity): another session of the identity may have sent before its record came.
    // `successor`: a known session that takes the identity by the same record (a member
    // renamed onto it), whose rename comes next: what that session sent under the
    // identity before the record goes on, as its own.
    void participant_disconnected(const std::string& identity, const std::optional<std::string>& sid,
                                  const std::optional<std::string>& successor);
    // A member now held under another identity: the streams it was sending under the old
    // one end at once, as at a departure, rather than wait for data that will come under
    // the new identity and match nothing. The calls to it wait for its answers under the
    // new identity, and the requests it made that are still being served are answered
    // under the new one. `sid` as above.
    void participant_renamed(const std::string& from, const std::string& to, const std::optional<std::string>& sid);
    // Fails the pending calls, stops the stream tasks, and drops the answers of the
    // requests still being served.
    void close();
    // The plumbing's tasks, named, for the owner to await once it has closed it: each
    // ends soon after the close. Taken once.
    struct Task {
        base::TaskHandle<void> task;
        std::string what;
    };
    [[nodiscard]] std::vector<Task> take_tasks() { return std::exchange(tasks_, {}); }

    RpcHandlerRegistry& registry() { return *registry_; }
    const std::shared_ptr<RpcClientState>& rpc_state() const { return rpc_state_; }
    const std::shared_ptr<EngineRpcTransport>& transport() const { return transport_; }
    base::ChannelReceiver<RoomDataEvent>& events() { return events_rx_; }

    [[nodiscard]] boost::asio::awaitable<RpcResult> perform_rpc(PerformRpcParams params);
    [[nodiscard]] boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::StreamError>>
    send_text(std::string text, data_stream::TextStreamOptions options);

    RoomData(boost::asio::any_io_executor executor, base::ChannelReceiver<RoomDataEvent> events_rx)
        : executor_(std::move(executor)), events_rx_(std::move(events_rx)) {}

private:
    boost::asio::any_io_executor executor_;
    base::ChannelReceiver<RoomDataEvent> events_rx_;
    std::shared_ptr<RpcHandlerRegistry> registry_ = std::make_shared<RpcHandlerRegistry>();
    std::shared_ptr<RpcClientState> rpc_state_ = std::make_shared<RpcClientState>();
    RpcRequestAdmission admission_;
    std::shared_ptr<EngineRpcTransport> transport_;
    std::optional<base::ChannelSender<data_stream::IncomingStreamInput>> incoming_;
    std::optional<base::ChannelSender<data_stream::PacketBatch>> outgoing_packets_;
    std::vector<Task> tasks_;
};

// The room's dispatch of incoming streams: request and response streams to the RPC
// layer, every other stream and every header, chunk and trailer of another topic to the
// application. Request streams share the places of packet requests (`admission`).
// Sends Shutdown to the manager when its events end.
boost::asio::awaitable<void> room_incoming_stream_task(base::ChannelReceiver<data_stream::IncomingStreamEvent> events,
                                                       base::ChannelSender<data_stream::IncomingStreamInput> manager,
                                                       base::ChannelSender<RoomDataEvent> application,
                                                       std::shared_ptr<const RpcHandlerRegistry> registry,
                                                       std::shared_ptr<RpcTransport> transport,
                                                       std::shared_ptr<RpcClientState> state,
                                                       RpcRequestAdmission admission = {});

}  // namespace oru::room::rpc

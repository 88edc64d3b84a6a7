/*
 * Connects the engine's data events to RPC and data streams. RPC packets go from
 * handle_engine_event straight to the request admission or the client state, while stream packets
 * are queued to the incoming manager, whose events room_incoming_stream_task then sorts: RPC
 * topics are handled here and the rest goes to the application. Outgoing stream packets travel as
 * batches through a channel to a task that publishes them on the engine. Participant changes must
 * be reported in order with engine events, because senders are followed by identity and session.
 * Closing drops the incoming sender, and its absence marks the data side as closed.
 */
#include "oru/room/rpc/room_data.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace oru::room::rpc {

namespace {

namespace ds = data_stream;
namespace se = rtc_engine::se;

const std::shared_ptr<spdlog::logger>& room_log() {
    static const auto log = base::logger("room");
    return log;
}

// Streams on these two topics are internal to RPC, and the dispatch below keeps their events from
// the application.
bool is_rpc_topic(std::string_view topic) { return topic == kRequestTopic || topic == kResponseTopic; }

}  // namespace

boost::asio::awaitable<std::expected<void, RpcTransportError>> EngineRpcTransport::publish(proto::DataPacket packet) {
    auto op = engine_->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable, false);
    auto sent = co_await std::move(op);
    // Callers get only the text of the engine's error, not its type.
    if (!sent) co_return std::unexpected(RpcTransportError{sent.error().text()});
    co_return std::expected<void, RpcTransportError>{};
}

boost::asio::awaitable<std::expected<ds::TextStreamInfo, ds::StreamError>> EngineRpcTransport::send_text(
    std::string text, ds::TextStreamOptions options) {
    // The text is a parameter held by value, so it lives in this coroutine's frame until the send
    // has finished.
    auto op = ds::outgoing_send_text(outgoing_, text, std::move(options));
    co_return co_await std::move(op);
}

// Holds its channels and the shared RPC parts itself and has no reference to RoomData, so it does
// not keep that object alive.
boost::asio::awaitable<void> room_incoming_stream_task(
    base::ChannelReceiver<ds::IncomingStreamEvent> events, base::ChannelSender<ds::IncomingStreamInput> manager,
    base::ChannelSender<RoomDataEvent> application, std::shared_ptr<const RpcHandlerRegistry> registry,
    std::shared_ptr<RpcTransport> transport, std::shared_ptr<RpcClientState> state, RpcRequestAdmission admission) {
    namespace ev = ds::incoming_event;
    namespace out = room_data_event;
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto event = co_await events.receive();
        // An empty receive means no more events will come; the task then leaves the loop and tells
        // the manager to shut down.
        if (!event) break;
        if (auto* text = std::get_if<ev::TextStreamOpened>(&*event)) {
            // Copied, not referenced, because the reader it belongs to is moved away below while
            // the topic is still needed.
            const auto topic = text->reader.info.topic;
            if (topic == kRequestTopic) {
                // Admission either starts a detached task for the request or refuses it, so a slow
                // handler does not hold up the events behind it.
                rpc_server_admit_stream_request(
                    executor, admission, std::move(text->reader),
                    {std::move(text->sender), std::move(text->sender_sid), text->sender_sid_held_elsewhere}, registry,
                    transport, std::move(text->sender_mark));
            } else if (topic == kResponseTopic) {
                // An answer sent before its sender's rename (its header came before it, or
                // the rename comes while it is read) settles the call that now waits on
                // the sender's new identity; none of the identity's earlier holder does.
                auto followed = text->sender_mark
                                    ? std::move(text->sender_mark)
                                    : admission.follow({std::move(text->sender), std::move(text->sender_sid),
                                                        text->sender_sid_held_elsewhere});
                // The identity is looked up when the response code asks, not now. If the sender is
                // renamed from "a" to "b" while its answer is being read, a later call gives "b";
                // if it has left, the call gives nothing. The copied admission shares its state
                // with the original, so it sees those changes.
                RpcSenderNow sender = [admission, followed = std::move(followed)] {
                    return admission.identity_of(*followed);
                };
                // Reading the answer may wait for many chunks, so it runs on its own and the loop
                // goes on to the next event.
                boost::asio::co_spawn(
                    executor, rpc_client_handle_response_stream(state, std::move(text->reader), std::move(sender)),
                    boost::asio::detached);
            } else {
                // Copies of the event share this one cell, and so the same reader.
                auto cell = std::make_shared<TakeOnce<ds::TextStreamReader>>(std::move(text->reader));
                (void)application.send(out::IncomingTextStream{std::move(cell), topic, std::move(text->sender)});
            }
        } else if (auto* bytes = std::get_if<ev::ByteStreamOpened>(&*event)) {
            const auto topic = bytes->reader.info.topic;
            // RPC payloads travel in text streams only, so a byte stream on an RPC topic is
            // neither served nor shown to the application.
            if (is_rpc_topic(topic)) continue;  // released unread
            auto cell = std::make_shared<TakeOnce<ds::ByteStreamReader>>(std::move(bytes->reader));
            (void)application.send(out::IncomingByteStream{std::move(cell), topic, std::move(bytes->sender)});
        } else if (auto* header = std::get_if<ev::HeaderReceived>(&*event)) {
            // The application also gets the raw stream packets, so these need the same topic
            // filter as the opened streams.
            if (is_rpc_topic(header->header.topic)) continue;
            (void)application.send(
                out::HeaderReceived{std::move(header->header), std::move(header->sender), std::move(header->held)});
        } else if (auto* chunk = std::get_if<ev::ChunkReceived>(&*event)) {
            // A chunk that comes without a topic cannot be matched to RPC and is passed on to the
            // application.
            if (chunk->topic && is_rpc_topic(*chunk->topic)) continue;
            (void)application.send(out::ChunkReceived{ds::chunk_to_proto(std::move(chunk->chunk)),
                                                      std::move(chunk->sender), std::move(chunk->held)});
        } else if (auto* trailer = std::get_if<ev::TrailerReceived>(&*event)) {
            if (trailer->topic && is_rpc_topic(*trailer->topic)) continue;
            auto& t = trailer->trailer;
            (void)application.send(out::TrailerReceived{
                proto::Trailer{std::move(t.stream_id), std::move(t.reason), std::move(t.attributes)},
                std::move(trailer->sender), std::move(trailer->held)});
        }
    }
    (void)ds::data_stream_incoming_send(manager, ds::incoming_input::Shutdown{});
}

// Builds the channels and the transport first, then starts three tasks: outgoing packets, the
// incoming manager and the dispatch of its events. None of them holds the returned object, so
// releasing it can still run the destructor and close everything.
std::shared_ptr<RoomData> RoomData::start(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                          std::shared_ptr<const ds::ParticipantDirectory> directory, Options options) {
    auto executor = engine->executor();
    auto [app_tx, app_rx] = base::make_channel<RoomDataEvent>();
    auto data = std::make_shared<RoomData>(executor, std::move(app_rx));

    auto [batch_tx, batch_rx] = base::make_channel<ds::PacketBatch>();
    // A copy is kept so that close() can close the channel; it must be taken before the sender is
    // moved into the transport.
    data->outgoing_packets_ = batch_tx;
    data->transport_ = std::make_shared<EngineRpcTransport>(
        engine, ds::OutgoingStreamManager{std::move(batch_tx), std::move(directory)});
    // The packet task would otherwise keep the engine alive for as long as it runs.
    std::weak_ptr<rtc_engine::RtcEngine> weak = engine;
    ds::PublishPacket publish = [weak](proto::DataPacket packet, bool keep) -> boost::asio::awaitable<bool> {
        // The strong reference stays in the frame across the await, so the engine cannot be
        // destroyed in the middle of a publish. Once the engine is gone, packets are reported as
        // not sent.
        auto held = weak.lock();
        if (!held) co_return false;
        auto op = held->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable, keep);
        co_return (co_await std::move(op)).has_value();
    };
    // The name is used for the spawn first and moved into the task record only afterwards.
    auto start = [&](boost::asio::awaitable<void> task, std::string what) {
        auto handle = base::spawn_detached(executor, std::move(task), "room", what);
        data->tasks_.push_back(Task{std::move(handle), std::move(what)});
    };
    start(ds::outgoing_packet_task(std::move(batch_rx), std::move(publish)), "outgoing data-stream packets");

    auto parts = ds::incoming_stream_manager_new(options.incoming_stream_max_payload, options.limits);
    // The manager's input has two senders: this one feeds it engine events and is dropped by
    // close(), and the dispatch task gets another for its final shutdown message.
    data->incoming_ = parts.input;
    start(ds::data_stream_incoming_task(std::move(parts.manager), std::move(parts.input_rx)),
          "incoming data-stream manager");
    // The application sender is moved in, so the dispatch task holds the only one made here. The
    // registry, client state and admission are shared with this object, so methods registered
    // later and participant changes reach the running task.
    start(room_incoming_stream_task(std::move(parts.events), parts.input, std::move(app_tx), data->registry_,
                                    data->transport_, data->rpc_state_, data->admission_),
          "incoming data-stream dispatch");
    return data;
}

RoomData::~RoomData() { close(); }

// Returns true when the event belonged to the data side, even if it was dropped, and false when
// the caller should handle it. Handled events are moved from and must not be read afterwards; with
// false the event is untouched.
bool RoomData::handle_engine_event(rtc_engine::EngineEvent& event, bool sid_held_elsewhere) {
    namespace in = ds::incoming_input;
    auto& v = event.value;
    if (auto* request = std::get_if<se::RpcRequest>(&v)) {
        // Without an identity there is nobody to address a reply to, so the request counts as
        // handled and only a log line remains.
        if (!request->caller_identity) {
            ORU_LOG_LIMITED(room_log(), spdlog::level::warn, "Received RPC request with null caller identity");
            return true;
        }
        RpcRequestIn in{*request->caller_identity,           std::move(request->request_id),
                        std::move(request->method),          std::move(request->payload),
                        request->response_timeout,           request->version,
                        std::move(request->participant_sid), sid_held_elsewhere};
        // Not guarded by incoming_: after closing, the admission gives no serving place and the
        // caller is answered with RecipientDisconnected, provided the request has an id and a
        // refusal place is free.
        rpc_server_admit_request(executor_, admission_, transport_, registry_, std::move(in));
    } else if (auto* response = std::get_if<se::RpcResponse>(&v)) {
        rpc_state_->rpc_handle_response(std::move(response->request_id), response->participant_identity,
                                        std::move(response->payload), std::move(response->error));
    } else if (auto* ack = std::get_if<se::RpcAck>(&v)) {
        rpc_state_->rpc_handle_ack(std::move(ack->request_id), ack->participant_identity);
    } else if (auto* header = std::get_if<se::DataStreamHeader>(&v)) {
        // Converted before the closed check, since the closed path also needs the topic and the
        // attributes, which hold the request id.
        auto converted = ds::header_from_proto(std::move(header->header));
        // A request stream that begins once the data side has closed opens no stream:
        // its caller is told at once that nobody serves it here any more. Only a header
        // that would have opened a text stream is a request; any other on that topic is
        // let go of unanswered, as while the data side is open.
        const bool opens_request = converted.topic == kRequestTopic &&
                                   std::holds_alternative<ds::TextHeader>(converted.content_header) &&
                                   converted.compression != ds::CompressionType::Unrecognized;
        if (!incoming_ && opens_request)
            rpc_server_answer_closed(executor_, admission_, transport_,
                                     {header->participant_identity, header->participant_sid, sid_held_elsewhere},
                                     read_stream_request_attributes(converted.attributes).request_id);
        // Its sender is followed from here, in order with the participant updates that
        // rename it: a request or response stream it opens is placed under the identity
        // its sender has by then. Other streams need no following.
        if (incoming_) {
            // Stays null for other topics. The topic must be read before the header is moved into
            // the manager's input.
            std::shared_ptr<const ds::FollowedSender> followed;
            if (is_rpc_topic(converted.topic))
                followed =
                    admission_.follow({header->participant_identity, header->participant_sid, sid_held_elsewhere});
            (void)ds::data_stream_incoming_send(
                *incoming_, in::HeaderIn{std::move(converted), header->participant_identity,
                                         ds::encryption_type_from(static_cast<std::int32_t>(header->encryption_type)),
                                         std::move(followed), header->participant_sid, sid_held_elsewhere});
        }
    } else if (auto* chunk = std::get_if<se::DataStreamChunk>(&v)) {
        // After closing, chunks and trailers are dropped without an answer but still count as
        // handled; a request stream was already answered at its header.
        if (incoming_)
            (void)ds::data_stream_incoming_send(
                *incoming_, in::ChunkIn{ds::chunk_from_proto(std::move(chunk->chunk)), chunk->participant_identity,
                                        ds::encryption_type_from(static_cast<std::int32_t>(chunk->encryption_type))});
    } else if (auto* trailer = std::get_if<se::DataStreamTrailer>(&v)) {
        if (incoming_)
            (void)ds::data_stream_incoming_send(
                *incoming_,
                in::TrailerIn{ds::trailer_from_proto(std::move(trailer->trailer)), trailer->participant_identity,
                              ds::encryption_type_from(static_cast<std::int32_t>(trailer->encryption_type))});
    } else {
        return false;
    }
    return true;
}

// The manager learns of the change through its queue, the admission at once under its lock.
// Calling this out of order with handle_engine_event would place later headers under the wrong
// session.
void RoomData::participant_joined(const std::string& identity, const std::string& sid) {
    if (incoming_)
        (void)ds::data_stream_incoming_send(*incoming_, ds::incoming_input::ParticipantJoined{identity, sid});
    admission_.session_changed(ds::SessionChange::joined(identity, sid));
}

void RoomData::participant_disconnected(const std::string& identity, const std::optional<std::string>& sid,
                                        const std::optional<std::string>& successor) {
    // The empty second field marks a real departure; a rename sends the same input with the new
    // identity there.
    if (incoming_)
        (void)ds::data_stream_incoming_send(
            *incoming_, ds::incoming_input::ParticipantDisconnected{identity, std::nullopt, sid, successor});
    // This concerns calls made from here to the participant, while the admission below tracks
    // requests it made that are served here.
    rpc_state_->rpc_handle_participant_disconnected(identity);
    // Its requests in progress are answered to nobody: the identity's next holder never
    // asked. Those that the identity's next session sent before its record came are
    // that session's, and go on.
    admission_.session_changed(ds::SessionChange::departed(identity, sid, successor));
}

// Unlike a departure, this keeps work going in both directions. If "a" is renamed to "b" while its
// request is being served, the answer goes to "b"; had "a" left, the answer would be dropped.
void RoomData::participant_renamed(const std::string& from, const std::string& to,
                                   const std::optional<std::string>& sid) {
    if (incoming_)
        (void)ds::data_stream_incoming_send(*incoming_, ds::incoming_input::ParticipantDisconnected{from, to, sid});
    // The calls to it wait on for the answers it now sends under the new identity.
    rpc_state_->rpc_handle_participant_renamed(from, to);
    // The requests it is being served go on, answered under the identity it has now.
    admission_.session_changed(ds::SessionChange::renamed(from, to, sid));
}

// Also run by the destructor, so it may come twice; the second time both senders are already gone
// and the admission returns early.
void RoomData::close() {
    // Requests still served are answered to nobody: the room's connection is gone.
    admission_.close();
    // The admission covered requests served here; this ends the calls made from here that still
    // wait for an answer.
    rpc_state_->rpc_fail_all_pending();
    if (incoming_) (void)ds::data_stream_incoming_send(*incoming_, ds::incoming_input::Shutdown{});
    // From here on handle_engine_event takes the data side as closed, so the shutdown message has
    // to be sent before this.
    incoming_.reset();
    // Closed explicitly because the transport holds its own copy of the sender, which dropping
    // this one would leave in use.
    if (outgoing_packets_) outgoing_packets_->close();
    outgoing_packets_.reset();
}

boost::asio::awaitable<RpcResult> RoomData::perform_rpc(PerformRpcParams params) {
    // The namespace is needed: the unqualified name would find this member function. Members are
    // read only once the awaitable runs, so the object must still exist then.
    auto op = rpc::perform_rpc(rpc_state_, transport_, std::move(params));
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<ds::TextStreamInfo, ds::StreamError>> RoomData::send_text(
    std::string text, ds::TextStreamOptions options) {
    auto op = transport_->send_text(std::move(text), std::move(options));
    co_return co_await std::move(op);
}

}  // namespace oru::room::rpc

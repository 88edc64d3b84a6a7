// The room's dispatch of incoming streams: the two RPC topics go to the RPC layer,
// everything else to the application.

#include "oru/room/rpc/room_data.hpp"

#include "async_support.hpp"

#include <gtest/gtest.h>

namespace oru::room::rpc {
namespace {

namespace asio = boost::asio;
namespace ds = data_stream;
namespace in = ds::incoming_input;
namespace out = room_data_event;

struct FakeTransport final : RpcTransport {
    std::vector<proto::DataPacket> packets;
    asio::awaitable<std::expected<void, RpcTransportError>> publish(proto::DataPacket packet) override {
        packets.push_back(std::move(packet));
        co_return std::expected<void, RpcTransportError>{};
    }
    asio::awaitable<std::expected<ds::TextStreamInfo, ds::StreamError>> send_text(std::string,
                                                                                  ds::TextStreamOptions) override {
        co_return ds::TextStreamInfo{};
    }
};

ds::Header header(std::string id, std::string topic, bool text) {
    ds::Header h;
    h.stream_id = std::move(id);
    h.topic = std::move(topic);
    if (text)
        h.content_header = ds::TextHeader{};
    else
        h.content_header = ds::ByteHeader{"f"};
    return h;
}

TEST(RoomStreamDispatch, RpcTopicsGoToTheRpcLayerAndEverythingElseToTheApplication) {
    asio::io_context ioc;
    auto parts = ds::incoming_stream_manager_new(std::nullopt);
    auto [app_tx, app_rx] = base::make_channel<RoomDataEvent>();
    auto transport = std::make_shared<FakeTransport>();
    auto state = std::make_shared<RpcClientState>();
    auto task = test::start(ioc, room_incoming_stream_task(std::move(parts.events), parts.input, std::move(app_tx),
                                                           std::make_shared<RpcHandlerRegistry>(), transport, state));
    std::optional<ds::IncomingStreamManager> manager(std::move(parts.manager));
    auto feed_header = [&](std::string id, std::string topic, bool text, ds::StringMap attributes = {}) {
        auto h = header(std::move(id), std::move(topic), text);
        h.attributes = std::move(attributes);
        manager->handle(in::HeaderIn{std::move(h), "alice", ds::EncryptionType::None});
    };
    // A request stream: served (acknowledged, then answered 1400 for want of a
    // handler), never shown to the application.
    feed_header("req", "dv.rpc_request", true,
                {{"dv.rpc_request_id", "r1"}, {"dv.rpc_request_method", "m"}, {"dv.rpc_request_version", "2"}});
    manager->handle(in::ChunkIn{ds::Chunk{"req", {'x'}, 0, 0}, "alice", ds::EncryptionType::None});
    manager->handle(in::TrailerIn{ds::Trailer{"req", "", {}}, "alice", ds::EncryptionType::None});
    // Topics that only look like the RPC topics are ordinary streams.
    feed_header("near", "dv.rpc_requestX", true);
    feed_header("upper", "DV.RPC_REQUEST", true);
    // A byte stream on an RPC topic is dropped; one on another topic is shown, and so
    // are its chunks.
    feed_header("bytes-rpc", "dv.rpc_response", false);
    feed_header("bytes", "files", false);
    manager->handle(in::ChunkIn{ds::Chunk{"bytes", {1, 2}, 0, 0}, "alice", ds::EncryptionType::None});
    // A chunk of a stream the manager does not know has no topic: it is shown.
    manager->handle(in::ChunkIn{ds::Chunk{"unknown", {3}, 0, 0}, "alice", ds::EncryptionType::None});

    test::settle(ioc);
    std::vector<std::string> shown;
    for (;;) {
        auto e = app_rx.try_receive();
        if (!e) break;
        std::visit(
            [&](auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, out::IncomingTextStream>)
                    shown.push_back("text " + v.topic);
                else if constexpr (std::is_same_v<V, out::IncomingByteStream>)
                    shown.push_back("bytes " + v.topic);
                else if constexpr (std::is_same_v<V, out::ChunkReceived>)
                    shown.push_back("chunk " + v.chunk.stream_id);
                else if constexpr (std::is_same_v<V, out::TrailerReceived>)
                    shown.push_back("trailer " + v.trailer.stream_id);
                else
                    shown.push_back("header");
            },
            *e);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"text dv.rpc_requestX", "text DV.RPC_REQUEST", "bytes files",
                                               "chunk bytes", "chunk unknown"}));

    ASSERT_EQ(transport->packets.size(), 2u) << "one request task: its acknowledgement and its answer";
    EXPECT_EQ(std::get<proto::RpcAck>(transport->packets[0].value).request_id, "r1");
    const auto& answer = std::get<proto::RpcResponse>(transport->packets[1].value);
    EXPECT_EQ(std::get<proto::RpcError>(answer.value).code, 1400u);
    EXPECT_EQ(transport->packets[1].destination_identities, std::vector<std::string>{"alice"});

    // When the manager's events end, the task ends and tells the manager to stop.
    manager.reset();
    test::drive(ioc, task);
    bool shutdown = false;
    for (;;) {
        auto input = parts.input_rx.try_receive();
        if (!input) break;
        shutdown = shutdown || std::holds_alternative<in::Shutdown>(*input);
    }
    EXPECT_TRUE(shutdown);
}

struct NoParticipants final : ds::ParticipantDirectory {
    std::int32_t participant_client_protocol(const std::string&) const override { return 0; }
    std::vector<std::uint8_t> participant_capabilities(const std::string&) const override { return {}; }
    std::vector<std::string> remote_participant_identities() const override { return {}; }
};

// The plumbing's tasks are handed to its owner, and each of them ends once it is closed:
// an owner that awaits them after its close leaves none running.
TEST(RoomDataTasks, EveryTaskIsHandedOverAndEndsAfterTheClose) {
    asio::io_context ioc;
    auto [engine_tx, engine_rx] = base::make_channel<rtc_engine::EngineEvent>();
    auto engine =
        std::make_shared<rtc_engine::RtcEngine>(ioc.get_executor(), std::move(engine_tx), rtc_engine::EngineTimings{});
    auto data = RoomData::start(engine, std::make_shared<NoParticipants>(), {});
    auto tasks = data->take_tasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_TRUE(data->take_tasks().empty());
    ioc.run_for(std::chrono::milliseconds(50));
    for (const auto& [task, what] : tasks) EXPECT_FALSE(task.is_finished()) << what;
    data->close();
    for (auto& [task, what] : tasks) {
        auto joined = oru::test::run(ioc, task.join_for(std::chrono::seconds(2)));
        EXPECT_TRUE(joined.has_value()) << what;
    }
}

}  // namespace
}  // namespace oru::room::rpc

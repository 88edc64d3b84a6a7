// What other members send as calls and answers, mutated: every request that is served
// is acknowledged and answered once, to its caller, within the answer's limit; answers
// and acknowledgements of calls nobody made change nothing; and the places for requests
// are all free again afterwards.

#include "oru/room/rpc/client.hpp"
#include "oru/room/rpc/server.hpp"

#include "mutation_support.hpp"
#include "oru/room/proto/codec.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace oru::room::rpc {
namespace {

namespace ds = data_stream;

struct RecordingTransport final : RpcTransport {
    std::vector<proto::DataPacket> packets;
    boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(proto::DataPacket packet) override {
        packets.push_back(std::move(packet));
        co_return std::expected<void, RpcTransportError>{};
    }
    boost::asio::awaitable<std::expected<ds::TextStreamInfo, ds::StreamError>> send_text(
        std::string, ds::TextStreamOptions) override {
        co_return std::unexpected(ds::StreamError::of(ds::StreamError::Kind::SendFailed));
    }
};

proto::Bytes request_packet(std::string id, std::string method, std::string payload) {
    proto::DataPacket packet;
    packet.participant_identity = "alice";
    packet.value = proto::RpcRequest{.id = std::move(id),
                                     .method = std::move(method),
                                     .payload = std::move(payload),
                                     .response_timeout_ms = 5000,
                                     .version = 1};
    return proto::encode(packet);
}

TEST(RpcMutation, MutatedRequestsAreEachAnsweredOnceWithinTheLimit) {
    auto registry = std::make_shared<RpcHandlerRegistry>();
    registry->register_method("echo",
                              [](RpcInvocation in) -> boost::asio::awaitable<RpcResult> { co_return in.payload; });
    registry->register_method(
        "twice", [](RpcInvocation in) -> boost::asio::awaitable<RpcResult> { co_return in.payload + in.payload; });
    const proto::Bytes seeds[] = {request_packet("r-1", "echo", "hello"),
                                  request_packet("r-2", "twice", std::string(kRpcMaxPayloadBytes / 2, 'x')),
                                  request_packet("r-3", "missing", "")};

    test::Mutator mutate(28171);
    test::SlowestInput slowest;
    test::LargestAllocation largest;
    int served = 0;
    for (int round = 0; round < 5000; ++round) {
        boost::asio::io_context ioc;
        auto transport = std::make_shared<RecordingTransport>();
        RpcRequestAdmission admission;
        // A mutation that changes a payload's length breaks its length prefix, so answers
        // just over the limit come from requests built whole, around half of it.
        const auto bytes =
            round % 4 == 0
                ? request_packet("r-4", "twice", std::string(kRpcMaxPayloadBytes / 2 - 4 + mutate.pick(9), 'y'))
                : mutate.binary(seeds[mutate.pick(std::size(seeds))], 2);
        auto packet = proto::decode<proto::DataPacket>(bytes);
        if (!packet) {
            EXPECT_FALSE(packet.error().description.empty());
            continue;
        }
        auto* request = std::get_if<proto::RpcRequest>(&packet->value);
        if (!request || packet->participant_identity.empty()) continue;
        const std::string caller = packet->participant_identity, id = request->id;
        slowest.time([&] {
            rpc_server_admit_request(
                ioc.get_executor(), admission, transport, registry,
                RpcRequestIn{caller, id, request->method, request->payload,
                             std::chrono::milliseconds(request->response_timeout_ms), request->version});
            ioc.run();
        });
        ++served;
        ASSERT_EQ(transport->packets.size(), 2u) << "round " << round;
        const auto* ack = std::get_if<proto::RpcAck>(&transport->packets[0].value);
        const auto* response = std::get_if<proto::RpcResponse>(&transport->packets[1].value);
        ASSERT_TRUE(ack && response) << "round " << round;
        EXPECT_EQ(ack->request_id, id);
        EXPECT_EQ(response->request_id, id);
        for (const auto& sent : transport->packets) EXPECT_EQ(sent.destination_identities, std::vector{caller});
        if (const auto* text = std::get_if<std::string>(&response->value)) {
            EXPECT_LE(text->size(), kRpcMaxPayloadBytes);
        } else {
            const auto* error = std::get_if<proto::RpcError>(&response->value);
            ASSERT_TRUE(error) << "round " << round;
            // Only an answer that is over the limit is refused as too large.
            if (error->code == static_cast<std::uint32_t>(RpcCode::ResponsePayloadTooLarge)) {
                EXPECT_EQ(request->method, "twice");
                EXPECT_GT(2 * request->payload.size(), kRpcMaxPayloadBytes) << "round " << round;
            }
        }
        EXPECT_EQ(admission.serving(), 0u);
    }
    EXPECT_GT(served, 200);
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(500));
    if (largest.bytes() >= 0) {
        EXPECT_LT(largest.bytes(), 1 << 20);
    }
}

TEST(RpcMutation, MutatedAnswersSettleOnlyTheirOwnCall) {
    proto::DataPacket ack_packet{.value = proto::RpcAck{.request_id = "call-1"}};
    proto::DataPacket response_packet{.value =
                                          proto::RpcResponse{.request_id = "call-1", .value = std::string("fine")}};
    proto::DataPacket error_packet{
        .value = proto::RpcResponse{.request_id = "call-1",
                                    .value = proto::RpcError{.code = 1500, .message = "no", .data = "d"}}};
    const proto::Bytes seeds[] = {proto::encode(ack_packet), proto::encode(response_packet),
                                  proto::encode(error_packet)};

    test::Mutator mutate(1503);
    for (int round = 0; round < 3000; ++round) {
        RpcClientState state;
        auto [ack_tx, ack_rx] = base::make_oneshot<std::monostate>();
        auto [response_tx, response_rx] = base::make_oneshot<RpcResult>();
        state.add("call-1", PendingAck{"bob", std::move(ack_tx), std::nullopt},
                  PendingResponse{"bob", std::move(response_tx), std::nullopt});
        const auto bytes = mutate.binary(seeds[mutate.pick(std::size(seeds))]);
        auto packet = proto::decode<proto::DataPacket>(bytes);
        if (!packet) continue;
        std::optional<std::string> answered;
        if (auto* ack = std::get_if<proto::RpcAck>(&packet->value)) {
            answered = ack->request_id;
            state.rpc_handle_ack(ack->request_id, "bob");
        } else if (auto* response = std::get_if<proto::RpcResponse>(&packet->value)) {
            answered = response->request_id;
            std::optional<std::string> payload;
            std::optional<proto::RpcError> error;
            if (auto* text = std::get_if<std::string>(&response->value)) payload = *text;
            if (auto* e = std::get_if<proto::RpcError>(&response->value)) error = *e;
            state.rpc_handle_ack(response->request_id, "bob");
            state.rpc_handle_response(response->request_id, "bob", payload, error);
        }
        // Another id, or none, leaves the call waiting.
        const bool ours = answered == "call-1";
        EXPECT_EQ(state.pending_acks(), ours ? 0u : 1u) << "round " << round;
        if (!ours) {
            EXPECT_EQ(state.pending_responses(), 1u);
        }
        state.rpc_fail_all_pending();
        EXPECT_EQ(state.pending_responses(), 0u);
    }
}

}  // namespace
}  // namespace oru::room::rpc

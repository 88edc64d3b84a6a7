// The RPC layer's transport over the engine: a packet the engine can no longer send is
// refused with the engine's own text, so a call or its answer is reported lost, not sent.

#include "oru/room/rpc/room_data.hpp"
#include "oru/room/rtc_engine/engine.hpp"

#include "../../../rtc_engine/tests/held_session.hpp"
#include "async_support.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace oru::room::rpc {
namespace {

namespace asio = boost::asio;
namespace ds = data_stream;
namespace re = rtc_engine;

TEST(EngineRpcTransport, APacketAfterTheEnginesCloseFailsWithTheEnginesText) {
    asio::io_context io;
    const re::EngineTimings timings;
    auto held = re::testing::make_held_session(io.get_executor(), timings);
    auto [engine, events] = re::RtcEngine::start(io.get_executor(), held.session, std::move(*held.events), timings);
    oru::test::run(io, engine->close(proto::DisconnectReason::ClientInitiated));
    ASSERT_TRUE(engine->closed());
    auto [packets, unread] = base::make_channel<ds::PacketBatch>();
    EngineRpcTransport transport(engine, ds::OutgoingStreamManager{packets, nullptr});
    auto sent = oru::test::run(io, publish_rpc_ack(transport, "PA_caller", "request-1"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "connection error: engine is closed");
}

}  // namespace
}  // namespace oru::room::rpc
